// Fuzzes %q quoting of arbitrary bytes, as log lines show client-supplied text.
//
// Invariants:
//  - the output starts and ends with a double quote and is valid UTF-8 with
//    no raw control byte (below 0x20, or 0x7f) and no unescaped quote inside;
//  - reading the escapes back gives the input exactly (nothing lost, nothing
//    ambiguous), and each escape is the one the rules call for: \a \b \f \n
//    \r \t \v for those controls, \x for other controls, delete and bytes that
//    are not valid UTF-8 (never for a valid sequence), \u or \U for valid
//    code points that are not printable (never for printable ones or ASCII),
//    and raw non-ASCII characters only when printable;
//  - printable valid UTF-8 without a quote or backslash comes out unchanged
//    between the quotes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "check.hpp"
#include "platform/quote.hpp"

namespace quelvane::fuzz {
namespace {

struct Decoded {
    uint32_t Cp = 0;
    size_t Len = 0;
};

// One strictly valid UTF-8 sequence at `i` (no overlong form, no surrogate,
// nothing past U+10FFFF), or nothing.
std::optional<Decoded> utf8At(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xc0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(k) & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return Decoded{cp, len};
}

// Printable as log lines mean it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool printable(uint32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

std::optional<uint32_t> lowerHex(std::string_view s, size_t from, size_t digits) {
    if (from + digits > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = from; k < from + digits; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (cp & 0x3f));
}

// Reads one escape at in[i] (a backslash) back into `out`, checking that it is
// the escape the rules call for; returns its length.
template <typename Where>
size_t escape(std::string_view in, size_t i, std::string_view input, std::string& out, const Where& here) {
    static constexpr std::string_view kNamed = "abfnrtv";
    static constexpr std::string_view kNamedBytes = "\a\b\f\n\r\t\v";
    FUZZ_CHECK(i + 1 < in.size(), here() + ": dangling backslash");
    char e = in[i + 1];
    if (e == '"' || e == '\\') {
        out += e;
        return 2;
    }
    if (auto n = kNamed.find(e); n != std::string_view::npos) {
        out += kNamedBytes[n];
        return 2;
    }
    if (e == 'x') {
        auto v = lowerHex(in, i + 2, 2);
        FUZZ_CHECK(v, here() + ": \\x without two lowercase hex digits");
        if (*v < 0x80) {
            FUZZ_CHECK((*v < 0x20 && kNamedBytes.find(static_cast<char>(*v)) == std::string_view::npos) || *v == 0x7f,
                       here() + ": \\x for an ASCII byte that has another form");
        } else {
            // The byte stands at out.size() in the input: it must not start a valid sequence.
            FUZZ_CHECK(out.size() < input.size() && !utf8At(input, out.size()), here() + ": \\x inside valid UTF-8");
        }
        out += static_cast<char>(*v);
        return 4;
    }
    FUZZ_CHECK(e == 'u' || e == 'U', here() + ": unknown escape");
    size_t digits = e == 'u' ? 4 : 8;
    auto v = lowerHex(in, i + 2, digits);
    FUZZ_CHECK(v, here() + ": \\" + e + " without " + std::to_string(digits) + " lowercase hex digits");
    FUZZ_CHECK(e == 'u' ? (*v >= 0x80 && *v < 0x10000) : (*v >= 0x10000 && *v <= 0x10ffff),
               here() + ": code point out of range for its escape");
    FUZZ_CHECK(*v < 0xd800 || *v > 0xdfff, here() + ": escaped surrogate");
    FUZZ_CHECK(!printable(*v), here() + ": printable character escaped");
    putUtf8(out, *v);
    return 2 + digits;
}

// Reads the quoted text back, checking each piece against the input it stands
// for; returns the bytes it stands for.
std::string unquote(std::string_view q, std::string_view input) {
    // Messages are built only when a check fails.
    auto at = [&] { return "quote(" + show(input) + ") = " + show(q); };
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', at() + ": not in double quotes");
    std::string_view in = q.substr(1, q.size() - 2);
    std::string out;
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        auto here = [&] { return at() + " at " + std::to_string(i + 1); };
        size_t before = out.size();
        if (c == '\\') {
            i += escape(in, i, input, out, here);
        } else {
            FUZZ_CHECK(c != '"', here() + ": unescaped quote");
            FUZZ_CHECK(c >= 0x20 && c != 0x7f, here() + ": raw control byte");
            auto d = utf8At(in, i);
            FUZZ_CHECK(d, here() + ": invalid UTF-8");
            FUZZ_CHECK(d->Cp < 0x80 || printable(d->Cp), here() + ": raw non-printable character");
            out.append(in.substr(i, d->Len));
            i += d->Len;
        }
        FUZZ_CHECK(input.substr(before, out.size() - before) == std::string_view(out).substr(before),
                   here() + ": stands for other bytes than the input's");
    }
    return out;
}

bool printableText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto d = utf8At(s, i);
        if (!d || d->Cp == '"' || d->Cp == '\\' || !printable(d->Cp)) return false;
        i += d->Len;
    }
    return true;
}

}  // namespace
}  // namespace quelvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelvane::fuzz;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string q = quelvane::quote(input);
    std::string back = unquote(q, input);
    FUZZ_CHECK(back == input, "quote(" + show(input) + ") = " + show(q) + " reads back as " + show(back));
    if (printableText(input)) {
        FUZZ_CHECK(q == "\"" + std::string(input) + "\"", "printable " + show(input) + " changed: " + show(q));
    }
    return 0;
}
