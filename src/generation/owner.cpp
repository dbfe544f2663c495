// What the units' calls do to the systemd host's service. Generation N is
// quelvane@N.service, started on RUNDIR/N.json (the routes of the
// configuration file, listening on a port of the kernel's choosing). Its
// unit's own start steers the public address to it (quelvane-steer attach)
// once the state names it current: starting the unit is the switch.
// Connections already made stay where they are.
//
// The state, and the lock under which it changes, are described in
// owner.hpp; each verb below is a few locked steps with the waits for
// systemd between them.
#include "generation/owner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "generation/owner_lock.hpp"
#include "generation/state.hpp"
#include "platform/numbers.hpp"

namespace quelvane {

namespace {

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
// A failure of this program's own (a file it cannot write), not a step of
// the service's.
void complain(const std::string& why) { std::fprintf(stderr, "generations: %s\n", why.c_str()); }

std::string unitOf(std::uint32_t n) { return fmt::format("quelvane@{}.service", n); }
std::string waiterOf(std::uint32_t n) { return fmt::format("quelvane-drain@{}.service", n); }

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
              : std::string("\0absent:" + path, 8 + path.size());  // never equal to a file's bytes
}

// The state under the lock, for one step; none (said why) where it cannot be
// had, and no step is taken then.
struct Locked {
    OwnerLock Lock;
    DayTwoState State;
};
std::optional<Locked> lockState(const std::string& runDir) {
    auto lock = OwnerLock::take(runDir);
    if (!lock) {
        complain(lock.error());
        return std::nullopt;
    }
    auto state = loadState(runDir);
    if (!state) {
        complain(state.error());
        return std::nullopt;
    }
    return Locked{std::move(*lock), *state};
}

bool store(const std::string& runDir, const DayTwoState& state) {
    auto r = storeState(runDir, state);
    if (!r) complain(r.error());
    return bool(r);
}

}  // namespace

// Waits until quelvane-port.service, started with the service but not
// ordered before it, holds the port or has failed; the steering's load then
// says which.
int Owner::hold() {
    run_.run({"systemctl", "start", "quelvane-port.service"}, Errors::Dropped);
    return 0;
}

// The first generation; new connections go to it once its unit has started.
int Owner::start() { return startNext(false); }

// The next generation, on the changed file; new players go to it, and every
// older one that is not draining yet drains. Refused, with nothing changed,
// where no generation runs, where the file has keys that quelvane would
// ignore (a misspelt "routes" gives a generation without routes; a restart
// applies such a file as it is, on purpose), or where the steering's
// program of this build is not in place.
int Owner::reload() {
    {
        auto now = lockState(at_.RunDir);
        if (!now) return 1;
        if (now->State.Current == 0 || now->State.Stopped) {
            say("no generation runs to be replaced: systemctl restart quelvane");
            return 1;
        }
    }
    // A file that does not load is left to the generation's own check, which
    // says why in quelvane's words.
    const Ran check = run_.run({at_.Here + "/../../bin/quelvane-check", "-q", at_.Config}, Errors::Dropped);
    if (check.Status == 1) {
        std::fputs(check.Out.c_str(), stderr);
        say("reload refused: the file has keys quelvane would ignore; fix them, or apply it as it is with "
            "systemctl restart quelvane");
        return 1;
    }
    // The steering's program, which the reload's first step loads where the
    // package brought a new one, and records once it is in place.
    if (wholeFile(at_.Here + "/steer.bpf.o") != wholeFile(at_.RunDir + "/steer.bpf.o")) {
        say("reload refused: the steering's program of this version could not be put in place (see the line "
            "above); nothing changed");
        return 1;
    }
    // A service that an earlier version started runs without it: from now on
    // the public port is held.
    if (::access(at_.Held.c_str(), F_OK) != 0 && !run_.run({"systemctl", "start", "quelvane-port.service"}).ok())
        return 1;
    return startNext(true);
}

