// quelvane-steer: points the systemd host's public address at one
// generation's listening socket, with a socket-lookup program that the
// kernel runs for every new connection. Run as root by quelvane.service and
// around each generation's process by quelvane@.service:
//
//   quelvane-steer [--pins DIR] load RUNDIR
//       loads the program and attaches it to this network namespace, unless
//       it is there already, and takes the public address that the service
//       holds (RUNDIR/public): connections to it are refused until a
//       generation is steered to. Only the service's start does this: the
//       verbs below fail where nothing is loaded, so that a generation's
//       start that outlives the service's stop cannot bring the steering
//       back.
//   quelvane-steer [--pins DIR] attach RUNDIR N PID
//       checks that process PID is generation N's (its unit is
//       quelvane@N.service), waits (10 s at most) until it listens on the
//       address of RUNDIR/N.public (any port), and refuses connections made
//       straight to its port. When RUNDIR/current names generation N and no
//       newer generation has been steered to (RUNDIR/steered), it sends new
//       connections to the public address to that socket: one map update,
//       the switch.
//   quelvane-steer [--pins DIR] detach N
//       lifts the refusal of generation N's ports (its process has ended).
//   quelvane-steer [--pins DIR] remove
//       detaches the program: the kernel looks up listeners by itself again.
//       The nftables table of earlier versions' rule goes too.
//
// Every change is made under one lock (see SteerLock), so that what a
// helper reads (RUNDIR/current, the maps) is still so when it writes. The
// program and its maps are pinned in DIR, so that they outlive this helper.
// By default that is /sys/fs/bpf/quelvane in the host's own mount namespace
// (the helper moves there, and mounts the bpf file system if the host has
// none); a DIR given must be on a bpf file system already, in the caller's
// mount namespace. Exit status 1 on any failure, 2 for a usage error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/endpoint.hpp"
#include "platform/hostport.hpp"
#include "platform/numbers.hpp"
#include "steer/listener_of.hpp"
#include "steer/public_address.hpp"
#include "steer/unit_of.hpp"
#include "platform/state_file.hpp"
#include "steer/steering.hpp"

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

// "HOST:PORT" with an IP literal, as quelvane-generation writes it.
std::optional<Endpoint> parsePublic(const std::string& text) {
    const SplitResult split = splitHostPort(text);
    const int port = split.Ok ? parsePort(split.Value.Port) : -1;
    if (port < 0) return std::nullopt;
    return Endpoint::fromLiteral(split.Value.Host, static_cast<uint16_t>(port));
}

// The newest generation that the public address has been sent to, as
// RUNDIR/steered keeps it; 0 for none yet.
std::uint32_t steeredGeneration(const std::string& runDir) {
    std::uint32_t n = 0;
    const auto text = readStateLine(runDir + "/steered");
    return text && parseWhole(std::string_view(*text), n) ? n : 0;
}

int attach(const std::string& pins, const std::string& runDir, std::uint32_t generation, pid_t pid) {
    const std::string publicFile = fmt::format("{}/{}.public", runDir, generation);
    const auto publicText = readStateLine(publicFile);
    if (!publicText) return fail("read " + publicFile + ": no address");
    const auto publicAddr = parsePublic(*publicText);
    if (!publicAddr) return fail(fmt::format("{}: not an address: {}", publicFile, *publicText));

    // Only the generation's own process: a socket taken from any other
    // would hand it the players.
    const std::string unit = fmt::format("quelvane@{}.service", generation);
    const auto owner = unitOf(pid);
    if (!owner) return fail(fmt::format("generation {}: {}", generation, owner.error()));
    if (*owner != unit)
        return fail(fmt::format("process {} is not generation {}'s: it runs in {}, not {}", pid, generation,
                                owner->empty() ? std::string("no control group") : *owner, unit));

    // Waited for without the lock: the other helpers go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    std::optional<TakenListener> listener;
    for (;;) {
        auto taken = takeListener(pid, *publicAddr);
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
    std::expected<void, std::string> done = closePort(*maps, listener->Bound.port(), generation);
    bool switched = false;
    // Read under the lock, with the switch: a reload that names a newer
    // generation meanwhile, or has steered to one, is never undone.
    if (done && readStateLine(runDir + "/current") == std::to_string(generation) &&
        generation >= steeredGeneration(runDir)) {
        // The socket first: with a changed public address the new generation
        // may already take the old one for a moment, never a stale process.
        done = steerTo(*maps, listener->Fd);
        if (done) done = setPublic(*maps, publicMatch(*publicAddr));
        if (done) done = writeStateFile(runDir + "/steered", std::to_string(generation) + "\n");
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
// rewrite the public port before the socket lookup saw it, so removing the
// steering removes that table too, where nft is there to do it (deleting a
// table that is not there is no error: it is made empty first).
void removeEarlierRule() {
    constexpr const char* kNft = "/usr/sbin/nft";
    if (::access(kNft, X_OK) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    char arg0[] = "nft", arg1[] = "add table inet quelvane; delete table inet quelvane";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    pid_t child = -1;
    const bool started = ::posix_spawn(&child, kNft, &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started) ::waitpid(child, &status, 0);
}

int load(const std::string& pins, const std::string& runDir) {
    const std::string publicFile = runDir + "/public";
    const auto publicText = readStateLine(publicFile);
    if (!publicText) return fail("read " + publicFile + ": no address (the service's main process writes it)");
    const auto publicAddr = parsePublic(*publicText);
    if (!publicAddr) return fail(fmt::format("{}: not an address: {}", publicFile, *publicText));
    auto lock = SteerLock::take(pins);
    if (!lock) return fail(lock.error());
    auto done = loadSteering(*lock, pins, objectPath());
    if (!done) return fail(done.error());
    auto maps = openSteering(*lock, pins);
    if (!maps) return fail(maps.error());
    // Where a generation is steered to already (a reload), the address is
    // the same: the service holds it.
    done = setPublic(*maps, publicMatch(*publicAddr));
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
    auto done = reopenPortsOf(*maps, generation);
    closeSteering(*maps);
    return done ? 0 : fail(done.error());
}

int remove(const std::string& pins) {
    removeEarlierRule();
    // Nothing pinned: also where no bpf file system is mounted, which
    // taking the lock would mount.
    if (::access(pins.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    auto lock = SteerLock::take(pins);
    if (!lock) return fail(lock.error());
    auto done = removeSteering(*lock, pins);
    return done ? 0 : fail(done.error());
}

int usage() {
    std::fputs("usage: quelvane-steer [--pins DIR] load RUNDIR | attach RUNDIR N PID | detach N | remove\n", stderr);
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
    else if (args.size() == 1 && args[0] == "remove")
        verb = Verb::Remove;
    else if (args.size() == 2 && args[0] == "load")
        verb = Verb::Load;
    else
        return usage();

    // The service's own pins belong to the host's bpf file system; a folder
    // given by hand (a test's, a benchmark's) is taken where the caller is.
    if (pins == kSteerPinDir)
        if (auto r = enterHostMounts(); !r) return fail(r.error());
    switch (verb) {
    case Verb::Load:
        return load(pins, std::string(args[1]));
    case Verb::Attach:
        return attach(pins, std::string(args[1]), generation, pid);
    case Verb::Detach:
        return detach(pins, generation);
    case Verb::Remove:
        return remove(pins);
    }
    return usage();
}
