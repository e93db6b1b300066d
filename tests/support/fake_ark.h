#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
}

namespace vellumia::test {

// A local stand-in for the Ark service and for the hosts of the source images, on one
// cpp-httplib server at 127.0.0.1, scripted per edit call and per name. Unlike the stand-in it
// takes inputs of any name and bytes, and answers without looking at them:
// - POST /api/v3/images/generations records the call and answers with the URL of result k
//   (k counts the calls from 1); a call marked failing gets status 500, and a call whose body
//   names a refused marker gets status 400 at once;
// - GET /r/{k}.{extension} serves result_bytes(k), or trickles bytes until shut down in slow mode;
// - GET and HEAD /img/{name} answer 200, or the status set for that name; a HEAD of a held name
//   waits until release_heads() or the end.
// A held edit call waits in its handler until release_edits() (10 s at most), so that "while the
// batch is inside that image" is a fixed point and not a race.
class FakeArk {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string authorization;
    };
    struct Edit {
        nlohmann::json body;
        std::string authorization;
    };
    struct Probe {
        std::string method;
        std::string name;
        std::string authorization;
    };

    FakeArk();
    ~FakeArk();
    FakeArk(const FakeArk&) = delete;
    FakeArk& operator=(const FakeArk&) = delete;

    std::string base() const;  // http://127.0.0.1:{port}
    int port() const;
    std::string image_url(const std::string& name) const;  // {base}/img/{name}
    static std::string result_bytes(int k);

    // The results' URLs end in ".{extension}" ("jpeg" unless set), which names the saved files.
    void name_results(const std::string& extension);
    void set_image_status(const std::string& name, int status);
    void fail_edit(int k);
    void fail_every_edit();
    // Edit calls whose body holds `marker` are answered 400 with "refused by the test" and no
    // request id, and are never held.
    void refuse_edits_naming(const std::string& marker);
    void hold_edit(int k);
    void hold_edits();  // every edit call from now on
    void release_edits();
    void slow_results();
    void hold_head(const std::string& name);
    void release_heads();
    int heads_waiting() const;  // HEADs of held names waiting now

    // Blocks until at least `n` edit calls have arrived (held ones included); false on time-out.
    bool wait_for_edits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_slow_download(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<Request> requests() const;  // every request, in arrival order
    std::vector<Edit> edits() const;
    std::vector<nlohmann::json> edit_bodies() const;
    std::vector<Probe> probes() const;  // the requests under /img/
    std::vector<std::int64_t> seeds() const;

private:
    void record(const httplib::Request& req);  // with the lock held
    bool held(int k) const;                     // with the lock held

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::size_t edit_count_ = 0;
    std::string result_extension_ = "jpeg";
    std::map<std::string, int> image_status_;
    std::set<int> failing_;
    bool fail_all_ = false;
    std::vector<std::string> refused_markers_;
    std::set<int> held_;
    bool hold_all_ = false;
    bool slow_ = false;
    bool slow_started_ = false;
    std::set<std::string> held_heads_;
    bool heads_released_ = false;
    int heads_waiting_ = 0;
    bool shutting_down_ = false;
};

}  // namespace vellumia::test
