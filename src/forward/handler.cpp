/*
 * Takes an accepted client from its first bytes to a backend. handleConn() gives the socket to the
 * capture, whose callback runs route(): a parsed handshake picks its backend by server address, a
 * failed one gets the default, and forward() takes over from there. A client with no backend is
 * not handed on and closes with the callback's Socket.
 */
#include "forward/handler.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "forward/forward.hpp"
#include "forward/relay.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

constexpr size_t hexDumpLimit = 128;

// Two digits per byte, high half first: 0x1f becomes 1f. At most 128 bytes are shown, so 256
// digits.
std::string hexPrefix(const std::vector<uint8_t>& raw) {
    static constexpr char digits[] = "0123456789abcdef";
    size_t n = std::min(raw.size(), hexDumpLimit);
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[raw[i] >> 4];
        out[2 * i + 1] = digits[raw[i] & 0xf];
    }
    return out;
}

// Everything after the capture: routing, dialling and the replay.
// The client stays the caller's until it is handed on.
void route(Socket& client, Capture capture, const PeerAddress& peer, const Shared& shared) {
    Routed routed{formatEndpoint(&peer.Any), {}, capture.Err.has_value(), capture.ClientFailed};
    // Refers into routed, so it must not be used once routed is moved to forward().
    const std::string& who = routed.Who;
    if (capture.Err) {
        if (shared.Debug) {
            logf("[{}] handshake parse failed: {}", who, capture.Err->Text);
            if (!capture.Raw.empty())
                logf("[{}] raw hex ({} bytes): {}", who, capture.Raw.size(), hexPrefix(capture.Raw));
        }
        routed.Target = shared.Routes.defaultBackend();
        if (routed.Target.empty()) return logf("[{}] no default backend, dropping", who);
    } else {
        if (shared.Debug)
            logf("[{}] handshake: serverAddress={}, raw={} bytes", who, quote(capture.ServerAddress),
                 capture.Raw.size());
        routed.Target = shared.Routes.backendFor(capture.ServerAddress);
        if (routed.Target.empty()) return logf("[{}] no route for {}, dropping", who, quote(capture.ServerAddress));
        logf("[{}] routing {} -> {}", who, quote(capture.ServerAddress), routed.Target);
    }

    forward(std::move(client), std::move(capture.Raw), std::move(routed));
}

}  // namespace

void handleConn(Socket client, const PeerAddress& peer, const Shared& shared) {
    try {
        // The callback may run after this call has returned: it holds its own copy of peer but
        // only a reference to shared, which must outlast the capture.
        captureHandshake(std::move(client), handshakeTimeout, [peer, &shared](Socket client, Capture capture) {
            try {
                route(client, std::move(capture), peer, shared);
            } catch (...) {
                client.abort();  // when it was not handed on yet
                throw;
            }
        });
    } catch (...) {
        client.abort();  // when the capture could not take it
        throw;
    }
}

}  // namespace quelvane
