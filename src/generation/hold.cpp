#include "generation/hold.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/load.hpp"
#include "generation/port_owner.hpp"
#include "platform/endpoint.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/state_file.hpp"
#include "server/listener.hpp"

namespace quelvane {
namespace {

// systemd's readiness notification: one datagram to $NOTIFY_SOCKET (a path,
// or an abstract name after "@"). A stable protocol of a few lines, so the
// helper does without libsystemd. Without the variable (run by hand) there is
// no one to tell.
void notifySystemd(std::string_view state) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(where);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, where, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
    ::close(fd);
}

// The same datagram with descriptor `fd` attached (SCM_RIGHTS): how a
// service hands systemd a descriptor to keep (FDSTORE=1). False where it
// could not be sent.
bool notifySystemdWith(std::string_view state, int fd) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(where);
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, where, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    iovec body{const_cast<char*>(state.data()), state.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    msg.msg_iov = &body;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    const bool sent = ::sendmsg(s, &msg, MSG_NOSIGNAL) >= 0;
    ::close(s);
    return sent;
}

// The listening socket that systemd kept for this unit (its descriptor
// store) and hands back on a restart (LISTEN_FDS, from descriptor 3 on), or
// -1. Any other descriptor passed is closed.
int storedListener() {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    if (!pidText || !countText || std::atol(pidText) != static_cast<long>(::getpid())) return -1;
    const int count = std::atoi(countText);
    int found = -1;
    for (int fd = 3; fd < 3 + count; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (found < 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1) {
            found = fd;
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
            (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else {
            ::close(fd);
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return found;
}

// The address `fd` is bound to, as numbers ("HOST:PORT"); empty on failure.
std::string boundText(int fd) {
    Endpoint bound;
    socklen_t len = sizeof bound.Addr;
    if (::getsockname(fd, &bound.Addr.Any, &len) != 0) return {};
    return formatEndpoint(&bound.Addr.Any);
}

// Resets every connection waiting on `listener` (non-blocking).
void resetWaiting(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: none left; anything else: tried again at the next wake-up
        const linger reset{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
}

}  // namespace

int holdPublicAddress(const std::string& configPath, const std::string& dir) {
    // Blocked before anything else, so that a stop while starting is taken
    // by the signalfd below and not by the default action half-way.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);

    auto config = loadConfig(configPath);
    // After this process ended while the service runs (a crash, the OOM
    // killer, kill -9), systemd still holds the socket, in this unit's
    // descriptor store, and hands it back: the port was never free. It is
    // kept where the file still names its address, or no longer loads (an
    // edit in progress is no reason to let the port go); a file that names
    // another address (a restart of the service, which moves it) gets a
    // socket of its own.
    std::expected<int, Error> held = std::unexpected(Error{});
    bool dropped = false;  // a socket systemd kept was given up, for another address
    if (const int stored = storedListener(); stored >= 0) {
        const std::string storedText = boundText(stored);
        bool keep = !config;
        if (config)
            if (auto addr = listenAddress(config->Listen)) {
                Endpoint wanted;
                std::memcpy(&wanted.Addr, &*addr, sizeof wanted.Addr);
                keep = wanted.port() == 0 || formatEndpoint(&wanted.Addr.Any) == storedText;
            }
        if (keep) {
            held = stored;
            std::fprintf(stderr, "the public address %s was held by systemd meanwhile: taken back\n",
                         storedText.c_str());
        } else {
            ::close(stored);
            notifySystemd("FDSTOREREMOVE=1\nFDNAME=public");
            dropped = true;
        }
    }
    if (!held && !config) fatalLine(config.error().Text);
    // systemd keeps a copy of a socket bound here (FileDescriptorStoreMax=):
    // the port is held by PID 1 itself until the unit stops for good. Run by
    // hand, with no one to keep it, the port lives with this process only.
    if (!held) {
        held = holdAddress(config->Listen);
        // systemd lets go of a socket it kept (FDSTOREREMOVE above) a moment
        // later: until then the old address may still cover the new one.
        for (int tries = 0; dropped && !held && held.error().root().Code == std::errc::address_in_use && tries < 100;
             ++tries) {
            ::usleep(20'000);
            held = holdAddress(config->Listen);
        }
        if (held && std::getenv("NOTIFY_SOCKET") && !notifySystemdWith("FDSTORE=1\nFDNAME=public", *held))
            fatalf("listen: the public socket could not be handed to systemd to keep: {}", std::strerror(errno));
    }
    if (!held) {
        std::string line = "listen: " + held.error().Text;
        if (held.error().root().Code == std::errc::address_in_use)
            if (auto addr = listenAddress(config->Listen)) {
                Endpoint at;
                std::memcpy(&at.Addr, &*addr, sizeof at.Addr);
                const std::string owners = describePortOwners(at.port());
                line += owners.empty() ? " (no listener is there: a program holds the port without listening)"
                                       : " (held by " + owners + ")";
            }
        fatalLine(line);
    }
    Endpoint bound;
    socklen_t len = sizeof bound.Addr;
    if (::getsockname(*held, &bound.Addr.Any, &len) != 0) fatalf("listen: getsockname: {}", std::strerror(errno));
    const std::string publicText = formatEndpoint(&bound.Addr.Any);
    if (auto r = writeStateFile(dir + "/public", publicText + "\n"); !r) fatalLine(r.error());
    notifySystemd("READY=1\nSTATUS=holding " + publicText);

    // The steering hands the public address's connections to a generation
    // before the kernel looks for a listener; what reaches this socket came
    // before the steering was loaded, or while it is being removed. It is
    // reset at once, so that no client waits on a socket that serves no
    // one: its next attempt finds the steering.
    const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (stopFd < 0) fatalf("signalfd: {}", std::strerror(errno));
    for (bool stopping = false; !stopping;) {
        pollfd watched[2] = {{*held, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;  // EINTR
        if (watched[1].revents) stopping = true;
        if (watched[0].revents) resetWaiting(*held);
    }
    ::unlink((dir + "/public").c_str());
    ::close(stopFd);
    ::close(*held);
    return 0;
}

}  // namespace quelvane