// Start and reload alike: [lock: the next number, its files, current = it]
// → the unit's start (whose attach takes the lock) → [lock: the outcome].
int Owner::startNext(bool reloading) {
    const auto units = lookAtUnits();
    std::uint32_t n = 0, previous = 0;
    std::string publicAddr;
    {
        auto now = lockState(at_.RunDir);
        if (!now) return 1;
        DayTwoState& s = now->State;
        // A reload that a stop overtook leaves it stopped; a start is the
        // operator's, and ends the stop.
        if (reloading && s.Stopped) return 0;
        s.Stopped = false;
        // Past the last number given and every number that a unit still
        // has: systemctl start of a unit that runs already would do nothing.
        n = s.Last;
        for (const Unit& u : units) n = std::max(n, u.N);
        s.Last = ++n;
        const Ran made = run_.run({at_.Here + "/quelvane-generation", "--held", at_.Held, at_.Config, at_.RunDir,
                                   std::to_string(n)});
        if (!made.ok()) {
            forget(n);
            store(at_.RunDir, s);
            return 1;
        }
        publicAddr = made.Out.substr(0, made.Out.find('\n'));
        previous = s.Current;
        s.Current = n;
        if (!store(at_.RunDir, s)) {
            forget(n);
            return 1;
        }
    }
    const bool started = run_.run({"systemctl", "start", unitOf(n)}).ok();
    {
        auto now = lockState(at_.RunDir);
        if (!now) return 1;
        DayTwoState& s = now->State;
        // The stop that came meanwhile stops every generation, this one too.
        if (s.Stopped) return 0;
        if (!started) {
            if (s.Current == n) {
                s.Current = previous;
                store(at_.RunDir, s);
            }
        } else {
            say(fmt::format("generation {} (quelvane@{}.service) takes new connections to {}", n, n, publicAddr));
            if (reloading) retireAllBut(n, units);
            return 0;
        }
    }
    // Outside the lock: its stop may ask for a fallback, which takes it.
    abandon(n);
    return 1;
}

// Nothing of the service goes on: no generation is current any more, so a
// fallback or a retirement in flight finds nothing to take over, and the
// mark keeps a reload in flight from going on; then every unit stops.
int Owner::stop() {
    if (auto now = lockState(at_.RunDir)) {
        now->State.Stopped = true;
        now->State.Current = 0;
        store(at_.RunDir, now->State);
    }
    const Ran stopped = run_.run({"systemctl", "stop", "quelvane-drain@*.service", "quelvane@*.service"});
    run_.run({"systemctl", "reset-failed", "quelvane-drain@*.service", "quelvane@*.service"}, Errors::Dropped);
    run_.run({"systemctl", "stop", "quelvane.slice"}, Errors::Dropped);
    // A stop returns once the public port is free: the stop of its holder's
    // unit (which stops with this one, at the same time) is waited for, and
    // with it systemd letting go of the socket. Nothing is asked of it where
    // it is not stopping: within a restart it keeps the port, and after a
    // failed start it stays for the next try.
    const Ran jobs = run_.run({"systemctl", "list-jobs", "--no-legend", "--plain", "quelvane-port.service"},
                              Errors::Dropped);
    std::istringstream lines(jobs.Out);
    for (std::string id, unit, type, rest; lines >> id >> unit >> type && std::getline(lines, rest);)
        if (type == "stop") {
            run_.run({"systemctl", "stop", "quelvane-port.service"});
            break;
        }
    return stopped.ok() ? 0 : 1;
}

