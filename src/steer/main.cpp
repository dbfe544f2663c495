// quelvane-steer: points the systemd host's public address at one
// generation's listening socket, with a socket-lookup program that the
// kernel runs for every new connection. Run as root by quelvane.service and
// around each generation's process by quelvane@.service:
//
//   quelvane-steer [--pins DIR] load RUNDIR [PUBLIC]
//       checks that this host lets the helper do its work, loads the program
//       and attaches it to this network namespace, or replaces an earlier
//       build's on its attachment (see loadProgram), and with PUBLIC (the
//       file of the address that the service holds) takes that address:
//       connections to it are refused until a generation is steered to. Only the service's
//       start and reload do this: the verbs below fail where nothing is
//       loaded, so that a generation's start that outlives the service's
//       stop cannot bring the steering back.
//   quelvane-steer [--pins DIR] attach RUNDIR N PID
//       checks that process PID is generation N's (its unit is
//       quelvane@N.service), waits (10 s at most) until it listens on the
//       address of RUNDIR/N.public (any port), and refuses connections made
//       straight to that address and port. When the service's state
//       (RUNDIR/state.json, see generation/state.hpp) names generation N
//       current, and no newer generation has been steered to whose socket
//       is still open, it sends new connections to the public address to
//       that socket (one map update, the switch) and records it there.
//   quelvane-steer [--pins DIR] detach N
//       lifts the refusal of generation N's listeners (its process has
//       ended).
//   quelvane-steer [--pins DIR] remove [RUNDIR]
//       detaches the program: the kernel looks up listeners by itself again.
//       With RUNDIR, the first stop after an upgrade from a version that
//       steered with an nftables rule removes that version's table (see
//       removeEarlierTable).
//
// Every change is made under one lock (see SteerLock), so that what a
// helper reads (the maps) is still so when it writes; the attach takes the
// service's own lock (RUNDIR/lock) before it, for the state it reads and
// records. The
// program and its maps are pinned in DIR, so that they outlive this helper.
// By default that is /sys/fs/bpf/quelvane in the host's own mount namespace
// (the helper moves there, and mounts the bpf file system if the host has
// none); a DIR given must be on a bpf file system already, in the caller's
// mount namespace. Exit status 1 on any failure, 2 for a usage error.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "generation/owner_lock.hpp"
#include "generation/state.hpp"
#include "platform/endpoint.hpp"
#include "platform/numbers.hpp"
#include "platform/state_file.hpp"
#include "steer/earlier_rule.hpp"
#include "steer/listener_of.hpp"
#include "steer/nft_command.hpp"
#include "steer/public_address.hpp"
#include "steer/steering.hpp"
#include "steer/unit_of.hpp"

namespace {

using namespace quelvane;

constexpr auto kListenWait = std::chrono::seconds(10);
constexpr auto kListenPoll = std::chrono::milliseconds(20);

int fail(const std::string& line) {
    std::fprintf(stderr, "quelvane-steer: %s\n", line.c_str());
    return 1;
}

// The compiled program, installed beside this helper.
std::string objectPath() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("/usr/lib/quelvane/x");
    return path.substr(0, path.rfind('/') + 1) + "steer.bpf.o";
}

