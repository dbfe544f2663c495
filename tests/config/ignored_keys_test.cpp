#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/nearest_key.hpp"

namespace quelvane {
namespace {

struct Seen {
    std::string key;
    size_t line, column;
    bool inRoute;
    bool operator==(const Seen&) const = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
        *os << "{" << s.key << " " << s.line << ":" << s.column << (s.inRoute ? " in route}" : "}");
    }
};

std::vector<Seen> ignoredIn(const std::string& json) {
    DecodeResult r = decodeConfig(json);
    EXPECT_FALSE(r.Err) << json << ": " << r.Err->Text;
    std::vector<Seen> seen;
    for (const auto& k : r.Ignored) seen.push_back({k.Key, k.Line, k.Column, k.InRoute});
    return seen;
}

// Exactly the keys that the decoder drops are recorded, where their opening
// quote is; keys that fill a field (in any case) and keys inside an ignored
// value are not.
TEST(IgnoredKeys, RecordsEveryKeyThatNamesNoFieldWhereItIs) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<Seen> want;
    } cases[] = {
        {"none", R"({"listen":"a:1","Routes":[{"SERVERADDRESS":"a","backend":"b"}],"DEFAULT":"d:1"})", {}},
        {"misspelt routes", "{\n  \"listen\": \"a:1\",\n  \"rotues\": []\n}", {{"rotues", 3, 3, false}}},
        {"in a route", "{\"routes\": [\n\t{\"serverAddress\": \"a\", \"backnd\": \"b:1\"}]}", {{"backnd", 2, 25, true}}},
        {"only the outer key of an ignored value", R"({"motd":{"listen":1,"x":[{"y":2}]},"n":0})",
         {{"motd", 1, 2, false}, {"n", 1, 36, false}}},
        {"a key of the other level", R"({"backend":"b:1","routes":[{"listen":"a:1"}]})",
         {{"backend", 1, 2, false}, {"listen", 1, 29, true}}},
        {"every repeat", R"({"x":1,"X":2,"x":null})", {{"x", 1, 2, false}, {"X", 1, 8, false}, {"x", 1, 14, false}}},
        {"escapes decoded, column of the opening quote", R"({"a\"b":1, "c\\":2, "\u00e9":3})",
         {{"a\"b", 1, 2, false}, {"c\\", 1, 12, false}, {"\xc3\xa9", 1, 21, false}}},
        {"column counts bytes, lines count line feeds", "{\"\xc3\xa9\":1,\r\n\"z\":2}",
         {{"\xc3\xa9", 1, 2, false}, {"z", 2, 1, false}}},
        {"after a number that needs a second read", R"({"big":1e400,"listne":"a:1"})",
         {{"big", 1, 2, false}, {"listne", 1, 14, false}}},
        {"null route element has none", R"({"routes":[null,{"weight":1}]})", {{"weight", 1, 18, true}}},
        {"the dotless i folds to no known key", "{\"l\xc4\xb1sten\":\"x:1\"}", {{"l\xc4\xb1sten", 1, 2, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ignoredIn(c.json), c.want) << c.name;
}

// The known keys are the decoder's own: each fills a field (none of them is
// reported as ignored), in its own level only.
TEST(IgnoredKeys, KnownKeysAreTheDecodersTables) {
    const auto top = knownKeys(false), route = knownKeys(true);
    for (std::string_view k : {"listen", "routes", "default", "logLevel"})
        EXPECT_NE(std::find(top.begin(), top.end(), k), top.end()) << k;
    for (std::string_view k : {"serverAddress", "backend"})
        EXPECT_NE(std::find(route.begin(), route.end(), k), route.end()) << k;
    for (std::string_view k : top) {
        DecodeResult r = decodeConfig("{\"" + std::string(k) + "\":null}");
        EXPECT_FALSE(r.Err) << k;
        EXPECT_TRUE(r.Ignored.empty()) << k;
    }
    for (std::string_view k : route) {
        DecodeResult r = decodeConfig("{\"routes\":[{\"" + std::string(k) + "\":null}]}");
        EXPECT_FALSE(r.Err) << k;
        EXPECT_TRUE(r.Ignored.empty()) << k;
    }
}

// A file that does not load reports no ignored key: there is no summary to
// hold them against.
TEST(IgnoredKeys, NoneForAFileThatDoesNotLoad) {
    for (const char* json : {R"({"rotues":[],})", R"({"rotues":[],"listen":1})"}) {
        DecodeResult r = decodeConfig(json);
        EXPECT_TRUE(r.Err) << json;
        EXPECT_TRUE(r.Ignored.empty()) << json;
    }
}

TEST(NearestKey, CountsEditsAndSwapsIgnoringCase) {
    struct Case {
        const char *a, *b;
        size_t d;
    } cases[] = {
        {"routes", "routes", 0}, {"ROUTES", "routes", 0}, {"rotues", "routes", 1}, {"route", "routes", 1},
        {"rouutes", "routes", 1}, {"ruotse", "routes", 2}, {"", "listen", 6}, {"backend", "", 7},
        {"lsiten", "listen", 1}, {"defualt", "default", 1}, {"serveradress", "serverAddress", 1},
        {"ca", "abc", 3},  // no edit is counted twice (not 2, which a full transposition distance gives)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyDistance(c.a, c.b), c.d) << c.a << " " << c.b;
        EXPECT_EQ(keyDistance(c.b, c.a), c.d) << c.b << " " << c.a;
    }
}

// What quelvane-check prints for each ignored key: a suggestion only for a
// near miss of a key of the same level.
TEST(NearestKey, SuggestsOnlyANearKeyOfTheSameLevel) {
    struct Case {
        IgnoredKey key;
        const char* line;
    } cases[] = {
        {{"rotues", 3, 5, false}, R"(unknown key "rotues" at line 3, column 5: did you mean "routes"?)"},
        {{"Listne", 1, 2, false}, R"(unknown key "Listne" at line 1, column 2: did you mean "listen"?)"},
        {{"default ", 1, 2, false}, R"(unknown key "default " at line 1, column 2: did you mean "default"?)"},
        {{"loglvl", 1, 2, false}, R"(unknown key "loglvl" at line 1, column 2: did you mean "logLevel"?)"},
        {{"backends", 2, 9, true}, R"(unknown key "backends" at line 2, column 9: did you mean "backend"?)"},
        {{"serverAdress", 2, 9, true}, R"(unknown key "serverAdress" at line 2, column 9: did you mean "serverAddress"?)"},
        {{"backend", 1, 2, false}, R"(unknown key "backend" at line 1, column 2)"},  // a route's key, at the top
        {{"listen", 1, 2, true}, R"(unknown key "listen" at line 1, column 2)"},
        {{"motd", 1, 2, false}, R"(unknown key "motd" at line 1, column 2)"},
        {{"port", 1, 2, false}, R"(unknown key "port" at line 1, column 2)"},
        {{"rts", 1, 2, false}, R"(unknown key "rts" at line 1, column 2)"},  // 3 edits: too far
        {{"lst", 1, 2, false}, R"(unknown key "lst" at line 1, column 2)"},
        {{"a\nb", 1, 2, false}, R"(unknown key "a\nb" at line 1, column 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ignoredKeyLine(c.key), c.line) << c.key.Key;
}

}  // namespace
}  // namespace quelvane
