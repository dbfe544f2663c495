#pragma once
// The byte relay between a client and its backend.
#include "platform/socket.hpp"

namespace quelvane {

enum class RelayMode {
    Splice,  // through kernel pipes; falls back to Copy where splice is refused
    Copy,    // through a user-space buffer (tests force it to cover the fallback)
};

// Takes both sockets (non-blocking) and moves bytes both ways, unchanged and
// in order, as soon as they arrive. When one side ends its stream, the write
// direction towards the other side is shut down once everything read has been
// written, and the other direction keeps going; both sockets are closed, the
// backend first, when both directions have ended, or at once when either
// fails (reset, write error). A direction whose destination is full stops
// reading its source. Logs nothing. Returns at once; the relay runs on the
// sockets' loop.
void startRelay(Socket client, Socket backend, RelayMode mode = RelayMode::Splice);

// Pairs being relayed in the process, on every loop (for tests and benchmarks).
size_t relaysInProgress();

}  // namespace quelvane
