// quelvane-drain: waits until a quelvane process relays no connection any
// more, so that whoever stops it (a Kubernetes preStop hook, a reload on a
// systemd host) lets its players leave first instead of cutting them off.
//
//   quelvane-drain [--timeout SECONDS] [--min-wait SECONDS] [--interval MS] [PID...]
//
// Without a PID it watches every process named "quelvane" that it can see
// (in a container, the one there is). Exit status: 0 once none of them holds
// a connection (a process that has ended holds none), 1 when the time-out
// passed first, 2 for a usage error or a /proc it cannot read. A running
// process is taken to hold none once two readings an interval apart agree.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "drain/connections.hpp"
#include "platform/numbers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<pid_t> Pids;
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
        } else {
            pid_t pid = 0;
            if (!parse(a, pid) || pid == 0) return false;
            o.Pids.push_back(pid);
        }
    }
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        std::fputs("usage: quelvane-drain [--timeout SECONDS] [--min-wait SECONDS] [--interval MS] [PID...]\n",
                   stderr);
        return 2;
    }
    if (o.Pids.empty()) o.Pids = quelvane::processesNamed("quelvane");
    if (o.Pids.empty()) {
        say("no quelvane process to wait for");
        return 0;
    }
    const auto start = Clock::now();
    quelvane::DrainCheck check;
    bool announced = false;
    for (;;) {
        auto reading = readAll(o.Pids);
        if (!reading) {
            say(reading.error());
            return 2;
        }
        const size_t open = reading->Open;
        const bool drained = check.drained(*reading);
        const auto waited = Clock::now() - start;
        if (drained && waited >= o.MinWait) {
            if (announced) say("no connection left");
            return 0;
        }
        // An empty reading still to be confirmed gets its next one, an
        // interval past the time-out at most.
        if (o.Timeout.count() > 0 && waited >= o.Timeout && (open > 0 || drained)) {
            say(fmt::format("{} connections still open after {} s", open, o.Timeout.count()));
            return 1;
        }
        if (!announced && open > 0) {
            say(fmt::format("waiting for {} connections to end", open));
            announced = true;
        }
        std::this_thread::sleep_for(o.Interval);
    }
}
