#pragma once
// RapidJSON refuses two things that are valid JSON: a number too large for a
// double (1e400) and a \u escape of an unpaired high surrogate. Neither value
// is ever used by the configuration (no field is a number, and Unicode text
// keeps its replacement character), so they are rewritten before a second read.
#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/error/error.h>

namespace quelvane {

bool isLenientCase(rapidjson::ParseErrorCode code);

// A copy of the text in which, from `from` on and outside no string, every
// number becomes "0" padded with spaces, and inside strings every unpaired
// high-surrogate escape becomes \uFFFD. Offsets do not move, and text that
// was not valid JSON stays invalid at the same place.
std::string rewriteForReader(std::string_view json, size_t from);

}  // namespace quelvane
