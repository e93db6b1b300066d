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
}

namespace vellumia::test {

// A local stand-in for the Ark service and for the hosts of the source images, on one
// cpp-httplib server at 127.0.0.1:
// - POST /api/v3/images/generations records the body and answers with the URL of result k
//   (k counts the calls from 1), or with status 500 for a call marked failing;
// - GET /r/{k}.jpeg serves "result-{k}", or trickles bytes until shut down in slow mode;
// - GET and HEAD /img/{name} answer 200, or the status set for that name; a HEAD of a held name
//   waits until release_heads() or the end.
// A call marked held waits in its handler until release(), so a test can act while the worker
// is inside that image.
class FakeArk {
public:
    struct Call {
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

    std::string base() const;                              // http://127.0.0.1:{port}
    std::string image_url(const std::string& name) const;  // {base}/img/{name}
    static std::string result_bytes(int k);

    void set_image_status(const std::string& name, int status);
    void fail_call(int k);
    void fail_every_call();
    void hold_call(int k);
    void release();
    void slow_results();
    void hold_head(const std::string& name);
    void release_heads();
    int heads_waiting() const;  // HEADs of held names waiting now

    // Blocks until at least `n` generation calls have arrived; false on time-out.
    bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_slow_download(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<Call> calls() const;
    std::vector<Probe> probes() const;
    std::vector<std::int64_t> seeds() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<Probe> probes_;
    std::map<std::string, int> image_status_;
    std::set<int> failing_;
    bool fail_all_ = false;
    std::set<int> held_;
    bool released_ = false;
    bool slow_ = false;
    bool slow_started_ = false;
    std::set<std::string> held_heads_;
    bool heads_released_ = false;
    int heads_waiting_ = 0;
    bool shutting_down_ = false;
};

}  // namespace vellumia::test
