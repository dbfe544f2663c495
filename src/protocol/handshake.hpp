#pragma once
// The capture of a client's first packet, bounded by one deadline and a
// number of reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error.hpp"

namespace quelvane {

inline constexpr std::chrono::seconds handshakeTimeout{10};
inline constexpr size_t readChunkSize = 4096;
inline constexpr int maxHandshakeReads = 10;

inline constexpr const char* kEndOfStream = "end of stream";
inline constexpr const char* kTimedOut = "i/o timeout";

struct Capture {
    std::vector<uint8_t> Raw;   // every byte the successful reads returned
    std::string ServerAddress;  // when Err is empty
    std::optional<Error> Err;
};

// Reads from the client until its handshake gives the server address, the
// deadline passes, or maxHandshakeReads reads did not suffice. Never writes to
// the client and leaves no timer behind. The socket is borrowed and must stay
// open until the capture returns. `timeout` is for tests; the service always
// uses handshakeTimeout.
asio::awaitable<Capture> parseHandshake(asio::ip::tcp::socket& client,
                                        std::chrono::steady_clock::duration timeout = handshakeTimeout);

}  // namespace quelvane
