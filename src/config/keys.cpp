#include "config/keys.hpp"

#include <utf8proc.h>

namespace quelvane {
namespace {

// The simple case fold of one code point, or -1 when its only folding is to
// several code points (those never fold to a single ASCII letter).
utf8proc_int32_t foldOne(utf8proc_int32_t cp) {
    utf8proc_int32_t out[4];
    int lastBoundClass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(cp, out, 4, UTF8PROC_CASEFOLD, &lastBoundClass);
    return n == 1 ? out[0] : -1;
}

}  // namespace

bool keyFoldEquals(std::string_view key, std::string_view asciiName) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
    size_t pos = 0;
    for (char want : asciiName) {
        if (pos >= key.size()) return false;
        utf8proc_int32_t cp;
        utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(key.size() - pos), &cp);
        if (len <= 0) return false;
        pos += static_cast<size_t>(len);
        if (foldOne(cp) != foldOne(static_cast<unsigned char>(want))) return false;
    }
    return pos == key.size();
}

}  // namespace quelvane
