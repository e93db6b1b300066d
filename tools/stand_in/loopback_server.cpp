#include "stand_in/loopback_server.h"

#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif  // on Windows httplib.h has brought in winsock2.h and ws2tcpip.h

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellumia::stand_in {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef _WIN32
constexpr int SHUT_BOTH = SD_BOTH;
constexpr int SEND_FLAGS = 0;
int poll_socket(pollfd* fd, int timeout_ms) { return ::WSAPoll(fd, 1, timeout_ms); }
void close_socket(socket_t sock) { ::closesocket(sock); }
#else
constexpr int SHUT_BOTH = SHUT_RDWR;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a client gone mid-answer must not raise SIGPIPE
int poll_socket(pollfd* fd, int timeout_ms) { return ::poll(fd, 1, timeout_ms); }
void close_socket(socket_t sock) { ::close(sock); }
#endif

// Polls in short slices so that a server shutting down is noticed even on a quiet socket.
constexpr milliseconds POLL_SLICE{50};
// Each open connection holds a thread, idle or not; idle connections let go soon enough that a
// client leaking them cannot starve the rest.
constexpr int KEEP_ALIVE_SECONDS = 15;

// The socket of the request that the calling thread serves, for cut_current_connection().
thread_local socket_t current_socket = INVALID_SOCKET;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 1000;

milliseconds to_ms(time_t sec, time_t usec)
{
    return milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

bool poll_once(socket_t sock, short events, milliseconds limit)
{
    pollfd pfd{};
    pfd.fd = sock;
    pfd.events = events;
    int rc = 0;
    do {
        rc = poll_socket(&pfd, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

void describe_address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port)
{
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(), serv.data(),
                      serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = std::atoi(serv.data());
    }
}

// A plain TCP stream with a small read buffer: httplib reads request lines a byte at a time.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(socket_t sock, milliseconds read_timeout, milliseconds write_timeout)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout)
    {
    }

    bool is_readable() const override { return buffered() > 0 || poll_once(sock_, POLLIN, read_timeout_); }
    bool is_writable() const override { return poll_once(sock_, POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (buffered() == 0) {
            if (!poll_once(sock_, POLLIN, read_timeout_))
                return -1;
            ssize_t n = 0;
            do {
                n = ::recv(sock_, buffer_.data(), static_cast<int>(buffer_.size()), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t n = 0;
        do {
            n = ::send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)), SEND_FLAGS);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            describe_address(addr, len, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            describe_address(addr, len, ip, port);
    }

    socket_t socket() const override { return sock_; }

    std::size_t buffered() const { return end_ - begin_; }

private:
    socket_t sock_;
    milliseconds read_timeout_;
    milliseconds write_timeout_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// httplib's own pool has a fixed number of threads, and each open connection keeps one busy for
// as long as it stays open, so the 17th client of a 16-thread pool waits for an earlier one to
// leave. This pool starts a thread whenever a connection finds none idle, up to its limit.
class GrowingThreadPool final : public httplib::TaskQueue {
    // Newer httplib releases return whether the task was taken.
    using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));

    template <typename R>
    static R taken()
    {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R(true);
    }

public:
    explicit GrowingThreadPool(std::size_t limit) : limit_(limit) {}
    ~GrowingThreadPool() override { shutdown(); }

    Enqueued enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (jobs_.size() > idle_ && threads_.size() < limit_)
                threads_.emplace_back([this] { run(); });
        }
        ready_.notify_one();
        return taken<Enqueued>();
    }

    // Like httplib's pool: the jobs already queued still run, then every thread is joined.
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;  // only the accept thread adds to it, and only it joins
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

void LoopbackServer::cut_current_connection()
{
    if (current_socket != INVALID_SOCKET)
        ::shutdown(current_socket, SHUT_BOTH);
}

LoopbackServer::LoopbackServer()
{
    new_task_queue = [] { return new GrowingThreadPool(MAX_CONNECTIONS); };
    set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        listen_socket_ = sock;
    });
    set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
}

LoopbackServer::~LoopbackServer()
{
    shutdown();
}

int LoopbackServer::start(int port)
{
    if (port == 0) {
        port_ = bind_to_any_port("127.0.0.1");
    } else if (bind_to_port("127.0.0.1", port)) {
        port_ = port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    // httplib listens with a backlog of 5: a sixth client connecting in the same moment has its
    // SYN dropped and tries again only a second later. Listening again raises the backlog (Linux
    // and macOS; Windows keeps the first value).
    if (listen_socket_ != INVALID_SOCKET)
        ::listen(listen_socket_, static_cast<int>(MAX_CONNECTIONS));
    serving_ = true;
    thread_ = std::thread([this] {
        listen_after_bind();
        serving_ = false;
    });
    // stop() is a no-op until the accept loop runs, so wait for it here.
    while (!is_running() && serving_)
        std::this_thread::sleep_for(milliseconds(1));
    return port_;
}

void LoopbackServer::shutdown()
{
    if (stopping_.exchange(true))
        return;
    {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
        for (socket_t sock : open_sockets_)
            ::shutdown(sock, SHUT_BOTH);
    }
    stop();
    if (thread_.joinable())
        thread_.join();
}

bool LoopbackServer::pause_for(milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

bool LoopbackServer::wait_for_next_request(socket_t sock) const
{
    const auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (!stopping_) {
        if (poll_once(sock, POLLIN, POLL_SLICE))
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
    return false;
}

bool LoopbackServer::process_and_close_socket(socket_t sock)
{
    {
        std::lock_guard lock(mutex_);
        open_sockets_.insert(sock);
        // A connection accepted while shutdown() ran would otherwise escape its cut.
        if (stopping_)
            ::shutdown(sock, SHUT_BOTH);
    }
    connections_.fetch_add(1);
    // httplib writes headers and body separately; with Nagle on, each answer on a kept-alive
    // connection would wait for the client's delayed acknowledgement.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));

    const auto delay = connection_delay_ms_.load();
    const bool waited = delay <= 0 || pause_for(std::chrono::milliseconds(delay));

    current_socket = sock;
    SocketStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                        to_ms(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; waited && left > 0 && !stopping_; --left) {
        if (stream.buffered() == 0 && !wait_for_next_request(sock))
            break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, [](httplib::Request&) {});
        if (!ok || closed)
            break;
    }

    current_socket = INVALID_SOCKET;
    std::lock_guard lock(mutex_);
    open_sockets_.erase(sock);
    ::shutdown(sock, SHUT_BOTH);
    close_socket(sock);
    return ok;
}

}  // namespace vellumia::stand_in
