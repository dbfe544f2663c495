// quelvane: routes game clients to backends by the server address in their
// handshake. One argument, the configuration file ("-" for standard input);
// logs to standard error.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "config/load.hpp"
#include "forward/handler.hpp"
#include "forward/routes.hpp"
#include "platform/log.hpp"
#include "server/listener.hpp"
#include "server/loops.hpp"

namespace {

// Started with standard input, output or error closed, the first
// descriptors opened (the listener, the loops' sets and wake-ups) would take
// their numbers, and every log line would be written to one of them. Each
// closed one is held open on /dev/null instead, as daemons do; nothing is
// logged then, as whoever closed standard error asked.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, those below it being open.
        const int got = ::open("/dev/null", O_RDWR);
        if (got > fd) ::close(got);
    }
}

// Every connection costs descriptors; take all the system allows.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quelvane;
    // A write to a peer that has gone must fail with EPIPE, not end the
    // process (splice has no MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    holdStandardDescriptors();
    raiseOpenFileLimit();

    const std::string path = argc > 1 ? argv[1] : std::string(defaultConfigPath);
    Startup startup = loadConfigOrExit(path);
    // The summary is out before the listener is open: whoever sees the port
    // listening sees the configuration it serves.
    flushLog();
    const RouteTable routes(startup.Cfg);

    auto listenFd = openListener(startup.Cfg.Listen);
    if (!listenFd) fatalf("listen: {}", listenFd.error().Text);

    const Shared shared{startup.Cfg, routes, startup.Debug};
    auto loops = Loops::create(loopCount());
    if (!loops) fatalf("{}", loops.error().Text);
    auto accepting = Accepting::start(*listenFd, **loops, shared);
    if (!accepting) fatalf("listen: {}", accepting.error().Text);
    (*loops)->run();
    return 0;
}
