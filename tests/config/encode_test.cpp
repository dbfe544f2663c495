#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/encode.hpp"

namespace quelvane {
namespace {

// What is written back decodes to the same record, for text that JSON must
// escape (quotes, backslashes, control bytes) and for text it must not touch
// (UTF-8, bytes compared as written).
TEST(EncodeConfig, DecodesToTheSameRecord) {
    const Config configs[] = {
        {},
        {"[::]:40001", {{"a.example", "b.example:25565"}, {"", "default-less:1"}}, "d.example:1", "debug"},
        {"127.0.0.1:1",
         {{"quote\" back\\slash", "tab\tnewline\n:1"}, {"caf\xc3\xa9.example", "\x01\x1f:2"}},
         "",
         "info"},
    };
    for (const auto& config : configs) {
        const std::string json = encodeConfig(config);
        DecodeResult back = decodeConfig(json);
        ASSERT_FALSE(back.Err) << json << ": " << back.Err->Text;
        EXPECT_EQ(back.Value.Listen, config.Listen) << json;
        EXPECT_EQ(back.Value.Routes, config.Routes) << json;
        EXPECT_EQ(back.Value.Default, config.Default) << json;
        EXPECT_EQ(back.Value.LogLevel, config.LogLevel) << json;
    }
}

}  // namespace
}  // namespace quelvane
