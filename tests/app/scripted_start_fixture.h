#pragma once

// A scripted local service for the window's batches, for the tests whose inputs are names of any
// shape under one host, each sent as typed or listed, which the stand-in (it serves its own
// samples only) cannot stand for.

#include "batch_start_fixture.h"

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vellumia::test {

// Answers HEAD and GET under /img/ (the input images), the edit call, and GET under /out/ (the
// results). An edit of an image under /img/fail/ is answered 400, so that no result (and no
// preview) follows. Edit calls can be held until the test releases them, so that "during the run"
// is a fixed point and not a race.
class FakeArkServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string authorization;
    };

    FakeArkServer()
    {
        server_.set_keep_alive_timeout(1);
        server_.Get(R"(/img/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("source image", "image/png");
        });
        server_.Post("/api/v3/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t n = record(req);
            if (req.body.find("/fail/") != std::string::npos) {
                res.status = 400;
                res.set_content(R"({"error": {"message": "refused by the test"}})", "application/json");
                return;
            }
            {
                // Bounded, so that a failing test cannot hang the server's shutdown.
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
            }
            nlohmann::json item;
            item["url"] = base() + "/out/result" + std::to_string(n) + ".png";
            nlohmann::json answer;
            answer["data"] = nlohmann::json::array({item});
            res.set_content(answer.dump(), "application/json");
        });
        server_.Get(R"(/out/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "edited", "image/png");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~FakeArkServer()
    {
        release_edits();
        server_.stop();
        thread_.join();
    }

    FakeArkServer(const FakeArkServer&) = delete;
    FakeArkServer& operator=(const FakeArkServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The JSON bodies of the edit calls, in arrival order.
    std::vector<nlohmann::json> edit_bodies() const
    {
        std::vector<nlohmann::json> bodies;
        for (const Request& r : requests()) {
            if (r.method == "POST")
                bodies.push_back(nlohmann::json::parse(r.body));
        }
        return bodies;
    }

    void hold_edits()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }

    void release_edits()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // Waits until `n` edit calls have arrived (held ones included).
    bool wait_for_edits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return edits_ >= n; });
    }

private:
    std::size_t record(const httplib::Request& req)
    {
        std::size_t edits = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization")});
            if (req.method == "POST")
                ++edits_;
            edits = edits_;
        }
        changed_.notify_all();
        return edits;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::size_t edits_ = 0;
    bool held_ = false;
};

// The window's batches going to the scripted service; url() names an input under its host.
class ScriptedStartTest : public BatchStartTest {
protected:
    std::string service_base() const override { return server.base(); }
    QString first_input() const override { return url("a.png"); }

    QString url(const QString& name) const { return QString::fromStdString(server.base()) + "/img/" + name; }
    QString with_host(QString text) const { return text.replace("{H}", QString::fromStdString(server.base())); }

    FakeArkServer server;
};

}  // namespace vellumia::test
