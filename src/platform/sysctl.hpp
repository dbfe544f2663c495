#pragma once
// Kernel settings read from /proc/sys at start-up.
#include <cstdint>
#include <optional>

namespace quelvane {

// The number a /proc/sys file holds; none when it cannot be read or does not
// start with a number.
std::optional<uint64_t> readSysctl(const char* path);

}  // namespace quelvane
