#pragma once
// The host's nft, run for what earlier versions left in the firewall.
#include <expected>
#include <string>
#include <vector>

namespace quelvane {

// Runs /usr/sbin/nft with `args` (no shell), with an empty environment, and
// returns what it printed on standard output once it has exited 0; an error
// when nft is not installed, cannot be started or fails (its standard error
// is not kept: "no such table" is an answer here, not a fault).
std::expected<std::string, std::string> runNft(const std::vector<std::string>& args);

}  // namespace quelvane
