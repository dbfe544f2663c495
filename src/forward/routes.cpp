#include "forward/routes.hpp"

namespace quelvane {

RouteTable::RouteTable(const Config& config) : default_{config.Default, config.ProxyProtocol} {
    first_.reserve(config.Routes.size());
    for (const auto& r : config.Routes)
        first_.try_emplace(r.ServerAddress, BackendChoice{r.Backend, r.ProxyProtocol});  // keeps the first
}

BackendChoice RouteTable::backendFor(std::string_view serverAddress) const {
    auto it = first_.find(serverAddress);
    if (it != first_.end() && !it->second.Address.empty()) return it->second;
    return default_;
}

}  // namespace quelvane
