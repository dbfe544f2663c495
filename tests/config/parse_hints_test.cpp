/*
 * Feeds malformed JSON texts to decodeConfig and compares the error text of each with the exact
 * wording and position expected. One table holds the inputs: first the mistakes that get a hint,
 * then those that keep the parser's plain message. A single loop decodes the rows one by one, with
 * no state carried between them, so a new mistake needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace quelvane {
namespace {

// The commonest mistakes in a file written by hand, each named with what to
// do, at the place the reader stopped; what no hint fits keeps the reader's
// own text.
TEST(ParseHints, NameTheMistakeAndWhatToDo) {
    struct Case {
        const char* name;
        // Built from a literal, so it ends at the first zero byte: a row that needs one inside its
        // text must give the length too.
        std::string json;
        const char* error;  // the whole text that follows "parse config: "
    } cases[] = {
        {"trailing comma in an object", "{\n  \"listen\": \"a:1\",\n}",
         R"(line 3, column 1: a trailing comma before "}": JSON allows none; remove it)"},
        {"trailing comma in a list", R"({"routes": [{"serverAddress": "a"}, ]})",
         R"(line 1, column 37: a trailing comma before "]": JSON allows none; remove it)"},
        {"line comment", "{\n  // the lobby\n  \"listen\": \"a:1\"\n}",
         R"(line 2, column 3: a comment ("//"): JSON allows none; remove it)"},
        {"block comment after a value", R"({"listen": "a:1" /* public */})",
         R"(line 1, column 18: a comment ("/*"): JSON allows none; remove it)"},
        {"comment after the value", "{}\n// end\n", R"(line 2, column 1: a comment ("//"): JSON allows none; remove it)"},
        {"byte-order mark", "\xef\xbb\xbf{\"listen\": \"a:1\"}",
         "line 1, column 1: a byte-order mark at the start of the file: JSON allows none; save the file as UTF-8 "
         "without it"},
        {"unquoted key", R"({listen: "a:1"})",
         R"(line 1, column 2: a key without quotes: write it in double quotes, as "listen")"},
        {"unquoted key after a member", "{\"listen\": \"a:1\",\n  default: \"d:1\"}",
         R"(line 2, column 3: a key without quotes: write it in double quotes, as "default")"},
        {"key in single quotes", R"({'listen': "a:1"})",
         R"(line 1, column 2: a key in single quotes: JSON needs double quotes, as "listen")"},
        {"unquoted text", R"({"default": mc.example.com:25565})",
         R"(line 1, column 13: a text without quotes: write it in double quotes, as "mc.example.com:25565")"},
        {"unquoted address that starts as a number", R"({"listen": 0.0.0.0:25565})",
         R"(line 1, column 15: a text without quotes: write it in double quotes, as "0.0.0.0:25565")"},
        {"text without its opening quote", R"({"routes": [{"backend": 10.0.0.5:25565"}]})",
         R"(line 1, column 29: a text without quotes: write it in double quotes, as "10.0.0.5:25565")"},
        {"text in single quotes", R"({"listen": 'a:1'})",
         R"(line 1, column 12: a text in single quotes: JSON needs double quotes, as "a:1")"},
        {"text not closed at the end of a line", "{\"listen\": \"a:1,\n \"default\": \"d:1\"}",
         R"(line 1, column 17: a text not closed at the end of the line: add its closing quote ("))"},
        {"text not closed at the end of the file", R"({"listen": "a:1)",
         R"(line 1, column 16: a text not closed at the end of the file: add its closing quote ("))"},
        {"control byte in a text", "{\"listen\": \"a\x01\"}",
         R"(line 1, column 14: a control character in a text: JSON needs it escaped, as \u0001)"},
        {"capital literal", R"({"routes": True})",
         "line 1, column 12: True is not a JSON value: write it in lower case, as true"},
        // No hint fits: the reader's own text.
        {"literal cut short", R"({"x": tru})", "line 1, column 10: invalid value"},
        {"leading zero", R"({"x": 01})", "line 1, column 8: missing a comma or '}' after an object member"},
        {"two numbers", R"({"x": [1 2]})", "line 1, column 10: missing a comma or ']' after an array element"},
        {"two texts", R"({"x": "a" "b"})", "line 1, column 11: missing a comma or '}' after an object member"},
        {"missing colon", R"({"x" 1})", "line 1, column 6: missing a colon after a name of object member"},
        {"value missing", "{\"x\":}", "line 1, column 6: invalid value"},
        {"comma alone", "{\"x\":[,]}", "line 1, column 7: invalid value"},
        {"object not closed", R"({"listen": "a:1")", "line 1, column 17: missing a comma or '}' after an object member"},
        {"empty", "", "line 1, column 1: the document is empty"},
    };
    for (const auto& c : cases) {
        DecodeResult r = decodeConfig(c.json);
        // Stops the whole test when a row decodes without an error, because the next line reads
        // through Err. The rows after it are then not run.
        ASSERT_TRUE(r.Err) << c.name;
        // Compares the full text, so a change to a hint's wording, line or column must be made in
        // the table too. A mismatch here is reported by name and the loop goes on to the next row.
        EXPECT_EQ(r.Err->Text, c.error) << c.name;
    }
}

}  // namespace
}  // namespace quelvane
