/*
 * Each reader takes an offset and returns the one after what it consumed; readString gets its
 * length prefix from readVarInt.
 */
#include "protocol/fields.hpp"

namespace quelvane {

VarIntRead readVarInt(std::span<const uint8_t> buf, size_t pos) {
    uint32_t value = 0;
    for (int count = 0; count < 5; ++count) {
        if (pos >= buf.size()) return {0, pos, makeError(kVarIntUnexpectedEnd)};
        uint8_t b = buf[pos++];
        // Bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value |= static_cast<uint32_t>(b & 0x7f) << (7 * count);
        if ((b & 0x80) == 0) return {static_cast<int32_t>(value), pos, std::nullopt};
    }
    return {0, pos, makeError(kVarIntTooBig)};
}

StringRead readString(std::span<const uint8_t> buf, size_t pos) {
    VarIntRead len = readVarInt(buf, pos);
    if (len.Err) return {std::string(), len.Next, std::move(len.Err)};
    // Checked before the cast: as size_t, -1 would wrap end to len.Next - 1, which passes the
    // bounds check below.
    if (len.Value < 0) return {std::string(), len.Next, makeError(kStringNegativeLength)};
    size_t end = len.Next + static_cast<size_t>(len.Value);
    if (end > buf.size()) return {std::string(), len.Next, makeError(kStringNotEnoughData)};
    auto first = reinterpret_cast<const char*>(buf.data() + len.Next);
    return {std::string(first, first + len.Value), end, std::nullopt};
}

}  // namespace quelvane
