#include "forward/handler.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/dial.hpp"
#include "forward/direct.hpp"
#include "forward/relay.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

constexpr size_t hexDumpLimit = 128;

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

// The way to a backend given by name: resolving and trying its addresses
// (dialTcp) takes a coroutine frame, for this stretch only; the replay and
// the relay go on as for an IP literal.
asio::awaitable<void> forwardByName(Socket client, std::vector<uint8_t> raw, Routed routed) {
    const auto deadline = std::chrono::steady_clock::now() + dialTimeout;
    try {
        auto dialed = co_await dialTcp(routed.Target);
        if (!dialed) {
            logDialFailure(routed, dialed.error());
            co_return;
        }
        forwardDialed(std::move(client), std::move(raw), std::move(routed), std::move(*dialed), deadline);
    } catch (...) {
        client.abort();  // a stream cut short, not an orderly end
        throw;
    }
}

// Everything after the capture: routing, dialling and the replay.
// The client stays the caller's until it is handed on.
void route(Socket& client, Capture capture, const PeerAddress& peer, const Shared& shared) {
    Routed routed{formatEndpoint(&peer.Any), {}, capture.Err.has_value(), capture.ClientFailed};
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

    auto literal = literalEndpoint(routed.Target);
    if (!literal) return logDialFailure(routed, literal.error());
    if (*literal) return forwardDirect(std::move(client), std::move(capture.Raw), std::move(routed), **literal);
    asio::io_context& loop = client.loop();
    // A frame that ends by an exception has closed its sockets on the way out.
    asio::co_spawn(loop, forwardByName(std::move(client), std::move(capture.Raw), std::move(routed)),
                   logDroppedConnection);
}

}  // namespace

void logDroppedConnection(std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logf("dropped a connection: {}", e.what());
    } catch (...) {
        logLine("dropped a connection: unknown failure");
    }
}

void handleConn(Socket client, const PeerAddress& peer, const Shared& shared) {
    try {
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