// Generation N's wait for its players has ended: it stops. Decided and done
// under the lock, so that no fallback makes it current again meanwhile (a
// generation that took over new players again after a newer one failed
// stays: its wait was cut short on purpose). Its stop takes no lock.
int Owner::retired(std::uint32_t n, const WaitOutcome& outcome) {
    auto now = lockState(at_.RunDir);
    // Without the state (the service stopped, its folder gone) N is not
    // current: it stops all the same.
    if (now && now->State.Current == n) {
        say(fmt::format("generation {} takes new players again: it keeps running", n));
        return 0;
    }
    const std::string result = outcome.Result.empty() ? "stopped" : outcome.Result;
    if (outcome.Result == "success") {
    } else if (outcome.Result == "exit-code" && outcome.Status == "1") {
        say(fmt::format("generation {} still had players after {} s: they are dropped", n,
                        outcome.Timeout.empty() ? std::string("its time-out") : outcome.Timeout));
    } else if (outcome.Result == "exit-code") {
        say(fmt::format("generation {}: its connections cannot be counted (status {}), stopping it", n,
                        outcome.Status));
    } else {
        say(fmt::format("generation {}: the wait for its players ended ({}), stopping it", n, result));
    }
    if (!run_.run({"systemctl", "stop", unitOf(n)}).ok()) return 1;
    run_.run({"systemctl", "reset-failed", unitOf(n)}, Errors::Dropped);
    forget(n);
    say(fmt::format("generation {} stopped", n));
    return 0;
}

// Generation N cannot run (its unit has failed for good). Where it took new
// players, the newest older generation that runs takes them again, or, with
// none, the service restarts (and fails where it cannot start). An
// operator's stop or restart wins: systemd's own view (a job of the
// service's in flight) and the state's mark both say so.
int Owner::failed(std::uint32_t n) {
    const auto nothingToTakeOver = [&] {
        say(fmt::format("generation {} stopped with the service: nothing to take over", n));
        return 0;
    };
    if (!serviceRunsWithoutJob()) return nothingToTakeOver();
    std::uint32_t older = 0;
    std::string pid;
    {
        auto now = lockState(at_.RunDir);
        if (!now || now->State.Stopped) return nothingToTakeOver();
        if (now->State.Current != n) return 0;
        // The newest older generation whose process runs (it may be draining).
        for (const Unit& u : lookAtUnits())
            if (!u.Waiter && u.Active == "active" && u.N < n) older = std::max(older, u.N);
        if (older != 0) {
            const Ran shown = run_.run({"systemctl", "show", "-p", "MainPID", "--value", unitOf(older)});
            pid = shown.Out.substr(0, shown.Out.find('\n'));
            if (shown.ok() && !pid.empty() && pid != "0") {
                now->State.Current = older;
                if (!store(at_.RunDir, now->State)) older = 0;
            } else {
                older = 0;
            }
        }
    }
    // The attach takes the lock, and steers only while `older` is current.
    if (older != 0 && run_.run({at_.Here + "/quelvane-steer", "attach", at_.RunDir, std::to_string(older), pid}).ok()) {
        run_.run({"systemctl", "stop", "--no-block", waiterOf(older)});
        say(fmt::format("generation {} cannot run: new players go to generation {} again, on its configuration (fix "
                        "the file, then reload)",
                        n, older));
        return 0;
    }
    {
        // Refused, not queued, where a stop or restart came meanwhile: a
        // restart never replaces the operator's stop.
        auto now = lockState(at_.RunDir);
        if (!now || now->State.Stopped || !serviceRunsWithoutJob() ||
            !run_.run({"systemctl", "restart", "--no-block", "--job-mode=fail", "quelvane.service"}, Errors::Dropped)
                 .ok())
            return nothingToTakeOver();
    }
    say(fmt::format("generation {} cannot run, and no other generation can take new players: the service restarts",
                    n));
    return 0;
}

int Owner::handOver() {
    if (::access((at_.RunDir + "/state.json").c_str(), F_OK) != 0) return 0;  // nothing started
    auto now = lockState(at_.RunDir);
    if (!now) return 1;
    now->State.HandedOver = true;
    return store(at_.RunDir, now->State) ? 0 : 1;
}

