#pragma once

// A port where no HTTP server answers, for the failures that no server can be made to give.

#include <httplib.h>

#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif  // on Windows httplib.h has brought in winsock2.h and its socket_t

namespace vellumia::test {

// A port on 127.0.0.1 that refuses connections (closed) or accepts them and never answers. On
// Windows the same through Winsock, where a refusal can take a second or two to be reported
// (nothing here is timed).
class DeadPort {
public:
    explicit DeadPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = static_cast<socklen_t>(sizeof(addr));
        if (fd_ == INVALID_SOCKET || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot bind a socket on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        if (listening) {
            ::listen(fd_, 8);
        } else {
            close_socket();
        }
    }
    ~DeadPort() { close_socket(); }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

private:
    void close_socket()
    {
        if (fd_ == INVALID_SOCKET)
            return;
#ifdef _WIN32
        ::closesocket(fd_);
#else
        ::close(fd_);
#endif
        fd_ = INVALID_SOCKET;
    }

    socket_t fd_ = INVALID_SOCKET;
    int port_ = 0;
};

}  // namespace vellumia::test
