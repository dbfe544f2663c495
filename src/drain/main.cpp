// quelvane-drain: waits until a quelvane process relays no connection any
// more, so that whoever stops it (a Kubernetes preStop hook, a reload on a
// systemd host) lets its players leave first instead of cutting them off.
//
//   quelvane-drain [--timeout SECONDS] [--min-wait SECONDS] [--interval MS] [PID...]
//   quelvane-drain --cgroup CGROUP --public-file FILE [--timeout SECONDS] [--min-wait SECONDS] [--interval MS]
//
// The first form reads /proc: without a PID it watches every process named
// "quelvane" that it can see (in a container, the one there is). It sees
// the processes' sockets, not the handshakes still in progress to their
// listeners, which are no process's yet.
//
// The second form is the systemd host's, where each generation is a unit of
// its own and the steering sends the public address's new connections to
// the newest one: it asks the kernel for the sockets of the generation's
// control group CGROUP (a cgroup v2 path such as
// /system.slice/quelvane@3.service, or a bare name such as
// quelvane@3.service for a group beside the waiter's own), and for the
// handshakes in progress to the public address that FILE ("-" for standard
// input) holds ("HOST:PORT", an IP literal, "[::]:25565" for every local
// address) when it starts, which may still complete on the generation's listener: each until
// it completes or goes, and no longer than the kernel's SYN-ACK retries
// (net.ipv4.tcp_synack_retries) keep a handshake whose client sends its SYN
// once (see generation.hpp). A group that does not exist holds nothing. The kernel picks out the group's
// sockets itself: no line of text is written and read for every connection
// of the network namespace, as /proc makes it.
//
// Exit status: 0 once nothing is held (a process that has ended holds
// nothing), 1 when the time-out passed first, 2 for a usage error or what
// it cannot read. A running process or group is taken to hold nothing once
// two readings an interval apart agree.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "drain/cgroup.hpp"
#include "drain/connections.hpp"
#include "drain/generation.hpp"
#include "drain/public_address.hpp"
#include "platform/numbers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<pid_t> Pids;
    std::string Cgroup;      // with PublicFile, instead of Pids
    std::string PublicFile;
    std::chrono::seconds Timeout{0};  // none
    std::chrono::seconds MinWait{0};
    std::chrono::milliseconds Interval{200};
};

void say(const std::string& line) { std::fputs(("quelvane-drain: " + line + "\n").c_str(), stderr); }

template <class T>
bool parse(std::string_view s, T& value) {
    return quelvane::parseWhole(s, value) && value >= 0;
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](auto& out) {
            long v = 0;
            if (i + 1 >= argc || !parse(std::string_view(argv[i + 1]), v)) return false;
            out = std::remove_reference_t<decltype(out)>(v);
            ++i;
            return true;
        };
        if (a == "--timeout") {
            if (!value(o.Timeout)) return false;
        } else if (a == "--min-wait") {
            if (!value(o.MinWait)) return false;
        } else if (a == "--interval") {
            if (!value(o.Interval) || o.Interval.count() == 0) return false;
        } else if (a == "--cgroup" || a == "--public-file") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
            (a == "--cgroup" ? o.Cgroup : o.PublicFile) = argv[++i];
        } else {
            pid_t pid = 0;
            if (!parse(a, pid) || pid == 0) return false;
            o.Pids.push_back(pid);
        }
    }
    // A generation is named by its group and its public address together,
    // and never beside processes.
    return o.Cgroup.empty() == o.PublicFile.empty() && (o.Cgroup.empty() || o.Pids.empty());
}

// What all watched processes hold, or an error text.
std::expected<quelvane::Reading, std::string> readAll(const std::vector<pid_t>& pids) {
    quelvane::Reading all;
    for (pid_t pid : pids) {
        auto one = quelvane::readConnections(pid);
        if (!one) return one;
        all.Open += one->Open;
        all.Running = all.Running || one->Running;
    }
    return all;
}

