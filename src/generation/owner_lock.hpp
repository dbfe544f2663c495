#pragma once
// The one lock under which the day-two state (generation/state.hpp) is read
// and changed: an exclusive flock on RUNDIR/lock, held for as long as the
// object lives. Whoever holds it never waits for a program that takes it
// too (a unit's start or stop whose helpers run the generations program or
// the steering's attach): see owner.hpp.
#include <expected>
#include <string>

namespace quelvane {

class OwnerLock {
public:
    // Waits for the lock. Fails where RUNDIR does not exist (the service
    // has stopped, and systemd removed it) or the file cannot be opened.
    static std::expected<OwnerLock, std::string> take(const std::string& runDir);
    OwnerLock(OwnerLock&& o) noexcept;
    OwnerLock& operator=(OwnerLock&&) = delete;
    ~OwnerLock();

private:
    explicit OwnerLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quelvane
