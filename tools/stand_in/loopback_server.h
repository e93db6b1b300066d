#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

namespace vellumia::stand_in {

// An httplib server on 127.0.0.1 that serves from a thread of its own. It runs each connection
// itself instead of leaving that to httplib, for three reasons: it counts the TCP connections it
// accepts (tests check that a client reuses its connection), shutdown() cuts idle keep-alive
// connections at once, where httplib would wait out its keep-alive time-out before it returns,
// and a handler can drop its connection without any answer. Each open connection has a thread of
// its own, up to MAX_CONNECTIONS at once, so that many clients are served side by side.
class LoopbackServer : public httplib::Server {
public:
    LoopbackServer();
    ~LoopbackServer() override;

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1 (port 0: one the system picks) and serves until shutdown(); returns the
    // port. Throws std::runtime_error when the port cannot be bound.
    int start(int port = 0);
    // Idempotent; handlers blocked in pause_for() return at once.
    void shutdown();

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    bool stopping() const { return stopping_.load(); }

    // Each connection accepted from now on waits this long before its first request is read, as
    // the handshakes with a far host would.
    void set_connection_delay(std::chrono::milliseconds delay) { connection_delay_ms_.store(delay.count()); }

    // Waits `duration` unless shutdown begins first; false when it did.
    bool pause_for(std::chrono::milliseconds duration);

    // From inside a handler: closes the connection of the request in hand, so that its client
    // gets no answer at all (whatever the handler then sets is never sent).
    static void cut_current_connection();

    static constexpr std::size_t MAX_CONNECTIONS = 256;

private:
    bool process_and_close_socket(socket_t sock) override;
    bool wait_for_next_request(socket_t sock) const;

    int port_ = 0;
    socket_t listen_socket_ = INVALID_SOCKET;
    std::atomic<int> connections_{0};
    std::atomic<std::int64_t> connection_delay_ms_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<socket_t> open_sockets_;
    std::thread thread_;
};

}  // namespace vellumia::stand_in
