// generations: the systemd host's service, one generation of the
// configuration at a time. Run as root by quelvane.service,
// quelvane-drain@.service and quelvane-fallback@.service, and by the
// package's scripts:
//
//   generations hold        waits for quelvane-port.service to hold the port
//   generations start       starts generation 1; new connections go to it
//   generations reload      starts the next generation from the changed file;
//                           new connections go to it, and every older one
//                           that is not draining yet drains
//                           (quelvane-drain@N.service)
//   generations stop        stops every generation
//   generations retired N   stops generation N, whose wait has ended
//   generations failed N    generation N cannot run (its unit has failed for
//                           good): where it took new players, the newest
//                           older generation that runs takes them again,
//                           or, with none, the service restarts (and fails
//                           where it cannot start)
//   generations handover    before the package is replaced: the state in the
//                           files that the build before this one reads too
//   generations adopt       after it is installed: the state as this build
//                           keeps it
//
// What each does, and why, is in generation/owner.cpp.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "generation/owner.hpp"
#include "platform/numbers.hpp"

namespace {

using namespace quelvane;

// A stop while a reload runs ends it with SIGTERM: the operator's stop is
// what happens, and a reload cut short is no failure of the service (which
// would leave it "failed" after a stop that did what was asked). Every step
// of the reload leaves a whole state behind, and the stop clears it.
extern "C" void reloadCutShort(int) {
    static const char line[] = "reload cut short: the service stops\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(0);
}

std::string here() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "/usr/lib/quelvane";
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int usage() {
    std::fputs("usage: generations hold|start|reload|stop|retired N|failed N|handover|adopt\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc >= 2 ? argv[1] : "";
    OwnerPlaces places;
    places.Here = here();
    if (const char* config = std::getenv("QUELVANE_CONFIG"); config && *config) places.Config = config;
    SpawnRunner runner;
    Owner owner(places, runner);
    std::uint32_t n = 0;
    if (argc == 2 && verb == "hold") return owner.hold();
    if (argc == 2 && verb == "start") return owner.start();
    if (argc == 2 && verb == "reload") {
        ::signal(SIGTERM, reloadCutShort);
        return owner.reload();
    }
    if (argc == 2 && verb == "stop") return owner.stop();
    if (argc == 2 && verb == "handover") return owner.handOver();
    if (argc == 2 && verb == "adopt") return owner.adopt();
    if (argc == 3 && verb == "retired" && parseWhole(std::string_view(argv[2]), n))
        return owner.retired(n, WaitOutcome{env("SERVICE_RESULT"), env("EXIT_STATUS"), env("QUELVANE_DRAIN_TIMEOUT")});
    if (argc == 3 && verb == "failed" && parseWhole(std::string_view(argv[2]), n)) return owner.failed(n);
    return usage();
}
