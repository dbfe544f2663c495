#pragma once
// The owner of the systemd host's day-two state: what each of the units'
// calls does (start, reload, stop, and what follows when a generation has
// retired or cannot run). owner.cpp is the one file to read for it.
//
// The rules that every verb keeps:
//   - The state (generation/state.hpp) is read, decided on and written under
//     the owner's lock, in one step, never across two.
//   - The lock is never held while waiting for a unit's start or stop whose
//     own helpers take it (quelvane@N.service's start runs the steering's
//     attach, which records the switch under it): those waits come between
//     two locked steps, and the second step looks at the state again.
//   - A stop wins: it marks the state stopped under the lock before it stops
//     anything, and no later step starts, steers or restarts anything once
//     it sees the mark.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "generation/systemctl.hpp"

namespace quelvane {

struct OwnerPlaces {
    std::string RunDir = "/run/quelvane";         // the state, the lock, each generation's files
    std::string Held = "/run/quelvane-port/public";  // the public address as quelvane-port.service holds it
    std::string Config = "/etc/quelvane/config.json";
    std::string Here = "/usr/lib/quelvane";  // the helpers beside this program
};

// How the wait of a generation's last players ended, as systemd gives it to
// the waiter's ExecStopPost.
struct WaitOutcome {
    std::string Result;   // SERVICE_RESULT
    std::string Status;   // EXIT_STATUS
    std::string Timeout;  // QUELVANE_DRAIN_TIMEOUT
};

class Owner {
public:
    Owner(OwnerPlaces places, Runner& runner) : at_(std::move(places)), run_(runner) {}

    // Each returns the program's exit status.
    int hold();
    int start();
    int reload();
    int stop();
    int retired(std::uint32_t n, const WaitOutcome& outcome);
    int failed(std::uint32_t n);
    // The package's side of an upgrade or a downgrade: before another build
    // is unpacked, the state is handed over in the files that the build
    // before this one reads too; once this build is unpacked, it adopts it.
    int handOver();
    int adopt();

private:
    // A generation's or a waiter's unit as systemd lists it.
    struct Unit {
        bool Waiter = false;  // quelvane-drain@N.service, else quelvane@N.service
        std::uint32_t N = 0;
        std::string Active;  // its ActiveState
    };
    std::vector<Unit> lookAtUnits();
    int startNext(bool reloading);
    void abandon(std::uint32_t n);
    void retireAllBut(std::uint32_t n, const std::vector<Unit>& units);
    bool serviceRunsWithoutJob();
    void forget(std::uint32_t n);

    OwnerPlaces at_;
    Runner& run_;
};

}  // namespace quelvane
