/*
 * Finds a listening TCP socket in another process and duplicates it into this one. takeListener
 * reads candidate numbers from the process's fd directory, copies each socket through the pidfd,
 * and tests the copy, closing those that do not fit. The directory only suggests candidates; the
 * pidfd decides whose descriptors are copied. Callers can repeat the scan until the process
 * listens.
 */
#include "steer/listener_of.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/numbers.hpp"

namespace quelvane {
namespace {

std::string errorText(int err) { return std::strerror(err); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }

bool isTcpListener(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value != 1) return false;
    // getsockopt writes the returned size into len, so it is set again before the second call.
    len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &len) == 0 && value == IPPROTO_TCP;
}

}  // namespace

bool sameAddress(const Endpoint& a, const Endpoint& b) {
    if (a.family() != b.family()) return false;
    if (a.isV4()) return a.Addr.V4.sin_addr.s_addr == b.Addr.V4.sin_addr.s_addr;
    return std::memcmp(&a.Addr.V6.sin6_addr, &b.Addr.V6.sin6_addr, sizeof(in6_addr)) == 0;
}

std::expected<int, std::string> openPidfd(pid_t pid) {
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return std::unexpected("pidfd_open " + std::to_string(pid) + ": " + errorText(errno));
    return pidfd;
}

bool processEnded(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable once it has ended; an error counts as ended
}

std::expected<std::optional<TakenListener>, std::string> takeListener(int pidfd, pid_t pid, const Endpoint& on,
                                                                       const std::string& proc) {
    if (processEnded(pidfd)) return std::unexpected("process " + std::to_string(pid) + " has ended");
    const std::string fdDir = proc + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) return std::unexpected("open " + fdDir + ": " + errorText(errno));
    std::optional<TakenListener> found;
    std::string failure;
    while (dirent* e = ::readdir(dir)) {
        int number = 0;
        if (!parseWhole(std::string_view(e->d_name), number)) continue;
        char target[64];
        const std::string link = fdDir + "/" + e->d_name;
        // readlink adds no terminator, so n bounds the text. A target longer than 63 bytes is cut,
        // which still leaves the prefix tested below.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || !std::string_view(target, static_cast<size_t>(n)).starts_with("socket:[")) continue;
        const int fd = pidfdGetfd(pidfd, number);
        if (fd < 0) {
            if (errno != EBADF) failure = "pidfd_getfd " + link + ": " + errorText(errno);
            continue;  // EBADF: closed meanwhile
        }
        if (!isTcpListener(fd)) {
            ::close(fd);
            continue;
        }
        TakenListener taken{fd, {}};
        socklen_t len = sizeof taken.Bound.Addr;
        if (::getsockname(fd, &taken.Bound.Addr.Any, &len) != 0) {
            failure = "getsockname " + link + ": " + errorText(errno);
            ::close(fd);
            continue;
        }
        if (!sameAddress(taken.Bound, on)) {
            ::close(fd);
            continue;
        }
        // The copy stays open from here on, and the caller owns it.
        found = taken;
        break;
    }
    ::closedir(dir);
    // A match outweighs failures on other descriptors. Without one, the last failure recorded is
    // returned; with no failure either, the empty result means not listening yet.
    if (!found && !failure.empty()) return std::unexpected(failure);
    return found;
}

}  // namespace quelvane
