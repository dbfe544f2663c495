#pragma once
// Whole numbers read from text that must be nothing else (a /proc field, a
// command-line argument): no sign, no spaces, no trailing characters.
#include <charconv>
#include <string_view>
#include <system_error>

namespace quelvane {

template <class T>
bool parseWhole(std::string_view text, T& value, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace quelvane
