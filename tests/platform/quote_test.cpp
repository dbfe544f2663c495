/*
 * Feeds quote() a table of byte strings and compares each result with the exact text expected,
 * surrounding quotation marks included.
 */
#include <gtest/gtest.h>

#include "platform/quote.hpp"

namespace quelvane {
namespace {

struct QuoteCase {
    const char* name;
    // Holds a length of its own, so the "nul" case can carry a zero byte: built from a bare
    // literal, it would end after the x.
    std::string in;
    std::string out;
};

// Log lines show client-supplied text through quote(): every control byte and
// every byte of invalid UTF-8 must come out escaped, printable text untouched.
TEST(Quote, EscapesExactlyWhatIsNotPrintable) {
    const QuoteCase cases[] = {
        {"empty", "", R"("")"},
        {"plain", "mc.example.com", R"("mc.example.com")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"nul", std::string("x\0y", 3), R"("x\x00y")"},
        {"other control", "\x1b", R"("\x1b")"},
        {"delete", "\x7f", R"("\x7f")"},
        {"c1 control", "\xc2\x85", R"("\u0085")"},
        {"lone continuation", "\x80", R"("\x80")"},
        {"invalid lead", "\xff", R"("\xff")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"overlong nul", "\xc0\x80", R"("\xc0\x80")"},
        {"overlong slash", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"truncated then ascii", "\xe2\x82" "A", R"("\xe2\x82A")"},
        {"no-break space", "\xc2\xa0", R"("\u00a0")"},
        {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
        {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        {"unassigned supplementary", "\xf3\xa0\x82\x80", R"("\U000e0080")"},
        {"private use", "\xee\x80\x80", R"("\ue000")"},
        {"replacement char literal", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"latin", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"euro", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
        {"cjk", "\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
    };
    // EXPECT lets the remaining cases run after a mismatch; the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quelvane
