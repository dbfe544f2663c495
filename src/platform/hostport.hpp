#pragma once
// host:port texts, as used for the listen address, backend addresses and the
// client addresses shown in log lines.
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "platform/error.hpp"

namespace quelvane {

// Parts of the text split, which must outlive them.
struct HostPort {
    std::string_view Host;  // without the square brackets of an IPv6 literal
    std::string_view Port;  // as written
};

struct SplitResult {
    HostPort Value;
    bool Ok = false;
    std::string Problem;  // why the text is not host:port, when !Ok
};

// Splits "host:port" or "[host]:port". The host may be empty; the port is
// taken as written (see parsePort). A text holding a zero byte is refused.
SplitResult splitHostPort(std::string_view text);

// A decimal port number in 0..65535, or -1.
int parsePort(std::string_view port);

// "a.b.c.d:port" for IPv4 (including IPv4-mapped IPv6), "[v6]:port" otherwise.
std::string formatEndpoint(const sockaddr* addr);

}  // namespace quelvane
