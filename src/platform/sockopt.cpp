/*
 * Sets options on a descriptor and turns a failed system call into an Error that holds both a
 * readable text and the errno code. Integer options share setIntOption, while the non-blocking
 * flag goes through fcntl. Helpers that set several options stop at the first failure and leave
 * the earlier ones set.
 */
#include "platform/sockopt.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace quelvane {
namespace {

std::expected<void, Error> setIntOption(int fd, int level, int name, int value, const char* label) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        // Reads errno before the formatting below can change it.
        std::error_code ec(errno, std::system_category());
        return std::unexpected(makeError(fmt::format("setsockopt {}: {}", label, ec.message()), ec));
    }
    return {};
}

}  // namespace

std::expected<void, Error> setNoDelay(int fd) { return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); }

std::expected<void, Error> setKeepAlive(int fd, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
    // Turns probing on; the options after it only tune it. With 15 s, 15 s and 9 probes, a silent
    // peer is given up after about 15 + 9 * 15 = 150 s.
    if (auto r = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
    if (auto r = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE"); !r)
        return r;
    if (auto r = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()), "TCP_KEEPINTVL"); !r)
        return r;
    return setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT");
}

std::expected<void, Error> setReuseAddress(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); }

std::expected<void, Error> setV6Only(int fd, bool on) { return setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0, "IPV6_V6ONLY"); }

std::expected<void, Error> setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the current ones are kept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::error_code ec(errno, std::system_category());
        return std::unexpected(makeError(fmt::format("fcntl O_NONBLOCK: {}", ec.message()), ec));
    }
    return {};
}

std::expected<void, Error> setConnectionOptions(int fd) {
    if (auto r = setNoDelay(fd); !r) return r;
    return setKeepAlive(fd, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
}

}  // namespace quelvane
