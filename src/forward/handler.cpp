#include "forward/handler.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "forward/dial.hpp"
#include "forward/relay.hpp"
#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;

constexpr size_t hexDumpLimit = 128;

std::string peerText(const tcp::socket& s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(const_cast<tcp::socket&>(s).native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "unknown";
    return formatEndpoint(reinterpret_cast<sockaddr*>(&ss));
}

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

void closeBoth(tcp::socket& backend, tcp::socket& client) {
    std::error_code ignored;
    backend.close(ignored);
    client.close(ignored);
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket client, Shared shared, bool debug) {
    const std::string who = peerText(client);
    Capture capture = co_await parseHandshake(client);

    std::string_view target;
    if (capture.Err) {
        if (debug) {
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
        if (debug)
            logf("[{}] handshake: serverAddress={}, raw={} bytes", who, quote(capture.ServerAddress), capture.Raw.size());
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
    tcp::socket backend = std::move(*dialed);

    if (!capture.Raw.empty()) {
        std::error_code ec;
        co_await asio::async_write(backend, asio::buffer(capture.Raw), asio::redirect_error(asio::use_awaitable, ec));
        // After a failed capture the replay's outcome is not examined: the
        // relay finds a broken backend soon enough.
        if (ec && !capture.Err) {
            logf("[{}] write handshake to backend failed: {}", who, ec.message());
            closeBoth(backend, client);
            co_return;
        }
    }
    capture = {};  // nothing of the capture is needed while relaying

    co_await relay(client, backend);
    closeBoth(backend, client);
}

}  // namespace quelvane
