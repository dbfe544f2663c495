#pragma once
// Readers for the two field types of the game protocol that the handshake
// needs. They work on a buffer that may still be incomplete and report a
// failure instead of reading past its end. No state, no allocation but the
// copy that readString returns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace quelvane {

inline constexpr const char* kVarIntUnexpectedEnd = "varint: unexpected end";
inline constexpr const char* kVarIntTooBig = "varint: too big";
inline constexpr const char* kStringNotEnoughData = "string: not enough data";
inline constexpr const char* kStringNegativeLength = "string: negative length";

struct VarIntRead {
    int32_t Value = 0;
    size_t Next = 0;             // just past the last byte consumed
    std::optional<Error> Err;
};

struct StringRead {
    std::string Text;
    size_t Next = 0;
    std::optional<Error> Err;
};

// One to five bytes, seven payload bits each, low bits first; the value wraps
// into a signed 32-bit integer, so of a fifth byte only four bits count.
VarIntRead readVarInt(std::span<const uint8_t> buf, size_t pos);

// A VarInt byte length followed by that many bytes, copied as they are.
StringRead readString(std::span<const uint8_t> buf, size_t pos);

}  // namespace quelvane
