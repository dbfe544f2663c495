/*
 * Feeds byte buffers to decodeHandshake and checks which of NeedMore, Failed and Done comes back,
 * along with the address or error text that belongs to it. Each row passes a whole buffer in a
 * single call, so the rows stand alone and can run in any order. The last test follows one failure
 * from its prefixed text down to the reader error behind it.
 */
#include <gtest/gtest.h>

#include "protocol/decode.hpp"
#include "support/handshake_bytes.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using Kind = HandshakeStep::Kind;

// The decision after each read, on everything held so far.
TEST(DecodeHandshake, DecidesBetweenMoreFailAndDone) {
    const Bytes hs = handshake("mc.example.com");
    // In {0x02, 0x00, 0x01, 0x02, 'h', 'i'} the declared length 2 covers just packet id 0 and
    // version 1, yet the address behind it is still read as "hi". A version missing before the
    // declared end fails, while missing address bytes ask for more.
    struct Case {
        const char* name;
        Bytes raw;
        Kind is;
        std::string result;  // address when Done, error text when Failed
    } cases[] = {
        {"complete", hs, Kind::Done, "mc.example.com"},
        {"complete plus next packet", append(hs, {0x01, 0x00}), Kind::Done, "mc.example.com"},
        {"all but the last byte", Bytes(hs.begin(), hs.end() - 1), Kind::NeedMore, ""},
        {"nothing", {}, Kind::NeedMore, ""},
        {"length cut short", {0x80}, Kind::NeedMore, ""},
        {"length too big waits", {0x80, 0x80, 0x80, 0x80, 0x80}, Kind::NeedMore, ""},
        {"short of declared length", {0x10, 0x00, 0x00}, Kind::NeedMore, ""},
        {"zero length", {0x00}, Kind::Failed, "packet id: varint: unexpected end"},
        {"negative length passes at once", {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00, 0x01, 0x00}, Kind::Done, ""},
        {"other packet id", {0x01, 0x7a}, Kind::Failed, "not handshake: pid=122"},
        {"negative packet id", append({0x05}, {0xff, 0xff, 0xff, 0xff, 0x0f}), Kind::Failed, "not handshake: pid=-1"},
        {"packet id too big", {0x05, 0x80, 0x80, 0x80, 0x80, 0x80}, Kind::Failed, "packet id: varint: too big"},
        {"version cut by declared end", {0x01, 0x00}, Kind::Failed, "protocol version: varint: unexpected end"},
        {"version too big", {0x06, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80}, Kind::Failed,
         "protocol version: varint: too big"},
        {"address past declared end still taken", {0x02, 0x00, 0x01, 0x02, 'h', 'i'}, Kind::Done, "hi"},
        {"address incomplete waits", {0x02, 0x00, 0x01, 0x05, 'h', 'i'}, Kind::NeedMore, ""},
        {"address with zero and non-ascii bytes", handshake(std::string("a\0\xc3\xa9\xff", 5)), Kind::Done,
         std::string("a\0\xc3\xa9\xff", 5)},
    };
    for (const auto& c : cases) {
        HandshakeStep s = decodeHandshake(c.raw);
        EXPECT_EQ(s.Is, c.is) << c.name;
        // The result column of a NeedMore row is not compared; its kind is the whole expectation.
        if (c.is == Kind::Done) {
            EXPECT_EQ(s.ServerAddress, c.result) << c.name;
        }
        if (c.is == Kind::Failed) {
            // Leaves the test if no error is set, since the next line dereferences Err.
            ASSERT_TRUE(s.Err) << c.name;
            EXPECT_EQ(s.Err->Text, c.result) << c.name;
        }
    }
}

// The wrapped reader error stays inspectable behind the prefix.
TEST(DecodeHandshake, WrappedErrorKeepsItsCause) {
    HandshakeStep s = decodeHandshake(Bytes{0x00});
    ASSERT_TRUE(s.Err && s.Err->Cause);
    EXPECT_EQ(s.Err->Cause->Text, "varint: unexpected end");
    EXPECT_EQ(s.Err->root().Text, "varint: unexpected end");
}

}  // namespace
}  // namespace quelvane
