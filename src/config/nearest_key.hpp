#pragma once
// What quelvane-check says about a key that the program ignores: the known
// key that it is most likely a misspelling of.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace quelvane {

// Edits (insertions, deletions, substitutions, swaps of two neighbours)
// between the two texts, letter case aside.
size_t keyDistance(std::string_view a, std::string_view b);

// The known key nearest to `key`, when it is near enough to be a misspelling:
// at most two edits, and at most one per three letters of the known key
// ("rotues" for "routes", not "port" for "routes"). The first of the nearest.
std::optional<std::string_view> nearestKey(std::string_view key, const std::vector<std::string_view>& known);

// unknown key "rotues" at line 3, column 5: did you mean "routes"?
std::string ignoredKeyLine(const IgnoredKey& ignored);

}  // namespace quelvane