// The watch of the generation that the options name; fails with a text
// when its group's name, its public address or the kernel's list cannot be
// read.
std::expected<quelvane::GenerationWatch, std::string> watchGeneration(const Options& o) {
    auto publicAddr = quelvane::readPublicAddress(o.PublicFile);
    if (!publicAddr) return std::unexpected(publicAddr.error());
    auto directory = quelvane::findCgroup(o.Cgroup);
    if (!directory) return std::unexpected(directory.error());
    // The retries of this network namespace, the generation's too; a second
    // more for a kernel timer that fires late on a busy machine. Where they
    // cannot be read, each handshake is waited for while it lasts.
    std::optional<quelvane::GenerationWatch::Clock::duration> handshakeLife;
    if (auto retries = quelvane::readSynAckRetries())
        handshakeLife = quelvane::synAckLifetime(*retries) + std::chrono::seconds(1);
    return quelvane::GenerationWatch::start(*directory, *publicAddr, handshakeLife);
}

std::string plural(size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        std::fputs(
            "usage: quelvane-drain [--timeout SECONDS] [--min-wait SECONDS] [--interval MS] [PID...]\n"
            "       quelvane-drain --cgroup CGROUP --public-file FILE [--timeout SECONDS] [--min-wait SECONDS]"
            " [--interval MS]\n",
            stderr);
        return 2;
    }
    std::optional<quelvane::GenerationWatch> generation;
    if (!o.Cgroup.empty()) {
        auto watch = watchGeneration(o);
        if (!watch) {
            say(watch.error());
            return 2;
        }
        if (!watch->existed()) {  // the generation has stopped
            say("no quelvane process to wait for");
            return 0;
        }
        generation.emplace(std::move(*watch));
    } else {
        if (o.Pids.empty()) o.Pids = quelvane::processesNamed("quelvane");
        if (o.Pids.empty()) {
            say("no quelvane process to wait for");
            return 0;
        }
    }
    // A generation's reading counts players (one each, whatever sockets it
    // takes to relay them), and apart from them the handshakes begun before
    // the switch that may still become players; /proc's counts connections.
    const bool players = generation.has_value();
    constexpr const char* kHandshake = "handshake begun before the switch";
    constexpr const char* kHandshakes = "handshakes begun before the switch";
    auto count = [&](const quelvane::Reading& r) {
        if (!players) return fmt::format("{} connections", r.Open);
        const std::string handshakes = plural(r.Handshakes, kHandshake, kHandshakes);
        if (r.Handshakes > 0 && r.Players == 0) return handshakes;
        std::string text = plural(r.Players, "player", "players");
        if (r.Handshakes > 0) text += " and " + handshakes;
        return text;
    };
    size_t givenUp = 0;
    const auto start = Clock::now();
    quelvane::DrainCheck check;
    bool announced = false;
    for (;;) {
        auto reading = generation ? generation->read() : readAll(o.Pids);
        if (!reading) {
            say(reading.error());
            return 2;
        }
        const size_t open = reading->Open;
        if (generation && generation->givenUp() > givenUp) {
            givenUp = generation->givenUp();
            say(fmt::format("{} still in progress after the SYN-ACK retries: not waited for",
                            plural(givenUp, kHandshake, kHandshakes)));
        }
        const bool drained = check.drained(*reading);
        const auto waited = Clock::now() - start;
        if (drained && waited >= o.MinWait) {
            if (announced) say(players ? "no player left" : "no connection left");
            return 0;
        }
        // An empty reading still to be confirmed gets its next one, an
        // interval past the time-out at most.
        if (o.Timeout.count() > 0 && waited >= o.Timeout && (open > 0 || drained)) {
            say(fmt::format("{} still {} after {} s", count(*reading), players ? "there" : "open",
                            o.Timeout.count()));
            return 1;
        }
        if (!announced && open > 0) {
            // Where only the backends' sides of players who left are still
            // closing, there is no player to name.
            if (!players)
                say(fmt::format("waiting for {} to end", count(*reading)));
            else if (reading->Players > 0 && reading->Handshakes > 0)
                say(fmt::format("waiting for {} to leave and for {} to end",
                                plural(reading->Players, "player", "players"),
                                plural(reading->Handshakes, kHandshake, kHandshakes)));
            else if (reading->Players > 0)
                say(fmt::format("waiting for {} to leave", count(*reading)));
            else if (reading->Handshakes > 0)
                say(fmt::format("waiting for {} to end", count(*reading)));
            else
                say(fmt::format("waiting for {} sockets of players who left to close", open));
            announced = true;
        }
        std::this_thread::sleep_for(o.Interval);
    }
}
