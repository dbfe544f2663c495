#pragma once
// A failed invariant ends the fuzz run with a message and an abort, which
// libFuzzer reports as a crash and saves with its input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quelvane::fuzz {

[[noreturn]] inline void fail(const char* cond, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n%s\n", file, line, cond, detail.c_str());
    std::abort();
}

// Printable rendering of bytes for failure messages.
inline std::string show(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out + "\"";
}

}  // namespace quelvane::fuzz

#define FUZZ_CHECK(cond, detail) \
    do { \
        if (!(cond)) ::quelvane::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)
