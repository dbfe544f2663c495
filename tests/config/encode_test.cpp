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
        {"127.0.0.1:2", {{"a", "b:1", true}, {"c", "d:1"}, {"e", "", true}}, "f:1", "", true},
    };
    for (const auto& config : configs) {
        const std::string json = encodeConfig(config);
        DecodeResult back = decodeConfig(json);
        ASSERT_FALSE(back.Err) << json << ": " << back.Err->Text;
        EXPECT_EQ(back.Value.Listen, config.Listen) << json;
        EXPECT_EQ(back.Value.Routes, config.Routes) << json;
        EXPECT_EQ(back.Value.Default, config.Default) << json;
        EXPECT_EQ(back.Value.LogLevel, config.LogLevel) << json;
        EXPECT_EQ(back.Value.ProxyProtocol, config.ProxyProtocol) << json;
    }
}

// A record without the PROXY protocol is written as it was before the key
// existed: a process given that file does just what it always did.
TEST(EncodeConfig, WritesTheProxyKeyOnlyWhenSet) {
    Config c{"127.0.0.1:1", {{"a", "b:1"}}, "d:1", ""};
    EXPECT_EQ(encodeConfig(c),
              R"({"listen":"127.0.0.1:1","routes":[{"serverAddress":"a","backend":"b:1"}],"default":"d:1","logLevel":""})"
              "\n");
    c.Routes[0].ProxyProtocol = true;
    c.ProxyProtocol = true;
    EXPECT_EQ(encodeConfig(c),
              R"({"listen":"127.0.0.1:1","routes":[{"serverAddress":"a","backend":"b:1","proxyProtocol":true}],)"
              R"("default":"d:1","logLevel":"","proxyProtocol":true})"
              "\n");
}

}  // namespace
}  // namespace quelvane