int attach(const std::string& pins, const std::string& runDir, std::uint32_t generation, pid_t pid) {
    const std::string publicFile = fmt::format("{}/{}.public", runDir, generation);
    const auto publicText = readStateLine(publicFile);
    if (!publicText) return fail("read " + publicFile + ": no address");
    const auto publicAddr = Endpoint::fromText(*publicText);
    if (!publicAddr) return fail(fmt::format("{}: not an address: {}", publicFile, *publicText));

    // Only the generation's own process: a socket taken from any other
    // would hand it the players. One pidfd from the check on: the group read
    // by number is this process's as long as the pidfd shows it running
    // after the read, and every descriptor is taken through that pidfd, so
    // a process that ends meanwhile and a number used again yield nothing.
    auto pidfd = openPidfd(pid);
    if (!pidfd) return fail(fmt::format("generation {}: {}", generation, pidfd.error()));
    struct Closer {
        int Fd;
        ~Closer() { ::close(Fd); }
    } closePidfd{*pidfd};
    const std::string unit = fmt::format("quelvane@{}.service", generation);
    const auto owner = unitOf(pid);
    if (!owner) return fail(fmt::format("generation {}: {}", generation, owner.error()));
    if (processEnded(*pidfd)) return fail(fmt::format("generation {}: process {} has ended", generation, pid));
    if (*owner != unit)
        return fail(fmt::format("process {} is not generation {}'s: it runs in {}, not {}", pid, generation,
                                owner->empty() ? std::string("no control group") : *owner, unit));

    // Waited for without the lock: the other helpers go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    std::optional<TakenListener> listener;
    for (;;) {
        auto taken = takeListener(*pidfd, pid, *publicAddr);
        if (!taken) return fail(fmt::format("generation {}: {}", generation, taken.error()));
        if (*taken) {
            listener = **taken;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("generation {} (process {}) did not listen on {} within 10 s", generation,
                                    pid, publicAddr->text()));
        std::this_thread::sleep_for(kListenPoll);
    }

    // The service's state first, then the steering's own lock: every
    // program that takes both takes them in this order.
    auto held = OwnerLock::take(runDir);
    if (!held) {
        ::close(listener->Fd);
        return fail(held.error());
    }
    auto state = loadState(runDir);
    if (!state) {
        ::close(listener->Fd);
        return fail(state.error());
    }
    auto lock = SteerLock::take(pins);
    if (!lock) {
        ::close(listener->Fd);
        return fail(lock.error());
    }
    auto maps = openSteering(*lock, pins);
    if (!maps) {
        ::close(listener->Fd);
        return fail(fmt::format("generation {}: {}", generation, maps.error()));
    }
    std::expected<void, std::string> done = closeListener(*maps, listener->Bound, generation);
    bool switched = false;
    // Read under the lock, with the switch: a reload that names a newer
    // generation meanwhile, or has steered to one that still listens, is
    // never undone. Only once the newer one's socket has closed (it cannot
    // run: the service falls back to an older one) may an older one take
    // the public address again.
    if (done && state->Current == generation && (generation >= state->Steered || !steeredSocketOpen(*maps))) {
        // The socket first: with a changed public address the new generation
        // may already take the old one for a moment, never a stale process.
        done = steerTo(*maps, listener->Fd);
        if (done) done = setPublic(*maps, publicMatch(*publicAddr));
        if (done) {
            state->Steered = generation;
            done = storeState(runDir, *state);
        }
        switched = bool(done);
    }
    ::close(listener->Fd);
    closeSteering(*maps);
    if (!done) return fail(fmt::format("generation {}: {}", generation, done.error()));
    if (switched)
        std::fprintf(stderr, "generation %u takes new connections to %s (its socket listens on port %u)\n",
                     generation, publicText->c_str(), static_cast<unsigned>(listener->Bound.port()));
    else
        std::fprintf(stderr, "generation %u listens on port %u and takes no new connections\n", generation,
                     static_cast<unsigned>(listener->Bound.port()));
    return 0;
}