int Owner::adopt() {
    // Only a service that runs has a state to adopt (the earlier build's
    // files, or this build's handed over).
    if (::access((at_.RunDir + "/state.json").c_str(), F_OK) != 0 &&
        ::access((at_.RunDir + "/last").c_str(), F_OK) != 0)
        return 0;
    auto now = lockState(at_.RunDir);
    if (!now) return 1;
    now->State.HandedOver = false;
    return store(at_.RunDir, now->State) ? 0 : 1;
}

// The generations' and waiters' units, as systemd lists them: read once per
// start or reload, since each systemctl call costs tens of milliseconds.
std::vector<Owner::Unit> Owner::lookAtUnits() {
    const Ran listed = run_.run({"systemctl", "list-units", "--all", "--plain", "--no-legend", "quelvane@*.service",
                                 "quelvane-drain@*.service"});
    std::vector<Unit> units;
    std::istringstream lines(listed.Out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, load, active;
        if (!(fields >> name >> load >> active)) continue;
        Unit u;
        std::string_view rest(name);
        if (rest.starts_with("quelvane@")) {
            rest.remove_prefix(9);
        } else if (rest.starts_with("quelvane-drain@")) {
            rest.remove_prefix(15);
            u.Waiter = true;
        } else {
            continue;
        }
        if (!rest.ends_with(".service")) continue;
        rest.remove_suffix(8);
        if (!parseWhole(rest, u.N)) continue;
        u.Active = active;
        units.push_back(std::move(u));
    }
    return units;
}

// Every generation but N that runs, or waits to be restarted, and is not
// draining yet drains now: also those that a reload cut short left behind.
// The units as they were before N started, and one start for all, however
// many generations drain: the cost of a reload does not grow with them.
void Owner::retireAllBut(std::uint32_t n, const std::vector<Unit>& units) {
    std::vector<std::uint32_t> retiring;
    for (const Unit& u : units) {
        if (u.Waiter || u.N == n || u.Active == "inactive") continue;
        const bool draining = std::any_of(units.begin(), units.end(), [&](const Unit& w) {
            return w.Waiter && w.N == u.N && (w.Active == "active" || w.Active == "activating");
        });
        if (!draining) retiring.push_back(u.N);
    }
    if (retiring.empty()) return;
    std::sort(retiring.begin(), retiring.end());
    std::vector<std::string> args{"systemctl", "start", "--no-block"};
    for (const auto m : retiring) args.push_back(waiterOf(m));
    run_.run(args);
    for (const auto m : retiring)
        say(fmt::format("generation {} keeps its players until they leave (quelvane-drain@{}.service)", m, m));
}

// Stops generation N, which did not come up, and shows why.
void Owner::abandon(std::uint32_t n) {
    const Ran why = run_.run({"journalctl", "-q", "-u", unitOf(n), "-o", "cat", "-n", "5", "--no-pager"});
    std::fputs(why.Out.c_str(), stderr);
    run_.run({"systemctl", "stop", unitOf(n)});
    run_.run({"systemctl", "reset-failed", unitOf(n)}, Errors::Dropped);
    forget(n);
}

// Whether quelvane.service is active with no job of its own queued or
// running: a stop, restart or reload in flight means the operator (or the
// service's own step) decides, not a helper that ran meanwhile.
bool Owner::serviceRunsWithoutJob() {
    const Ran state = run_.run({"systemctl", "show", "-p", "ActiveState", "--value", "quelvane.service"});
    if (state.Out != "active\n" && state.Out != "active") return false;
    const Ran jobs = run_.run({"systemctl", "list-jobs", "--no-legend", "--plain", "quelvane.service"}, Errors::Dropped);
    return jobs.Out.find_first_not_of(" \n") == std::string::npos;
}

// Generation N's files, once nothing will start it again.
void Owner::forget(std::uint32_t n) {
    ::unlink(fmt::format("{}/{}.json", at_.RunDir, n).c_str());
    ::unlink(fmt::format("{}/{}.public", at_.RunDir, n).c_str());
}

}  // namespace quelvane
