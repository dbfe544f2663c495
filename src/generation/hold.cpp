#include "generation/hold.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
    if (!config) fatalLine(config.error().Text);
    auto held = holdAddress(config->Listen);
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
