#pragma once
// The socket-lookup program in the kernel: loaded and attached to the network
// namespace once, pinned with its maps so that it outlives the helper, and
// replaced on its live attachment when a newer build of it is installed, so
// that an upgrade never leaves the public address without a program.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "steer/steer_maps.h"

namespace quelvane {

enum class ProgramLoad { Loaded, Kept, Upgraded };

// The pin of `name` in folder `dir`.
std::string pinOf(const std::string& dir, const char* name);

// Unpins the link and every map that this build or an earlier one pinned in
// `dir`, missing ones ignored: detached, the kernel looks up listeners by
// itself again. The first failure other than a missing pin, as a text.
std::string unpinAll(const std::string& dir);

// Where a generation's listener on `port`, closed by an earlier build's
// program (which knew ports alone), is bound: asked while upgrading from it.
using EarlierPlace = std::function<steer_address(std::uint32_t port, std::uint32_t generation)>;

// Loads `object` (the compiled program) and attaches it to this process's
// network namespace, pinning the attachment and the maps in `pinDir`, where
// nothing is pinned yet: Loaded. Where a program is attached already: Kept
// when it is this very build (the kernel's tag of its instructions is the
// same), else Upgraded: the new program is loaded beside the maps it shares
// with the old one (same name and layout: the listener, the public
// address), its new maps are filled from the old ones, and the attachment
// swaps programs in one step; maps that only the old one used are unpinned.
// An attachment left by a network namespace that no longer exists is
// replaced; one of another live namespace (a second deployment sharing the
// folder) is an error. Failures name what the host lacks where that is the
// cause (socket lookup, the capability to load programs).
// `unchanged` says that `object` is the very file loaded last time: an
// attachment of this namespace is then kept without loading it again.
std::expected<ProgramLoad, std::string> loadProgram(const std::string& pinDir, const std::string& object,
                                                    const EarlierPlace& earlierPlace, bool unchanged);

// Whether this host lets the helper take a generation's socket from its
// process (pidfd_getfd): an error saying what refuses it and what to do.
std::expected<void, std::string> checkSocketTaking();

}  // namespace quelvane