// Earlier versions pointed the public port at a generation with an nftables
// rule in a table of their own. Left in place after an upgrade, it would
// rewrite the public port before the socket lookup saw it, so the first stop
// after such an upgrade removes it: only then (that version's run left its
// RUNDIR/N.nft files, which the service's own runs never write), and only a
// table exactly as that version made it, never an operator's of the same
// name.
void removeEarlierTable(const std::string& runDir) {
    glob_t found{};
    const bool earlierRun = ::glob((runDir + "/*.nft").c_str(), 0, nullptr, &found) == 0;
    ::globfree(&found);
    if (!earlierRun) return;
    const auto json = runNft({"-j", "list", "table", "inet", "quelvane"});
    if (!json) return;  // no such table (or no nft): nothing to remove
    // nft 1.0.6 leaves table and chain comments out of its JSON; earlier
    // versions wrote none.
    const auto text = runNft({"list", "table", "inet", "quelvane"});
    if (isEarlierVersionsTable(*json) && text && text->find("comment") == std::string::npos) {
        if (runNft({"delete", "table", "inet", "quelvane"}))
            std::fputs("removed the nftables table inet quelvane of the version before the upgrade\n", stderr);
    } else {
        std::fputs("left the nftables table inet quelvane alone: it is not the one earlier versions made\n", stderr);
    }
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Where the earlier build's program closed generation `generation`'s
// listener on `port`: on the public address's host (its generations listened
// there, on ports of the kernel's choosing), or on every address when that
// is not known any more.
steer_address earlierPlace(const std::string& runDir, std::uint32_t port, std::uint32_t generation) {
    const auto text = readStateLine(fmt::format("{}/{}.public", runDir, generation));
    auto at = text ? Endpoint::fromText(*text) : std::nullopt;
    if (!at) return steer_address{.family = 0, .port = port, .ip = {}};
    at->setPort(static_cast<std::uint16_t>(port));
    return closedAddress(*at);
}

int load(const std::string& pins, const std::string& runDir, const std::string& publicFile) {
    // Without it (a reload) the public address stays as it is.
    std::optional<Endpoint> publicAddr;
    if (!publicFile.empty()) {
        const auto publicText = readStateLine(publicFile);
        if (!publicText)
            return fail("read " + publicFile +
                        ": no address: the public port is not held (quelvane-port.service did not start: "
                        "journalctl -u quelvane-port)");
        publicAddr = Endpoint::fromText(*publicText);
        if (!publicAddr) return fail(fmt::format("{}: not an address: {}", publicFile, *publicText));
    }
    if (auto r = checkSocketTaking(); !r) return fail(r.error());
    auto lock = SteerLock::take(pins);
    if (!lock) return fail(lock.error());
    // The program's file as this service last loaded it: a reload that finds
    // the same one installed has nothing to replace, and spares the kernel
    // checking the program again.
    const std::string object = objectPath(), record = runDir + "/steer.bpf.o";
    const auto installed = readWholeFile(object);
    const bool unchanged = installed && readWholeFile(record) == installed;
    auto loaded = loadSteering(
        *lock, pins, object,
        [&](std::uint32_t port, std::uint32_t generation) { return earlierPlace(runDir, port, generation); },
        unchanged);
    if (!loaded) return fail(loaded.error());
    if (*loaded == ProgramLoad::Upgraded)
        std::fputs("the socket-lookup program was replaced by this version's, in place\n", stderr);
    if (installed && !unchanged)
        if (auto r = writeStateFile(record, *installed); !r) return fail(r.error());
    if (!publicAddr) return 0;
    auto maps = openSteering(*lock, pins);
    if (!maps) return fail(maps.error());
    // Where a generation is steered to already (a reload), the address is
    // the same: the service holds it.
    auto done = setPublic(*maps, publicMatch(*publicAddr));
    closeSteering(*maps);
    return done ? 0 : fail(done.error());
}

int detach(const std::string& pins, std::uint32_t generation) {
    if (::access(pins.c_str(), F_OK) != 0) return 0;  // nothing steered any more
    auto lock = SteerLock::take(pins);
    if (!lock) return fail(lock.error());
    if (!steeringLoaded(pins)) return 0;
    auto maps = openSteering(*lock, pins);
    if (!maps) return fail(maps.error());
    auto done = reopenListenersOf(*maps, generation);
    closeSteering(*maps);
    return done ? 0 : fail(done.error());
}

int remove(const std::string& pins, const std::string& runDir) {
    if (!runDir.empty()) removeEarlierTable(runDir);
    // Nothing pinned: also where no bpf file system is mounted, which
    // taking the lock would mount.
    if (::access(pins.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    auto lock = SteerLock::take(pins);
    if (!lock) return fail(lock.error());
    auto done = removeSteering(*lock, pins);
    return done ? 0 : fail(done.error());
}

int usage() {
    std::fputs("usage: quelvane-steer [--pins DIR] load RUNDIR [PUBLIC] | attach RUNDIR N PID | detach N | "
               "remove [RUNDIR]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string pins = kSteerPinDir;
    if (args.size() >= 2 && args[0] == "--pins") {
        pins = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    enum class Verb { Load, Attach, Detach, Remove } verb;
    std::uint32_t generation = 0;
    pid_t pid = 0;
    if (args.size() == 4 && args[0] == "attach" && parseWhole(args[2], generation) && parseWhole(args[3], pid) &&
        pid > 0)
        verb = Verb::Attach;
    else if (args.size() == 2 && args[0] == "detach" && parseWhole(args[1], generation))
        verb = Verb::Detach;
    else if ((args.size() == 1 || args.size() == 2) && args[0] == "remove")
        verb = Verb::Remove;
    else if ((args.size() == 2 || args.size() == 3) && args[0] == "load")
        verb = Verb::Load;
    else
        return usage();

    // The service's own pins belong to the host's bpf file system; a folder
    // given by hand (a test's, a benchmark's) is taken where the caller is.
    if (pins == kSteerPinDir)
        if (auto r = enterHostMounts(); !r) return fail(r.error());
    // A load is short and never cut half-way: a stop of the service while
    // it runs (SIGTERM to the reload) waits for it, so that the reload ends
    // cleanly and the stop leaves the service inactive, not failed.
    if (verb == Verb::Load) ::signal(SIGTERM, SIG_IGN);
    switch (verb) {
    case Verb::Load:
        return load(pins, std::string(args[1]), args.size() == 3 ? std::string(args[2]) : std::string());
    case Verb::Attach:
        return attach(pins, std::string(args[1]), generation, pid);
    case Verb::Detach:
        return detach(pins, generation);
    case Verb::Remove:
        return remove(pins, args.size() == 2 ? std::string(args[1]) : std::string());
    }
    return usage();
}
