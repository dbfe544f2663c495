#include "config/nearest_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace quelvane {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The optimal string alignment distance: Levenshtein's, with a swap of two
// neighbours as one edit, the commonest slip of typing.
size_t keyDistance(std::string_view a, std::string_view b) {
    const size_t n = b.size();
    std::vector<size_t> before(n + 1), previous(n + 1), current(n + 1);
    for (size_t j = 0; j <= n; ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= n; ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

std::optional<std::string_view> nearestKey(std::string_view key, const std::vector<std::string_view>& known) {
    std::optional<std::string_view> best;
    size_t bestDistance = 0;
    for (std::string_view k : known) {
        const size_t d = keyDistance(key, k);
        if (d > 2 || 3 * d > k.size()) continue;
        if (!best || d < bestDistance) best = k, bestDistance = d;
    }
    return best;
}

std::string ignoredKeyLine(const IgnoredKey& ignored) {
    std::string line = fmt::format("unknown key {} at line {}, column {}", quote(ignored.Key), ignored.Line,
                                   ignored.Column);
    // A key of a few hundred bytes is no misspelling; the distance's cost grows
    // with the product of the lengths.
    if (ignored.Key.size() <= 64)
        if (auto near = nearestKey(ignored.Key, knownKeys(ignored.InRoute)))
            line += fmt::format(": did you mean {}?", quote(*near));
    return line;
}

}  // namespace quelvane
