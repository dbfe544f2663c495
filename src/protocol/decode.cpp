#include "protocol/decode.hpp"

#include <fmt/format.h>

#include "protocol/fields.hpp"

namespace quelvane {

HandshakeStep decodeHandshake(std::span<const uint8_t> raw) {
    using Kind = HandshakeStep::Kind;
    VarIntRead length = readVarInt(raw, 0);
    if (length.Err) return {};
    // The length is taken as signed: zero or less passes at once.
    if (static_cast<int64_t>(raw.size()) < static_cast<int64_t>(length.Next) + length.Value) return {};

    VarIntRead id = readVarInt(raw, length.Next);
    if (id.Err) return {Kind::Failed, {}, wrapError("packet id: ", std::move(*id.Err))};
    if (id.Value != 0) return {Kind::Failed, {}, makeError(fmt::format("not handshake: pid={}", id.Value))};

    VarIntRead version = readVarInt(raw, id.Next);
    if (version.Err) return {Kind::Failed, {}, wrapError("protocol version: ", std::move(*version.Err))};

    // The address is bounded by the bytes held, not by the declared length.
    StringRead address = readString(raw, version.Next);
    if (address.Err) return {};
    return {Kind::Done, std::move(address.Text), std::nullopt};
}

}  // namespace quelvane
