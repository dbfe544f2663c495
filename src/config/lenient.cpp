#include "config/lenient.hpp"

namespace quelvane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the longest valid JSON number starting at `at`, or 0.
size_t numberLength(std::string_view s, size_t at) {
    size_t i = at;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !isDigit(s[i])) return 0;
    if (s[i] == '0') ++i;
    else
        while (i < s.size() && isDigit(s[i])) ++i;
    if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
        i += 2;
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j])) ++j;
            i = j;
        }
    }
    return i - at;
}

// The value of the four hex digits after "\u" at `at`, or -1.
long escapeValue(std::string_view s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
        if (!isHex(s[k])) return -1;
        char c = s[k];
        v = v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

}  // namespace

bool isLenientCase(rapidjson::ParseErrorCode code) {
    return code == rapidjson::kParseErrorNumberTooBig || code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
}

std::string rewriteForReader(std::string_view json, size_t from) {
    std::string out(json);
    // `from` is where the reader failed: at a number or at an escape inside a
    // string. Step back to the string's opening quote in the second case.
    size_t i = from;
    bool inString = false;
    if (i < out.size() && out[i] == '\\') {
        inString = true;
    }
    while (i < out.size()) {
        char c = out[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                ++i;
            } else if (c == '\\') {
                long v = escapeValue(out, i);
                if (v >= 0xD800 && v <= 0xDBFF) {
                    long next = escapeValue(out, i + 6);
                    if (next >= 0xDC00 && next <= 0xDFFF) {
                        i += 12;
                        continue;
                    }
                    out.replace(i, 6, "\\uFFFD");
                }
                i += (v >= 0) ? 6 : 2;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
        } else if (c == '-' || isDigit(c)) {
            size_t n = numberLength(out, i);
            if (n == 0) {
                ++i;
                continue;
            }
            // The sign stays, so that text which was not JSON (a second
            // minus before the number) does not become JSON.
            const size_t digits = out[i] == '-' ? i + 1 : i;
            out.replace(digits, n - (digits - i), std::string(n - (digits - i), ' '));
            out[digits] = '0';
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace quelvane
