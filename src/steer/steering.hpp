#pragma once
// The socket-lookup program and its maps, pinned in a folder of the bpf file
// system so that they outlive the helper that loads them: attached to the
// network namespace once, then only its maps change.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/endpoint.hpp"
#include "steer/program.hpp"
#include "steer/steer_maps.h"

namespace quelvane {

inline constexpr const char* kSteerPinDir = "/sys/fs/bpf/quelvane";

// Moves this (single-threaded) process into the mount namespace of process
// 1, where it is not there already: systemd may start a unit's helpers in a
// namespace of the unit's own, and a bpf file system mounted there, with
// everything pinned in it, would end with the helper.
std::expected<void, std::string> enterHostMounts();

// The steering's one lock: every change to what is pinned in `pinDir` or
// to its maps (load, attach, switch, detach, remove) is made by one helper
// at a time, holding an exclusive flock on the bpf file system's folder
// that holds `pinDir` (which, unlike `pinDir`, is never removed, so every
// helper locks the same file). For the service's own folder a host without
// a bpf file system gets one mounted first. Released when the object goes.
class SteerLock {
public:
    static std::expected<SteerLock, std::string> take(const std::string& pinDir);
    SteerLock(SteerLock&& o) noexcept;
    SteerLock& operator=(SteerLock&&) = delete;
    ~SteerLock();

private:
    explicit SteerLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// loadProgram, under the lock.
std::expected<ProgramLoad, std::string> loadSteering(const SteerLock& held, const std::string& pinDir,
                                                     const std::string& object, const EarlierPlace& earlierPlace,
                                                     bool unchanged);

// Whether a program is pinned in `pinDir`.
bool steeringLoaded(const std::string& pinDir);

// Descriptors of the pinned maps; closed by closeSteering.
struct SteerMaps {
    int Socket = -1;
    int Public = -1;
    int Closed = -1;
};

// The maps of the program pinned in `pinDir`; an error when nothing is
// pinned (the steering was never loaded, or removed since: nothing loads it
// again but loadSteering). Under the lock.
std::expected<SteerMaps, std::string> openSteering(const SteerLock& held, const std::string& pinDir);
void closeSteering(SteerMaps& maps);

// New connections to the public address go to the listening socket `fd`
// from now on: one map update, the switch.
std::expected<void, std::string> steerTo(const SteerMaps& maps, int fd);
std::expected<void, std::string> setPublic(const SteerMaps& maps, const steer_public& pub);

// Whether the socket that new connections go to is still open: the kernel
// takes a listener out of the map when it closes (its process has ended).
bool steeredSocketOpen(const SteerMaps& maps);

// Connections made straight to the listener of generation `generation`
// bound at `bound` are refused (that address and port alone: another
// program's socket on the same port at another address is left alone);
// reopenListenersOf lifts that for every listener of the generation. At
// most STEER_CLOSED_MAX listeners at once: past that, an error that says so.
std::expected<void, std::string> closeListener(const SteerMaps& maps, const Endpoint& bound,
                                              std::uint32_t generation);
std::expected<void, std::string> reopenListenersOf(const SteerMaps& maps, std::uint32_t generation);

// Detaches the program and forgets its maps: every pin in `pinDir` removed.
// Nothing pinned is not an error.
std::expected<void, std::string> removeSteering(const SteerLock& held, const std::string& pinDir);

}  // namespace quelvane
