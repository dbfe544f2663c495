#pragma once
// The routing table: server address to backend, built once at start-up and
// read without locks by every loop.
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"

namespace quelvane {

// A backend as a route or the default names it.
struct BackendChoice {
    std::string_view Address;    // host:port as configured; empty for none
    bool ProxyProtocol = false;  // it gets a PROXY protocol header first
};

class RouteTable {
public:
    explicit RouteTable(const Config& config);

    // The backend for a handshake's server address: the first route in file
    // order whose ServerAddress equals it byte for byte, unless that route's
    // backend is empty; otherwise Default. Empty when neither gives one.
    BackendChoice backendFor(std::string_view serverAddress) const;

    BackendChoice defaultBackend() const { return default_; }

private:
    // Keyed by views into the Config, which outlives the table.
    std::unordered_map<std::string_view, BackendChoice> first_;
    BackendChoice default_;
};

}  // namespace quelvane
