#include "server/listener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/sockopt.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;

int listenBacklog() {
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 128;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 128;
    buf[n] = '\0';
    int v = std::atoi(buf);
    return v > 0 ? v : 128;
}

Error listenError(const std::string& listen, const char* call, int err) {
    std::error_code ec(err, std::system_category());
    return makeError(fmt::format("listen tcp {}: {}: {}", listen, call, ec.message()), ec);
}

bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Where to bind: every local address (dual-stack) for a wildcard host,
// otherwise the host's address, IPv4 first when it has both.
std::expected<sockaddr_storage, Error> bindAddress(const std::string& listen, const HostPort& hp, bool& dualStack) {
    sockaddr_storage ss{};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    dualStack = isWildcard(hp.Host);
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(dualStack ? nullptr : hp.Host.c_str(), hp.Port.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(makeError(fmt::format("listen tcp {}: {}", listen, gai_strerror(rc))));
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == (dualStack ? AF_INET6 : AF_INET)) {
            pick = a;
            break;
        }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ::freeaddrinfo(res);
    if (dualStack && ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_addr = in6addr_any;
    return ss;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

std::expected<int, Error> openListener(const std::string& listen) {
    SplitResult split = splitHostPort(listen);
    if (!split.Ok) return std::unexpected(makeError(fmt::format("listen tcp {}: {}", listen, split.Problem)));
    // A service name ("minecraft") is looked up below; a number must fit 16 bits.
    const std::string& port = split.Value.Port;
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if ((numeric || port.empty()) && parsePort(port) < 0)
        return std::unexpected(makeError(fmt::format("listen tcp {}: invalid port", listen)));
    bool dualStack = false;
    auto addr = bindAddress(listen, split.Value, dualStack);
    if (!addr) return std::unexpected(addr.error());

    int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(listenError(listen, "socket", errno));
    auto fail = [&](Error e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (dualStack && addr->ss_family == AF_INET6)
        if (auto r = setV6Only(fd, false); !r) return fail(r.error());
    if (auto r = setReuseAddress(fd); !r) return fail(r.error());
    if (auto r = setConnectionOptions(fd); !r) return fail(r.error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), lengthOf(*addr)) != 0)
        return fail(listenError(listen, "bind", errno));
    if (::listen(fd, listenBacklog()) != 0) return fail(listenError(listen, "listen", errno));
    return fd;
}

namespace {

// Accepts one connection and hands it to the loop that will serve it.
// Returns would_block when none is waiting, and the error of a failed accept.
std::error_code acceptOne(int listenFd, Loops& loops, const Shared& shared) {
    PeerAddress peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd, &peer.Any, &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) return {};
        if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
        return std::error_code(err, std::system_category());
    }
    // The connection is adopted by the loop that will serve it, on that
    // loop's thread.
    asio::io_context& loop = loops.next();
    try {
        asio::post(loop, [fd, peer, &loop, &shared] {
            Socket client(loop.get_executor());
            if (std::error_code ec = client.adopt(peer.Any.sa_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd)) {
                ::close(fd);
                logf("accept: {}", ec.message());
                return;
            }
            handleConn(std::move(client), peer, shared);
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    return {};
}

}  // namespace

asio::awaitable<void> acceptLoop(int listenFd, Loops& loops, const Shared& shared) {
    auto ex = co_await asio::this_coro::executor;
    // Borrowed for waiting only; released (not closed) on the way out.
    tcp::acceptor waiter(ex);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &localLen);
    std::error_code assigned;
    waiter.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, assigned);
    if (assigned) fatalf("listen: {}", assigned.message());

    // The loop never ends: whatever fails, even for want of memory, costs at
    // most the connection being accepted.
    for (;;) {
        bool retry = false;
        try {
            // Every connection logs; while the log cannot take more lines,
            // connections wait in the listen queue instead.
            while (logBacklogged()) {
                asio::steady_timer pause(ex, std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::use_awaitable);
            }
            std::error_code ec = acceptOne(listenFd, loops, shared);
            if (ec == asio::error::would_block) {
                co_await waiter.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            } else if (ec) {
                logf("accept: {}", ec.message());
                retry = true;
            }
        } catch (const std::exception& e) {
            logf("accept: {}", e.what());
            retry = true;
        } catch (...) {
            retry = true;
        }
        // Straight back to accepting, but through the loop's queue, so that the
        // connections this loop serves keep running while accepts fail.
        if (retry) {
            try {
                co_await asio::post(ex, asio::use_awaitable);
            } catch (...) {
            }
        }
    }
}

}  // namespace quelvane
