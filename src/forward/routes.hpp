#pragma once
// The routing table: server address to backend, built once at start-up and
// read without locks by every loop.
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"

namespace quelvane {

class RouteTable {
public:
    explicit RouteTable(const Config& config);

    // The backend for a handshake's server address: the first route in file
    // order whose ServerAddress equals it byte for byte, unless that route's
    // backend is empty; otherwise Default. Empty when neither gives one.
    std::string_view backendFor(std::string_view serverAddress) const;

    std::string_view defaultBackend() const { return default_; }

private:
    // Keyed by views into the Config, which outlives the table.
    std::unordered_map<std::string_view, std::string_view> first_;
    std::string_view default_;
};

}  // namespace quelvane
