#pragma once
// The byte relay between a client and its backend.
#include <chrono>

#include "platform/socket.hpp"

namespace quelvane {

enum class RelayMode {
    Splice,  // through kernel pipes; falls back to Copy where splice is refused
    Copy,    // through a user-space buffer (tests force it to cover the fallback)
};

// How long the bytes that one side sent before its connection failed may
// take to reach the other side, which is then reset: a peer that does not
// read them cannot hold the pair for longer.
inline constexpr std::chrono::seconds lastBytesGrace{10};

struct RelayOptions {
    RelayMode Mode = RelayMode::Splice;
    // The client's connection failed before the relay began (its reset was
    // read during the capture): the backend gets what is still queued from
    // it, then a reset.
    bool ClientFailed = false;
    std::chrono::milliseconds Grace = lastBytesGrace;  // shorter in tests
};

// Takes both sockets (non-blocking) and moves bytes both ways, unchanged and
// in order, as soon as they arrive. When one side ends its stream, the write
// direction towards the other side is shut down once everything read has been
// written, and the other direction keeps going; both sockets are closed, the
// backend first, when both directions have ended. When one side's
// connection fails (a reset, a keep-alive that gave up, a failed write to
// it), nothing more goes to it, but every byte it sent before the failure is
// still passed on; the other side is then reset, once those bytes have been
// acknowledged by its peer or the grace has run out: a stream cut short never
// looks complete, and never loses its end. A direction whose destination is
// full stops reading its source. Logs nothing. Returns at once; the relay runs
// on the sockets' loop.
void startRelay(Socket client, Socket backend, RelayOptions options = {});

// Pairs being relayed in the process, on every loop (for tests and benchmarks).
size_t relaysInProgress();

}  // namespace quelvane
