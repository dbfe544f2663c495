/*
 * Assembles a handshake from small byte-vector helpers, body first, because the body's size has to
 * go in front of it as a varint.
 */
#pragma once
// Builds client packets for tests.
#include <cstdint>
#include <string>
#include <vector>

namespace quelvane::test {

using Bytes = std::vector<uint8_t>;

// Seven bits go in each byte, lowest first, with the top bit set while more follow: 765 becomes
// 0xfd 0x05. Shifting as unsigned lets a negative value end, after five bytes.
inline Bytes varint(int32_t v) {
    Bytes out;
    uint32_t u = static_cast<uint32_t>(v);
    do {
        uint8_t b = u & 0x7f;
        u >>= 7;
        out.push_back(u ? (b | 0x80) : b);
    } while (u);
    return out;
}

inline Bytes append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A handshake packet: length, id 0, protocol version, server address, port, next state.
inline Bytes handshake(const std::string& address, int32_t version = 765, uint16_t port = 25565, int32_t next = 1) {
    Bytes body = varint(0);
    body = append(body, varint(version));
    body = append(body, varint(static_cast<int32_t>(address.size())));
    body.insert(body.end(), address.begin(), address.end());
    body.push_back(static_cast<uint8_t>(port >> 8));
    body.push_back(static_cast<uint8_t>(port & 0xff));
    body = append(body, varint(next));
    return append(varint(static_cast<int32_t>(body.size())), body);
}

}  // namespace quelvane::test
