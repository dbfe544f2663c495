/*
 * Loads the routes into a hash map once, so that each lookup costs one find and falls back to the
 * default when nothing usable matches.
 */
#include "forward/routes.hpp"

namespace quelvane {

RouteTable::RouteTable(const Config& config) : default_(config.Default) {
    first_.reserve(config.Routes.size());
    for (const auto& r : config.Routes) first_.try_emplace(r.ServerAddress, r.Backend);  // keeps the first
}

std::string_view RouteTable::backendFor(std::string_view serverAddress) const {
    auto it = first_.find(serverAddress);
    if (it != first_.end() && !it->second.empty()) return it->second;
    return default_;
}

}  // namespace quelvane
