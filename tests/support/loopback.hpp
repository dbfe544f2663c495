#pragma once
// Real loopback TCP connections for tests: the test holds the peer's end as a
// plain blocking descriptor and the code under test gets a Socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace quelvane::test {

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = o.fd;
        o.fd = -1;
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A listening socket on 127.0.0.1 with an ephemeral port; `rcvbuf`, when
// given, is the receive buffer its connections inherit.
struct Listener {
    Fd sock;
    uint16_t port = 0;
    Listener(int backlog = 512, int rcvbuf = 0) {
        sock = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (rcvbuf > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock.fd, backlog) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    Fd accept() const { return Fd(::accept4(sock.fd, nullptr, nullptr, SOCK_CLOEXEC)); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A listener whose queue is full: it drops new handshakes, so connects to it
// neither succeed nor fail.
struct FullListener : Listener {
    std::vector<Fd> fillers;
    FullListener() : Listener(0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        for (int i = 0; i < 3; ++i) {
            Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(std::move(f));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

inline Fd connectTo(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return s;
}

// A connected pair: `peer` is the test's blocking end, `local` the
// non-blocking end, handed to the code under test as a Socket.
struct Pair {
    Fd peer;
    Fd local;
};

inline Pair tcpPair() {
    Listener l;
    Pair p;
    p.peer = connectTo(l.port);
    p.local = l.accept();
    ::fcntl(p.local.fd, F_SETFL, ::fcntl(p.local.fd, F_GETFL) | O_NONBLOCK);
    return p;
}

// A fresh event loop.
inline std::unique_ptr<Loop> newLoop() {
    auto loop = Loop::create();
    if (!loop) throw std::runtime_error("loop: " + loop.error().message());
    return std::move(*loop);
}

inline Socket adopt(Loop& loop, Fd& fd) {
    auto s = Socket::adopt(loop, std::exchange(fd.fd, -1));
    if (!s) throw std::runtime_error("adopt: " + s.error().message());
    return std::move(*s);
}

inline void sendAll(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

inline void sendAll(int fd, const std::vector<uint8_t>& bytes) { sendAll(fd, bytes.data(), bytes.size()); }

// Reads until end of stream or `limit`; throws if it takes longer than `timeout`.
inline std::string readToEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("readToEnd timed out");
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) throw std::runtime_error("recv failed");
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// How a peer's stream ended, and everything read before: "eof", "reset",
// "error" or, when nothing ended it within `timeout`, "timeout".
struct Ending {
    std::string Data;
    std::string How;
};

inline Ending readUntilEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Ending e;
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            e.How = "timeout";
            return e;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            e.Data.append(buf, static_cast<size_t>(n));
            continue;
        }
        e.How = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : "error";
        return e;
    }
}

// Closes with a reset (SO_LINGER 0), as a peer that aborts its connection.
inline void resetNow(Fd& f) {
    linger zero{1, 0};
    ::setsockopt(f.fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    f.reset();
}

// Waits (at most `limit`) until the peer has acknowledged everything sent
// on `fd`, so that a reset cannot discard any of it; false if it has not.
inline bool waitAcknowledged(int fd, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quelvane::test
