// quelvane-steer: points the systemd host's public address at one
// generation's listening socket, with a socket-lookup program that the
// kernel runs for every new connection. Run as root by quelvane@.service
// around each generation's process, and by quelvane.service's stop:
//
//   quelvane-steer [--pins DIR] attach RUNDIR N PID
//       waits (10 s at most) until process PID listens, refuses connections
//       made straight to its port, and, when RUNDIR/current names generation
//       N, sends new connections to the public address of RUNDIR/N.public to
//       its socket: one map update, the switch. The program is loaded and
//       attached to this network namespace on first use.
//   quelvane-steer [--pins DIR] detach N
//       lifts the refusal of generation N's ports (its process has ended).
//   quelvane-steer [--pins DIR] remove
//       detaches the program: the kernel looks up listeners by itself again.
//       The nftables table of earlier versions' rule goes too.
//
// The program and its maps are pinned in DIR, so that they outlive this
// helper. By default that is /sys/fs/bpf/quelvane in the host's own mount
// namespace (the helper moves there, and mounts the bpf file system if the
// host has none); a DIR given must be on a bpf file system already, in the
// caller's mount namespace. Exit status 1 on any failure, 2 for a usage
// error.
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
#include "steer/steering.hpp"

namespace {

using namespace quelvane;

constexpr auto kListenWait = std::chrono::seconds(10);
constexpr auto kListenPoll = std::chrono::milliseconds(20);

int fail(const std::string& line) {
    std::fprintf(stderr, "quelvane-steer: %s\n", line.c_str());
    return 1;
}

std::optional<std::string> readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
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

int attach(const std::string& pins, const std::string& runDir, std::uint32_t generation, pid_t pid) {
    const std::string publicFile = fmt::format("{}/{}.public", runDir, generation);
    const auto publicText = readLine(publicFile);
    if (!publicText) return fail("read " + publicFile + ": no address");
    const auto publicAddr = parsePublic(*publicText);
    if (!publicAddr) return fail(fmt::format("{}: not an address: {}", publicFile, *publicText));

    const std::string object = objectPath();
    auto maps = openSteering(pins, &object);
    if (!maps) return fail(maps.error());

    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    std::optional<TakenListener> listener;
    for (;;) {
        auto taken = takeListener(pid);
        if (!taken) {
            closeSteering(*maps);
            return fail(fmt::format("generation {}: {}", generation, taken.error()));
        }
        if (*taken) {
            listener = **taken;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            closeSteering(*maps);
            return fail(fmt::format("generation {} (process {}) did not listen within 10 s", generation, pid));
        }
        std::this_thread::sleep_for(kListenPoll);
    }

    std::expected<void, std::string> done = closePort(*maps, listener->Bound.port(), generation);
    bool switched = false;
    if (done && readLine(runDir + "/current") == std::to_string(generation)) {
        // The socket first: with a changed public address the new generation
        // may already take the old one for a moment, never a stale process.
        done = steerTo(*maps, listener->Fd);
        if (done) done = setPublic(*maps, publicMatch(*publicAddr));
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

int detach(const std::string& pins, std::uint32_t generation) {
    if (::access((pins + "/" STEER_MAP_PRIVATE).c_str(), F_OK) != 0) return 0;  // nothing steered any more
    auto maps = openSteering(pins, nullptr);
    if (!maps) return fail(maps.error());
    auto done = reopenPortsOf(*maps, generation);
    closeSteering(*maps);
    return done ? 0 : fail(done.error());
}

int usage() {
    std::fputs("usage: quelvane-steer [--pins DIR] attach RUNDIR N PID | detach N | remove\n", stderr);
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
    enum class Verb { Attach, Detach, Remove } verb;
    std::uint32_t generation = 0;
    pid_t pid = 0;
    if (args.size() == 4 && args[0] == "attach" && parseWhole(args[2], generation) && parseWhole(args[3], pid) &&
        pid > 0)
        verb = Verb::Attach;
    else if (args.size() == 2 && args[0] == "detach" && parseWhole(args[1], generation))
        verb = Verb::Detach;
    else if (args.size() == 1 && args[0] == "remove")
        verb = Verb::Remove;
    else
        return usage();

    // The service's own pins belong to the host's bpf file system; a folder
    // given by hand (a test's, a benchmark's) is taken where the caller is.
    if (pins == kSteerPinDir)
        if (auto r = enterHostMounts(); !r) return fail(r.error());
    switch (verb) {
    case Verb::Attach:
        return attach(pins, std::string(args[1]), generation, pid);
    case Verb::Detach:
        return detach(pins, generation);
    case Verb::Remove:
        break;
    }
    removeEarlierRule();
    auto done = removeSteering(pins);
    return done ? 0 : fail(done.error());
}
