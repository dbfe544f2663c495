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

// A key that names no field, which the program ignores (at the top level or
// in a route): what quelvane-check reports.
struct IgnoredKey {
    std::string Key;  // as decoded, escapes resolved
    size_t Line = 0, Column = 0;  // of its opening quote, counted in bytes from 1
    bool InRoute = false;
};

struct DecodeResult {
    Config Value;
    std::optional<Error> Err;  // set when the text is not an acceptable config
    std::vector<IgnoredKey> Ignored;  // in file order
};

// Decodes the JSON text of a configuration file. The whole text is checked for
// syntax before a type error is reported, so a syntax error always wins.
DecodeResult decodeConfig(std::string_view json);

// The keys that name a field, as the decoder knows them: at the top level or
// in a route.
std::vector<std::string_view> knownKeys(bool inRoute);

// Fills the defaults that an empty field stands for.
void applyDefaults(Config& config);

// True exactly when LogLevel is "debug" (case matters).
bool debugEnabled(const Config& config);

// The start-up summary, one entry per log line, in order.
std::vector<std::string> summaryLines(const Config& config);

}  // namespace quelvane
