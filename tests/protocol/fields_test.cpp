/*
 * Checks readVarInt and readString against small buffers, comparing three things per row: the
 * decoded value, the index where reading stopped, and the error text or its absence. The index is
 * checked on failures too, so a change in how many bytes a failed read consumes shows up here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/fields.hpp"

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReadVarInt, DecodesAndFailsAsTheWireFormatSays) {
    // Each byte gives seven bits, lowest group first: dd c7 01 is 93 + 71 * 128 + 1 * 16384 =
    // 25565. Of a fifth byte just the low four bits count, so 0x7f there yields -1 and 0x77 yields
    // 2147483647. `next` is an index into the buffer, not a count: one byte read from position 1
    // gives 2. Failed rows expect value 0.
    struct Case {
        const char* name;
        Bytes in;
        size_t pos;
        int32_t value;
        size_t next;
        const char* err;  // nullptr: success
    } cases[] = {
        {"empty buffer", {}, 0, 0, 0, "varint: unexpected end"},
        {"zero", {0x00}, 0, 0, 1, nullptr},
        {"one byte max", {0x7f}, 0, 127, 1, nullptr},
        {"25565", {0xdd, 0xc7, 0x01}, 0, 25565, 3, nullptr},
        {"from an offset", {0xff, 0x01, 0x02}, 1, 1, 2, nullptr},
        {"max int", {0xff, 0xff, 0xff, 0xff, 0x07}, 0, 2147483647, 5, nullptr},
        {"minus one", {0xff, 0xff, 0xff, 0xff, 0x0f}, 0, -1, 5, nullptr},
        {"fifth byte upper bits dropped", {0xff, 0xff, 0xff, 0xff, 0x7f}, 0, -1, 5, nullptr},
        {"0x77 fifth byte stays positive", {0xff, 0xff, 0xff, 0xff, 0x77}, 0, 2147483647, 5, nullptr},
        {"min int", {0x80, 0x80, 0x80, 0x80, 0x08}, 0, INT32_MIN, 5, nullptr},
        {"continuation then end", {0x80}, 0, 0, 1, "varint: unexpected end"},
        {"four continuations then end", {0x80, 0x80, 0x80, 0x80}, 0, 0, 4, "varint: unexpected end"},
        {"position at end", {0x01}, 1, 0, 1, "varint: unexpected end"},
        {"five continuations", {0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, 5, "varint: too big"},
        {"sixth byte never read", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, 5, "varint: too big"},
        {"non-minimal zero", {0x80, 0x00}, 0, 0, 2, nullptr},
    };
    for (const auto& c : cases) {
        VarIntRead r = readVarInt(c.in, c.pos);
        EXPECT_EQ(r.Value, c.value) << c.name;
        EXPECT_EQ(r.Next, c.next) << c.name;
        if (c.err) {
            ASSERT_TRUE(r.Err) << c.name;
            EXPECT_EQ(r.Err->Text, c.err) << c.name;
        } else {
            EXPECT_FALSE(r.Err) << c.name;
        }
    }
}

TEST(ReadString, TakesExactlyTheDeclaredBytes) {
    // On failure the text is empty and `next` stays just past the length: 1 for "five of four", 5
    // for the five-byte negative length. The row with a zero byte passes an explicit size of 3,
    // because a plain literal would end at its first zero.
    struct Case {
        const char* name;
        Bytes in;
        std::string text;
        size_t next;
        const char* err;
    } cases[] = {
        {"empty text", {0x00}, "", 1, nullptr},
        {"five of five", {0x05, 'h', 'e', 'l', 'l', 'o'}, "hello", 6, nullptr},
        {"five of four", {0x05, 'h', 'e', 'l', 'l'}, "", 1, "string: not enough data"},
        {"more after", {0x02, 'h', 'i', 0x00}, "hi", 3, nullptr},
        {"zero and high bytes kept", {0x03, 0x00, 0xff, 'x'}, std::string("\0\xffx", 3), 4, nullptr},
        {"length cut short", {0x80}, "", 1, "varint: unexpected end"},
        {"negative length", {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}, "", 5, "string: negative length"},
    };
    for (const auto& c : cases) {
        StringRead r = readString(c.in, 0);
        EXPECT_EQ(r.Text, c.text) << c.name;
        EXPECT_EQ(r.Next, c.next) << c.name;
        if (c.err) {
            ASSERT_TRUE(r.Err) << c.name;
            EXPECT_EQ(r.Err->Text, c.err) << c.name;
        } else {
            EXPECT_FALSE(r.Err) << c.name;
        }
    }
}

}  // namespace
}  // namespace quelvane
