#include "config/parse_hints.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace quelvane {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The last byte before `at` that is not JSON white space, or 0.
char previousByte(std::string_view json, size_t at) {
    while (at > 0)
        if (!isSpace(json[--at])) return json[at];
    return 0;
}

// The bytes from `at` up to (not including) the first of `stops` or white
// space; empty when that run is too long to be worth showing.
std::string_view runFrom(std::string_view json, size_t at, std::string_view stops) {
    size_t end = at;
    while (end < json.size() && !isSpace(json[end]) && stops.find(json[end]) == std::string_view::npos) ++end;
    if (end - at > 100) return {};
    return json.substr(at, end - at);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// A quoted text, at `at`, in single quotes: its contents, or nothing when it
// does not close on the same line.
std::optional<std::string_view> singleQuoted(std::string_view json, size_t at) {
    size_t end = json.find_first_of("'\n", at + 1);
    if (end == std::string_view::npos || json[end] != '\'' || end - at > 100) return std::nullopt;
    return json.substr(at + 1, end - at - 1);
}

// A key where the reader wanted one: after "{" or after a member's comma.
std::optional<std::string> keyHint(std::string_view json, size_t at) {
    if (json[at] == '}') return std::nullopt;  // the trailing comma, told by the caller
    if (json[at] == '\'') {
        if (auto inside = singleQuoted(json, at))
            return fmt::format("a key in single quotes: JSON needs double quotes, as {}", quote(*inside));
        return std::nullopt;
    }
    std::string_view key = runFrom(json, at, ":,{}[]\"'/");
    if (key.empty()) return std::nullopt;
    return fmt::format("a key without quotes: write it in double quotes, as {}", quote(key));
}

// A value that the reader could not take: a text without quotes, or one in
// single quotes; the reader may have stopped inside it (after "0.0" of
// 0.0.0.0:25565, or after the "n" of nothing).
std::optional<std::string> valueHint(std::string_view json, size_t at) {
    if (json[at] == '\'') {
        if (auto inside = singleQuoted(json, at))
            return fmt::format("a text in single quotes: JSON needs double quotes, as {}", quote(*inside));
        return std::nullopt;
    }
    size_t start = at;
    while (start > 0 && !isSpace(json[start - 1]) && std::string_view(",:[{\"").find(json[start - 1]) == std::string_view::npos)
        --start;
    const char before = previousByte(json, start);
    if (before != ':' && before != '[' && before != ',') return std::nullopt;
    std::string_view value = runFrom(json, start, ",}]\"");
    // A number written wrong (01, 1.e5) is no text: the reader's text fits.
    if (value.empty() || value.find_first_of("{['") != std::string_view::npos ||
        value.find_first_not_of("0123456789.eE+-") == std::string_view::npos)
        return std::nullopt;
    for (std::string_view literal : {"true", "false", "null"}) {
        if (value == literal) return std::nullopt;
        if (equalsIgnoringCase(value, literal))
            return fmt::format("{} is not a JSON value: write it in lower case, as {}", value, literal);
        if (literal.starts_with(value)) return std::nullopt;  // a literal cut short: the reader's text says it
    }
    return fmt::format("a text without quotes: write it in double quotes, as {}", quote(value));
}

}  // namespace

std::string explainParseError(std::string_view json, size_t offset, rapidjson::ParseErrorCode code,
                              std::string readerText) {
    using namespace rapidjson;
    if (offset == 0 && json.starts_with("\xef\xbb\xbf"))
        return "a byte-order mark at the start of the file: JSON allows none; save the file as UTF-8 without it";
    if (offset >= json.size()) {
        if (code == kParseErrorStringMissQuotationMark)
            return "a text not closed at the end of the file: add its closing quote (\")";
        return readerText;
    }
    const char c = json[offset];
    if (c == '/' && offset + 1 < json.size() && (json[offset + 1] == '/' || json[offset + 1] == '*'))
        return fmt::format("a comment (\"{}\"): JSON allows none; remove it", json.substr(offset, 2));
    if ((c == '}' || c == ']') && previousByte(json, offset) == ',' &&
        (code == kParseErrorObjectMissName || code == kParseErrorValueInvalid))
        return fmt::format("a trailing comma before \"{}\": JSON allows none; remove it", c);
    // Inside a text the reader stops at the first control byte: a line feed
    // there is the end of a line that the text's closing quote is missing from.
    if (static_cast<unsigned char>(c) < 0x20 &&
        (code == kParseErrorStringEscapeInvalid || code == kParseErrorStringInvalidEncoding)) {
        if (c == '\n' || c == '\r') return "a text not closed at the end of the line: add its closing quote (\")";
        return fmt::format("a control character in a text: JSON needs it escaped, as \\u{:04x}", static_cast<int>(c));
    }
    std::optional<std::string> hint;
    if (code == kParseErrorObjectMissName) hint = keyHint(json, offset);
    else if (code == kParseErrorValueInvalid || code == kParseErrorObjectMissCommaOrCurlyBracket ||
             code == kParseErrorArrayMissCommaOrSquareBracket)
        hint = valueHint(json, offset);
    return hint ? std::move(*hint) : std::move(readerText);
}

}  // namespace quelvane
