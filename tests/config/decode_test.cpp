/*
 * Pins down how a JSON configuration text becomes a Config, and what the startup summary and the
 * debug switch make of one. Two tables drive decodeConfig: accepted texts are compared field by
 * field with the expected values, rejected ones by fragments of the error message. The summary
 * tests mostly build a Config by hand and compare the complete list of lines, so wording, spacing
 * and order are all part of the contract. The tests share no state, and rows of a table are
 * independent of one another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace quelvane {
namespace {

// What a decoded file should hold. Members left out stay empty or false, so a row with {} demands
// that nothing was set. The values are those before applyDefaults: a missing listen address is
// expected as an empty text.
struct Expect {
    std::string listen, deflt, logLevel;
    std::vector<Route> routes;
    bool proxyProtocol = false;
};

// An accepted text with its expected result; the name is printed when a check fails, since the
// rows share the same lines of test code.
struct Good {
    const char* name;
    std::string json;
    Expect want;
};

// One row per decoding rule that accepts a file.
TEST(DecodeConfig, AcceptsAndFillsByTheRules) {
    // In "last non-null wins" the three spellings name one field: a:1 is replaced by b:2, and the
    // null leaves b:2 in place. The routes list differs, as null there empties it. Some literals
    // are split before "end" and "erverAddress" because a hex escape would otherwise swallow the
    // letter e as a further digit. The row of decoded escapes gives its length, 8 bytes, as the
    // text holds a NUL after its first letter and would end there without it.
    const Good cases[] = {
        {"empty object", "{}", {}},
        {"top-level null", "null", {}},
        {"surrounding whitespace", " \t\r\n{}\n\t ", {}},
        {"all fields",
         R"({"listen":"0.0.0.0:1","routes":[{"serverAddress":"a","backend":"b:1"}],"default":"d:2","logLevel":"debug"})",
         {"0.0.0.0:1", "d:2", "debug", {{"a", "b:1"}}}},
        {"key case ignored", R"({"LISTEN":"x:1","Default":"d:1","LOGLEVEL":"debug"})", {"x:1", "d:1", "debug", {}}},
        {"route key case ignored", R"({"Routes":[{"SERVERADDRESS":"a","Backend":"b"}]})", {"", "", "", {{"a", "b"}}}},
        {"kelvin sign folds to k", "{\"bac\xe2\x84\xaa" "end\":1, \"routes\":[{\"bac\xe2\x84\xaa" "end\":\"b\"}]}",
         {"", "", "", {{"", "b"}}}},  // the top-level one names no field there
        {"long s folds to s", "{\"routes\":[{\"\xc5\xbf" "erverAddress\":\"a\"}], \"li\xc5\xbften\":\"l:1\"}",
         {"l:1", "", "", {{"a", ""}}}},
        {"dotless i does not fold to i", "{\"l\xc4\xb1sten\":\"x:1\"}", {}},
        {"last non-null wins", R"({"listen":"a:1","LISTEN":"b:2","Listen":null})", {"b:2", "", "", {}}},
        {"null keeps earlier value", R"({"default":"d:1","default":null})", {"", "d:1", "", {}}},
        {"null text field stays empty", R"({"listen":null,"logLevel":null})", {}},
        {"null routes empties the table", R"({"routes":[{"serverAddress":"a"}],"routes":null})", {}},
        {"later routes list replaces earlier", R"({"routes":[{"serverAddress":"a","backend":"x"}],"ROUTES":[{"serverAddress":"b"}]})",
         {"", "", "", {{"b", ""}}}},
        {"null route element", R"({"routes":[null,{"serverAddress":"a","backend":"b"}]})",
         {"", "", "", {{"", ""}, {"a", "b"}}}},
        {"repeated route key", R"({"routes":[{"backend":"x","Backend":"y","backend":null}]})", {"", "", "", {{"", "y"}}}},
        {"unknown keys ignored anywhere",
         R"({"motd":{"a":[1,2,{"b":null}]},"routes":[{"weight":3,"serverAddress":"a","extra":[true]}],"n":-0.5e-3})",
         {"", "", "", {{"a", ""}}}},
        {"huge number under unknown key", R"({"x":1e400,"y":-123456789012345678901234567890e999,"listen":"l:1"})",
         {"l:1", "", "", {}}},
        {"huge mantissa", "{\"x\":" + std::string(400, '9') + ",\"default\":\"d:1\"}", {"", "d:1", "", {}}},
        {"deep nesting under unknown key", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}", {}},
        {"unpaired surrogate escape under unknown key", R"({"x":"\ud800","listen":"l:1"})", {"l:1", "", "", {}}},
        {"escapes decoded", R"({"routes":[{"serverAddress":"a\u0000b\"\\\/\u00e9"}]})",
         {"", "", "", {{std::string("a\0b\"\\/\xc3\xa9", 8), ""}}}},
        {"texts kept as written", R"({"listen":" x ","routes":[{"serverAddress":"MC.Example.COM."}]})",
         {" x ", "", "", {{"MC.Example.COM.", ""}}}},
        {"proxy protocol on a route and the default",
         R"({"proxyProtocol":true,"routes":[{"serverAddress":"a","backend":"b:1","proxyProtocol":true},{"serverAddress":"c"}]})",
         {"", "", "", {{"a", "b:1", true}, {"c", ""}}, true}},
        {"proxy protocol key case ignored", R"({"PROXYPROTOCOL":true,"routes":[{"ProxyProtocol":true}]})",
         {"", "", "", {{"", "", true}}, true}},
        {"proxy protocol: last non-null wins, null keeps it",
         R"({"proxyProtocol":true,"proxyprotocol":false,"ProxyProtocol":null,
             "routes":[{"proxyProtocol":false,"PROXYPROTOCOL":true,"proxyProtocol":null}]})",
         {"", "", "", {{"", "", true}}, false}},
        {"proxy protocol false and null", R"({"proxyProtocol":false,"routes":[{"proxyProtocol":null}]})",
         {"", "", "", {{"", ""}}, false}},
    };
    for (const auto& c : cases) {
        DecodeResult r = decodeConfig(c.json);
        // Stops the whole test at the first row that fails to decode, so later rows are not run;
        // the comparisons below only record a mismatch and go on.
        ASSERT_FALSE(r.Err) << c.name << ": " << r.Err->Text;
        EXPECT_EQ(r.Value.Listen, c.want.listen) << c.name;
        EXPECT_EQ(r.Value.Default, c.want.deflt) << c.name;
        EXPECT_EQ(r.Value.LogLevel, c.want.logLevel) << c.name;
        EXPECT_EQ(r.Value.Routes, c.want.routes) << c.name;
        EXPECT_EQ(r.Value.ProxyProtocol, c.want.proxyProtocol) << c.name;
    }
}

// A rejected text with two fragments that its message must contain. They are searched for
// separately, so neither their order nor the words around them are fixed.
struct Bad {
    const char* name;
    std::string json;
    const char* where;  // the position the message must name
    const char* what;   // a fragment of the message
};

// One row per rule that rejects a file; the message says where and what.
TEST(DecodeConfig, RejectsWithPositionAndReason) {
    const Bad cases[] = {
        {"empty file", "", "line 1, column 1", "empty"},
        {"only spaces", "  \n ", "line 2, column 2", "empty"},
        {"byte-order mark", "\xef\xbb\xbf{}", "line 1, column 1", "a byte-order mark"},
        {"trailing data", "{} {}", "line 1, column 4", "root must not be followed"},
        {"trailing after nul", std::string("{}\0x", 4), "line 1, column 3", "after the top-level value"},
        {"unclosed object", "{\"listen\":\"a\"", "line 1, column 14", "comma or '}'"},
        {"bad literal", "{\"x\":tru}", "line 1", "invalid value"},
        {"leading zero", "{\"x\":01}", "line 1", ""},
        {"bare control in string", "{\"x\":\"a\x01\"}", "line 1", ""},
        {"number for listen", "{\n  \"listen\": 25565\n}", "line 2", "\"listen\" must be a string or null, not a number"},
        {"bool for logLevel", R"({"logLevel":true})", "line 1", "\"logLevel\" must be a string or null, not a boolean"},
        {"object for routes", R"({"routes":{}})", "line 1", "\"routes\" must be an array or null, not an object"},
        {"string for a route", R"({"routes":["a"]})", "line 1", "a route must be an object or null, not a string"},
        {"array for backend", R"({"routes":[{"backend":["a"]}]})", "line 1", "\"backend\" must be a string or null, not an array"},
        {"string for proxyProtocol", R"({"proxyProtocol":"true"})", "line 1",
         "\"proxyProtocol\" must be a boolean or null, not a string"},
        {"number for a route's proxyProtocol", "{\"routes\":[{\n\"proxyProtocol\": 1}]}", "line 2",
         "\"proxyProtocol\" must be a boolean or null, not a number"},
        {"object for proxyProtocol, any case", R"({"PROXYprotocol":{}})", "line 1",
         "\"proxyProtocol\" must be a boolean or null, not an object"},
        {"array for a route's proxyProtocol", R"({"routes":[{"proxyProtocol":[true]}]})", "line 1",
         "\"proxyProtocol\" must be a boolean or null, not an array"},
        {"top-level array", "[]", "line 1", "the top-level value must be an object or null, not an array"},
        {"top-level string", "\"x\"", "line 1", "the top-level value must be an object or null, not a string"},
        {"huge number for listen", R"({"listen":1e400})", "line 1", "\"listen\" must be a string or null, not a number"},
        {"syntax error beats earlier type error", "{\"listen\":1,\n\"x\":}", "line 2", "invalid value"},
        {"invalid number after rewrite", R"({"x":1e400.5})", "line 1", ""},
        {"second minus after rewrite", R"({"x":1e400,"y":--1})", "line 1", ""},
    };
    for (const auto& c : cases) {
        DecodeResult r = decodeConfig(c.json);
        // Must hold before the message is read, as there is no error to look into when the text
        // was accepted.
        ASSERT_TRUE(r.Err) << c.name;
        EXPECT_NE(r.Err->Text.find(c.where), std::string::npos) << c.name << ": " << r.Err->Text;
        EXPECT_NE(r.Err->Text.find(c.what), std::string::npos) << c.name << ": " << r.Err->Text;
    }
}

// Checks that a table of a million entries is taken whole and in order; no time limit is set here.
TEST(DecodeConfig, LoadsAMillionRoutes) {
    std::string json = "{\"routes\":[";
    for (int i = 0; i < 1000000; ++i) {
        // The comma goes before every element but the first, since JSON allows none after the
        // last.
        if (i) json += ',';
        json += "{\"serverAddress\":\"s" + std::to_string(i) + ".example.com\",\"backend\":\"10.0.0.1:25565\"}";
    }
    json += "]}";
    DecodeResult r = decodeConfig(json);
    ASSERT_FALSE(r.Err);
    // Asserted rather than expected, so that index 999999 below is known to exist. That last entry
    // carries its own number, which shows that the order was kept.
    ASSERT_EQ(r.Value.Routes.size(), 1000000u);
    EXPECT_EQ(r.Value.Routes[999999].ServerAddress, "s999999.example.com");
}

TEST(StartupSummary, ListsRoutesAndDefaultInOrder) {
    Config c;
    applyDefaults(c);
    // With no routes and no default backend, the heading "routes:" still appears and the
    // "(default)" line is left out.
    EXPECT_EQ(summaryLines(c), (std::vector<std::string>{"quelvane starting on 0.0.0.0:25565", "routes:"}));
    EXPECT_FALSE(debugEnabled(c));

    // The same Config is reused with its fields overwritten, so applyDefaults is not needed again.
    c.Listen = "127.0.0.1:1";
    c.Routes = {{"a.example", "b:1"}, {"empty.example", ""}};
    c.Default = "d:2";
    // A route without a backend is still listed, and its line ends in the space after the arrow.
    EXPECT_EQ(summaryLines(c), (std::vector<std::string>{"quelvane starting on 127.0.0.1:1", "routes:",
                                                         "  a.example -> b:1", "  empty.example -> ",
                                                         "  (default) -> d:2"}));
}

// A backend that gets the PROXY protocol header is marked; a route without a
// backend is not (its clients go to the default, which has its own mark).
TEST(StartupSummary, MarksBackendsThatGetTheProxyHeader) {
    Config c;
    c.Listen = "[::]:25565";
    // The third member is the route's own proxy flag. The last route sets it without having a
    // backend, the one case where a set flag must leave no mark.
    c.Routes = {{"lobby.example.com", "10.0.0.5:25565", true}, {"plain.example", "10.0.0.6:1"}, {"none.example", "", true}};
    c.Default = "10.0.0.5:25565";
    c.ProxyProtocol = true;
    // The first route and the default share one backend address, yet each mark comes from its own
    // flag; the plain route stays unmarked although the default's flag is set.
    EXPECT_EQ(summaryLines(c), (std::vector<std::string>{"quelvane starting on [::]:25565", "routes:",
                                                         "  lobby.example.com -> 10.0.0.5:25565 (proxy protocol)",
                                                         "  plain.example -> 10.0.0.6:1", "  none.example -> ",
                                                         "  (default) -> 10.0.0.5:25565 (proxy protocol)"}));
}

// Without the keys the decoded file gives the summary it always gave.
TEST(StartupSummary, UnchangedWithoutTheProxyKeys) {
    DecodeResult r = decodeConfig(R"({"routes":[{"serverAddress":"a","backend":"b:1"},{"serverAddress":"e"}],"default":"d:2"})");
    ASSERT_FALSE(r.Err);
    // Supplies the listen address that the text leaves out, which the first expected line shows.
    applyDefaults(r.Value);
    EXPECT_EQ(summaryLines(r.Value), (std::vector<std::string>{"quelvane starting on 0.0.0.0:25565", "routes:",
                                                               "  a -> b:1", "  e -> ", "  (default) -> d:2"}));
}

// The level is compared as written: another case or a trailing space leaves debug off, and so does
// an empty level.
TEST(StartupSummary, DebugOnlyForExactlyDebug) {
    // The first pair spells out its type so that the braced pairs after it can take the same one.
    for (auto [level, on] : {std::pair{"debug", true}, {"DEBUG", false}, {"Debug", false}, {"debug ", false}, {"", false}}) {
        Config c;
        c.LogLevel = level;
        EXPECT_EQ(debugEnabled(c), on) << level;
    }
}

}  // namespace
}  // namespace quelvane
