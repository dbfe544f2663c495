#pragma once
// The configuration record: loaded once at start-up, never changed afterwards,
// read without locks by every loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelvane {

inline constexpr std::string_view defaultConfigPath = "/etc/quelvane/config.json";
inline constexpr std::string_view defaultListen = "0.0.0.0:25565";

struct Route {
    std::string ServerAddress;  // compared byte for byte with the handshake's
    std::string Backend;        // host:port; empty sends the client to Default
    // Backend gets a PROXY protocol header first. A route without a backend
    // sends its clients to Default, which follows Config::ProxyProtocol.
    bool ProxyProtocol = false;

    bool operator==(const Route&) const = default;
};

struct Config {
    std::string Listen;
    std::vector<Route> Routes;  // in file order
    std::string Default;
    std::string LogLevel;
    bool ProxyProtocol = false;  // Default gets a PROXY protocol header first
};

struct DecodeResult {
    Config Value;
    std::optional<Error> Err;  // set when the text is not an acceptable config
};

// Decodes the JSON text of a configuration file. The whole text is checked for
// syntax before a type error is reported, so a syntax error always wins.
DecodeResult decodeConfig(std::string_view json);

// Fills the defaults that an empty field stands for.
void applyDefaults(Config& config);

// True exactly when LogLevel is "debug" (case matters).
bool debugEnabled(const Config& config);

// The start-up summary, one entry per log line, in order.
std::vector<std::string> summaryLines(const Config& config);

}  // namespace quelvane
