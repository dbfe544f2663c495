#pragma once
// The way from a routing decision to the relay, one callback path for every
// backend: resolve its name (an IP literal needs none), connect, replay what
// the capture read, relay. It costs one object for the stretch and no timer
// of its own (its deadline joins the loop's deadlines).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "forward/dial.hpp"
#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace quelvane {

// Where a client goes, as its log lines name it.
struct Routed {
    std::string Who;          // the client's address
    std::string_view Target;  // the backend's address as configured (outlives every connection)
    bool Default = false;     // the default backend, because the capture failed
    bool ClientFailed = false;  // the client's connection failed (a reset) during the capture
};

// Connects to routed.Target within `timeout` (a host name is resolved anew,
// then its addresses are tried as Dialer does), writes `raw` to it and hands
// both sockets to the relay. The lookup, the connect and the replay share the
// time-out. The client is not read meanwhile: what it sends, and a reset
// that follows, are for the relay, so that a client that sent its handshake
// and reset at once still has its bytes reach the backend, then the reset.
// A failed dial is logged (see logDialFailure) and closes the client. A
// replay that fails or runs out of time is logged as "[CLIENT] write
// handshake to backend failed: ..." (not for the default backend) and resets
// both connections, as the relay does for a stream cut short. Must run on
// the client's loop; returns at once. `timeout` is for tests: the service
// always uses dialTimeout.
void forward(Socket client, std::vector<uint8_t> raw, Routed routed,
             std::chrono::steady_clock::duration timeout = dialTimeout);

// "[CLIENT] dial BACKEND failed: ..." or "[CLIENT] dial default BACKEND failed: ...".
void logDialFailure(const Routed& routed, const Error& err);

// Writes what is left of `raw` after `sent` bytes to a fresh connection:
// nearly always all of it at once, as a new socket's buffer takes it whole.
// Returns operation_would_block when the socket is full.
std::error_code replaySome(const Socket& backend, const std::vector<uint8_t>& raw, size_t& sent);

}  // namespace quelvane
