#pragma once
#include <string_view>

namespace quelvane {

// True when the JSON key equals the field's ASCII name under simple Unicode
// case folding, code point by code point: "LISTEN" and "Listen" match
// "listen", and so do the Kelvin sign for "k" and the long s for "s".
bool keyFoldEquals(std::string_view key, std::string_view asciiName);

}  // namespace quelvane
