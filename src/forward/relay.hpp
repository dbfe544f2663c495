#pragma once
// The byte relay between a client and its backend.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quelvane {

enum class RelayMode {
    Splice,  // through kernel pipes; falls back to Copy where splice is refused
    Copy,    // through a user-space buffer (tests force it to cover the fallback)
};

// Moves bytes both ways, unchanged and in order, as soon as they arrive. When
// one side ends its stream, the write direction towards the other side is
// shut down once everything read has been written, and the other direction
// keeps going; relay returns when both directions have ended, or at once when
// either fails (reset, write error). A direction whose destination is full
// stops reading its source. Logs nothing.
//
// The caller owns both sockets, which must be non-blocking and stay open until
// relay returns, and closes them afterwards. The relay owns only its pipes.
asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& backend,
                            RelayMode mode = RelayMode::Splice);

}  // namespace quelvane
