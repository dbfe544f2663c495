#pragma once
// The day-two state of the systemd host's service, in one file
// (RUNDIR/state.json) that is replaced whole: which generation takes new
// players, the generation numbers given, which generation the public
// address is steered to, and whether the operator stopped the service.
// Read and changed only under the owner's lock (generation/owner_lock.hpp),
// by the generations program and by the steering's attach.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

struct DayTwoState {
    std::uint32_t Last = 0;     // the last generation number given
    std::uint32_t Current = 0;  // the generation that takes new players; 0 for none
    std::uint32_t Steered = 0;  // the newest generation the public address was sent to
    bool Stopped = false;       // a stop came: nothing starts or takes over until the next start
    // Written for the build before this one (a downgrade): its files
    // (RUNDIR/last, current, steered) are the truth and are kept with this
    // file, until this build adopts the state again (see owner.hpp).
    bool HandedOver = false;
};

// The file's text: one JSON object, whose keys are the fields' names.
std::string encodeState(const DayTwoState& state);
// None for text that is not such an object (a file torn by hand, emptied).
// Keys that are absent take their defaults; others are ignored.
std::optional<DayTwoState> decodeState(std::string_view text);

// The state of RUNDIR. Where state.json is absent, torn, or handed over,
// the files of the build before this one are read instead (an upgrade from
// it, or the state while it runs): with none of them, the state of a
// service that has started nothing. Fails only where a file exists but
// cannot be read.
std::expected<DayTwoState, std::string> loadState(const std::string& runDir);

// Replaces RUNDIR/state.json whole (see writeStateFile). Handed over, the
// earlier build's files are written too; otherwise they are removed, so
// that no reader takes a stale one for the truth.
std::expected<void, std::string> storeState(const std::string& runDir, const DayTwoState& state);

}  // namespace quelvane
