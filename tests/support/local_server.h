#pragma once

#include <httplib.h>

#include <QByteArray>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace vellumia::test {

// A cpp-httplib server on 127.0.0.1 at a port the system picks, on its own thread, for the answers
// a test writes itself (hostile, odd or held) where the stand-in service gives none. Every request
// is recorded before its handler runs, with the client's port, so a test can count connections.
class LocalServer {
public:
    struct Seen {
        std::string method;
        std::string target; // as it stood in the request line
        std::string body;
        httplib::Headers headers;
        int remote_port = -1;

        std::string header(const std::string& name) const
        {
            const auto it = headers.find(name); // httplib compares header names without case
            return it == headers.end() ? std::string() : it->second;
        }
        bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    };

    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                         std::string scheme = "http")
        : server_(std::move(server)), scheme_(std::move(scheme))
    {
        // Far above what one test sends, so the server never closes a kept-alive connection.
        server_->set_keep_alive_max_count(1000);
        // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
        server_->set_tcp_nodelay(true);
    }

    ~LocalServer() { stop(); }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    void get(const std::string& pattern, Handler handler) { server_->Get(pattern, recorded(std::move(handler))); }
    void post(const std::string& pattern, Handler handler) { server_->Post(pattern, recorded(std::move(handler))); }

    // A POST whose handler takes the body as it arrives, or leaves it unread; recorded without it.
    using ReadingHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
    void post_reading(const std::string& pattern, ReadingHandler handler)
    {
        server_->Post(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                                    httplib::Response& res,
                                                                    const httplib::ContentReader& read) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.target, {}, req.headers, req.remote_port});
            }
            handler(req, res, read);
        });
    }

    // Before start(): a small receive buffer on each connection, so that a large body waits at the
    // client instead of vanishing into the kernel's buffers when a handler stops reading.
    void use_small_receive_buffer()
    {
        server_->set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
            int small = 16 * 1024;
            setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
        });
    }

    void start()
    {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("cannot bind a test server on 127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        if (!wait_until([this] { return server_->is_running(); }))
            throw std::runtime_error("the test server did not start");
    }

    void stop()
    {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& target) const { return origin() + target; }

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::size_t connections() const
    {
        std::lock_guard lock(mutex_);
        std::set<int> ports;
        for (const Seen& s : seen_)
            ports.insert(s.remote_port);
        return ports.size();
    }

private:
    Handler recorded(Handler handler)
    {
        return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
            }
            handler(req, res);
        };
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : name_(name),
          old_(qEnvironmentVariableIsSet(name) ? std::optional(qEnvironmentVariable(name).toStdString()) : std::nullopt)
    {
        set_env(name_, value);
    }
    ~ScopedEnv() { set_env(name_, old_); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace vellumia::test
