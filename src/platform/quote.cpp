#include "platform/quote.hpp"

#include <utf8proc.h>

namespace quelvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isPrintable(utf8proc_int32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
}

void appendCodePointEscape(std::string& out, utf8proc_int32_t cp) {
    int digits = cp < 0x10000 ? 4 : 8;
    out += digits == 4 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Appends nothing when it returns false, which lets the caller fall back to a hex escape.
bool appendControlEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\a': out += "\\a"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\v': out += "\\v"; return true;
        default: return false;
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else if (!appendControlEscape(out, c)) {
                appendHexByte(out, c);
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        // utf8proc_iterate rejects overlong forms, surrogates and values past
        // U+10FFFF; each byte of such a sequence is escaped on its own.
        utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // Moving on by one byte lets decoding recover at the next good character: e2 82 41 gives
        // \xe2\x82A.
        if (len <= 0) {
            appendHexByte(out, c);
            ++i;
            continue;
        }
        if (isPrintable(cp)) {
            out.append(text.substr(i, static_cast<size_t>(len)));
        } else {
            appendCodePointEscape(out, cp);
        }
        i += static_cast<size_t>(len);
    }
    out += '"';
    return out;
}

}  // namespace quelvane
