#pragma once
// Socket options as small named helpers; each error names the option so a
// failure reads like "setsockopt TCP_KEEPIDLE: Bad file descriptor".
#include <chrono>
#include <expected>

#include "platform/error.hpp"

namespace quelvane {

inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

std::expected<void, Error> setNoDelay(int fd);
std::expected<void, Error> setKeepAlive(int fd, std::chrono::seconds idle, std::chrono::seconds interval, int probes);
std::expected<void, Error> setReuseAddress(int fd);
std::expected<void, Error> setV6Only(int fd, bool on);
std::expected<void, Error> setNonBlocking(int fd);

// Nagle off and keep-alive 15 s / 15 s / 9 probes: what every connection the
// service makes or accepts carries.
std::expected<void, Error> setConnectionOptions(int fd);

}  // namespace quelvane
