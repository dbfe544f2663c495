#include "drain/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/numbers.hpp"

namespace quelvane {
namespace {

// A file of a few bytes; anything longer is not an address.
constexpr size_t kMostText = 128;

}  // namespace

std::expected<PublicAddress, std::string> parsePublicAddress(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto bad = [&](const char* why) {
        return std::unexpected(std::string(why) + ": \"" + std::string(text.substr(0, kMostText)) + "\"");
    };
    std::string_view host, port;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("not [IPv6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return bad("not HOST:PORT (an IPv6 address goes in brackets)");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }

    PublicAddress pub;
    if (!parseWhole(port, pub.Port) || pub.Port == 0) return bad("no port number in 1-65535");
    // inet_pton reads up to a zero byte: the host goes through a bounded,
    // terminated copy. A zone ("%eth0") is refused, as the listener's own
    // address written by the generation never has one.
    char literal[INET6_ADDRSTRLEN] = {};
    if (host.empty() || host.size() >= sizeof literal || host.find('\0') != std::string_view::npos)
        return bad("not an IP address");
    std::memcpy(literal, host.data(), host.size());
    const bool bracketed = text.starts_with('[');
    if (!bracketed && ::inet_pton(AF_INET, literal, pub.Ip.data()) == 1) {
        pub.Family = AF_INET;
    } else if (bracketed && ::inet_pton(AF_INET6, literal, pub.Ip.data()) == 1) {
        pub.Family = AF_INET6;
    } else {
        return bad("not an IP address");
    }
    // Only the unspecified address as written is a wildcard ("::ffff:0.0.0.0"
    // is IPv4's 0.0.0.0, which no connection arrives at), as in the steering.
    if (std::all_of(pub.Ip.begin(), pub.Ip.end(), [](uint8_t b) { return b == 0; })) {
        pub.Family = AF_UNSPEC;
        return pub;
    }
    in6_addr six;
    std::memcpy(&six, pub.Ip.data(), sizeof six);
    if (pub.Family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six)) {
        pub.Family = AF_INET;
        std::memmove(pub.Ip.data(), pub.Ip.data() + 12, 4);
        std::memset(pub.Ip.data() + 4, 0, 12);
    }
    return pub;
}

std::expected<PublicAddress, std::string> readPublicAddress(const std::string& path) {
    char text[kMostText + 1];
    size_t size = 0;
    if (path == "-") {
        // Standard input, which the unit opens on the root-only file as
        // root: the address needs no credential (systemd mounts one file
        // system per unit for those, which makes every later start of a
        // sandboxed process slower).
        while (size < sizeof text) {
            const ssize_t got = ::read(STDIN_FILENO, text + size, sizeof text - size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(std::string("read standard input: ") + std::strerror(errno));
            if (got == 0) break;
            size += static_cast<size_t>(got);
        }
    } else {
        std::ifstream in(path);
        if (!in) return std::unexpected("read " + path + ": " + std::strerror(errno));
        in.read(text, sizeof text);
        if (in.bad()) return std::unexpected("read " + path + ": " + std::strerror(errno));
        size = static_cast<size_t>(in.gcount());
    }
    const std::string name = path == "-" ? "standard input" : path;
    if (size > kMostText) return std::unexpected(name + ": longer than an address");
    auto pub = parsePublicAddress(std::string_view(text, size));
    if (!pub) return std::unexpected(name + ": " + pub.error());
    return pub;
}

}  // namespace quelvane
