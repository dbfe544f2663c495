#pragma once
// Host name resolution that never blocks an event loop: each loop thread has
// its own c-ares channel driven by that loop's reactor, reading the system's
// hosts file and resolver configuration. Names are resolved anew each time;
// nothing is cached. One slow lookup delays no other.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "platform/error.hpp"

namespace quelvane {

// The addresses of `host`, in the resolver's preferred order; an error when
// the name does not resolve or `deadline` passes first ("i/o timeout"). A
// lookup abandoned at the deadline finishes inside c-ares unobserved.
asio::awaitable<std::expected<std::vector<asio::ip::address>, Error>> resolveHost(
    const std::string& host, std::chrono::steady_clock::time_point deadline);

// Sends every lookup of loops created from now on to these servers ("host:port"
// separated by commas) instead of the system's; for tests, which must keep
// their queries on loopback.
void setNameServers(std::string csv);

}  // namespace quelvane
