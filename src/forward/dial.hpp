#pragma once
// Connecting to a backend given as host:port.
#include <chrono>
#include <expected>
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

// The connection attempts of dialTcp once the addresses are known (at least
// one): the family of the first address goes first, the other after
// `headStart`.
asio::awaitable<std::expected<Socket, Error>> dialEndpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::steady_clock::duration headStart = fallbackDelay);

}  // namespace quelvane
