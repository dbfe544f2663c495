#pragma once
// The socket-lookup program and its maps, pinned in a folder of the bpf file
// system so that they outlive the helper that loads them: attached to the
// network namespace once, then only its maps change.
#include <cstdint>
#include <expected>
#include <string>

#include "steer/steer_maps.h"

namespace quelvane {

inline constexpr const char* kSteerPinDir = "/sys/fs/bpf/quelvane";

// Moves this (single-threaded) process into the mount namespace of process
// 1, where it is not there already: systemd may start a unit's helpers in a
// namespace of the unit's own, and a bpf file system mounted there, with
// everything pinned in it, would end with the helper.
std::expected<void, std::string> enterHostMounts();

// Descriptors of the pinned maps; closed by closeSteering.
struct SteerMaps {
    int Socket = -1;
    int Public = -1;
    int Private = -1;
};

// The maps of the program pinned in `pinDir`. With `object` (the compiled
// program's file), a program that is not pinned yet is loaded, attached to
// this process's network namespace and pinned, together with its maps (the
// bpf file system is mounted first where the host has none); without it a
// missing program is an error.
std::expected<SteerMaps, std::string> openSteering(const std::string& pinDir, const std::string* object);
void closeSteering(SteerMaps& maps);

// New connections to the public address go to the listening socket `fd`
// from now on: one map update, the switch.
std::expected<void, std::string> steerTo(const SteerMaps& maps, int fd);
std::expected<void, std::string> setPublic(const SteerMaps& maps, const steer_public& pub);

// Connections made straight to `port`, where generation `generation`
// listens, are refused; reopenPortsOf lifts that for every port of the
// generation.
std::expected<void, std::string> closePort(const SteerMaps& maps, std::uint16_t port, std::uint32_t generation);
std::expected<void, std::string> reopenPortsOf(const SteerMaps& maps, std::uint32_t generation);

// Detaches the program and forgets its maps: every pin in `pinDir` removed.
// Nothing pinned is not an error.
std::expected<void, std::string> removeSteering(const std::string& pinDir);

}  // namespace quelvane
