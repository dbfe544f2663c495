#include "forward/handler.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/dial.hpp"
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

// Writes the captured bytes to a fresh connection: nearly always in one send,
// which a new socket's buffer takes whole; waits only for what it does not.
asio::awaitable<std::error_code> replay(Socket& backend, const std::vector<uint8_t>& raw) {
    size_t sent = 0;
    while (sent < raw.size()) {
        ssize_t n = ::send(backend.native_handle(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            backend.used(EPOLLOUT);
            std::error_code ec;
            co_await asyncWait(backend, EPOLLOUT, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            continue;  // an error or hang-up shows in the next send
        }
        co_return std::error_code(errno, std::system_category());
    }
    co_return std::error_code{};
}

// Everything after the capture: routing, dialling and the replay. A coroutine
// frame exists only for this short stretch; waiting clients and relayed pairs
// hold none.
asio::awaitable<void> forward(Socket client, Capture capture, PeerAddress peer, const Shared& shared) {
    const std::string who = formatEndpoint(&peer.Any);
    std::string_view target;
    if (capture.Err) {
        if (shared.Debug) {
            logf("[{}] handshake parse failed: {}", who, capture.Err->Text);
            if (!capture.Raw.empty())
                logf("[{}] raw hex ({} bytes): {}", who, capture.Raw.size(), hexPrefix(capture.Raw));
        }
        target = shared.Routes.defaultBackend();
        if (target.empty()) {
            logf("[{}] no default backend, dropping", who);
            co_return;
        }
    } else {
        if (shared.Debug)
            logf("[{}] handshake: serverAddress={}, raw={} bytes", who, quote(capture.ServerAddress),
                 capture.Raw.size());
        target = shared.Routes.backendFor(capture.ServerAddress);
        if (target.empty()) {
            logf("[{}] no route for {}, dropping", who, quote(capture.ServerAddress));
            co_return;
        }
        logf("[{}] routing {} -> {}", who, quote(capture.ServerAddress), target);
    }

    auto dialed = co_await dialTcp(target);
    if (!dialed) {
        if (capture.Err) logf("[{}] dial default {} failed: {}", who, target, dialed.error().Text);
        else logf("[{}] dial {} failed: {}", who, target, dialed.error().Text);
        co_return;
    }
    Socket backend = std::move(*dialed);

    if (!capture.Raw.empty()) {
        std::error_code ec = co_await replay(backend, capture.Raw);
        // After a failed capture the replay's outcome is not examined: the
        // relay finds a broken backend soon enough.
        if (ec && !capture.Err) {
            logf("[{}] write handshake to backend failed: {}", who, ec.message());
            backend.close();
            co_return;  // the client closes with this frame
        }
    }
    startRelay(std::move(client), std::move(backend));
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
    captureHandshake(std::move(client), handshakeTimeout,
                     [peer, &shared](Socket client, Capture capture) {
                         asio::io_context& ex = client.loop();
                         // A frame that ends by an exception has closed its
                         // sockets on the way out.
                         asio::co_spawn(ex, forward(std::move(client), std::move(capture), peer, shared),
                                        logDroppedConnection);
                     });
}

}  // namespace quelvane
