#pragma once
// Connecting to a backend given as host:port.
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace quelvane {

inline constexpr std::chrono::seconds dialTimeout{10};
inline constexpr std::chrono::milliseconds fallbackDelay{300};

// Connects within `timeout`, name resolution included. An IP literal is used
// as it is; a host name is resolved anew (see resolveHost). The addresses of
// one family are tried in turn, each given the time left shared by the
// addresses left but at least 2 s while that much remains; when both
// families are present the second starts 300 ms after the first, or at once
// when the first has failed, and the first connection made wins. The socket
// returned is non-blocking, with Nagle off and keep-alive 15 s/15 s/9 probes;
// the caller owns it.
asio::awaitable<std::expected<Socket, Error>> dialTcp(
    std::string_view address, std::chrono::steady_clock::duration timeout = dialTimeout);

// The endpoint of an address whose host is an IP literal (or empty, which
// means 127.0.0.1); none when the host is a name to resolve. An address that
// is no host:port fails as in dialTcp ("address ADDRESS: ...").
std::expected<std::optional<asio::ip::tcp::endpoint>, Error> literalEndpoint(std::string_view address);

// The first steps of one connection attempt: a socket with the connection
// options, its connect begun, and its place in the loop's readiness set.
// While Pending, the connect's end shows as an event (see connectFailure).
struct Connecting {
    Socket Sock;
    bool Pending = false;
};
std::expected<Connecting, Error> startConnect(Readiness& set, const asio::ip::tcp::endpoint& ep);

// After the event that ended a pending connect (output, an error or a
// hang-up): why it failed, if it did. Asks the socket only on failure.
std::optional<Error> connectFailure(const Socket& socket, Events events, const asio::ip::tcp::endpoint& ep);

// "connect ENDPOINT: i/o timeout".
Error connectTimedOut(const asio::ip::tcp::endpoint& ep);

// The connection attempts of dialTcp once the addresses are known (at least
// one): the family of the first address goes first, the other after
// `headStart`.
asio::awaitable<std::expected<Socket, Error>> dialEndpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::steady_clock::duration headStart = fallbackDelay);

}  // namespace quelvane
