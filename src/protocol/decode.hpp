#pragma once
// The decision the capture takes after every read, on everything held so far:
// wait for more bytes, fail, or take the server address. Kept apart from the
// socket so it can be tested and fuzzed on plain buffers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace quelvane {

struct HandshakeStep {
    enum class Kind { NeedMore, Done, Failed } Is = Kind::NeedMore;
    std::string ServerAddress;  // when Done
    std::optional<Error> Err;   // when Failed
};

// Decodes from position 0: packet length (and the completeness test), packet
// id, protocol version, server address.
HandshakeStep decodeHandshake(std::span<const uint8_t> raw);

}  // namespace quelvane
