#pragma once
// The systemd host's public address, held by the service for as long as it
// runs: see holdPublicAddress.
#include <string>

namespace quelvane {

// Loads `configPath` as quelvane does, takes its listen address (see
// holdAddress: a socket that never makes a connection), writes the bound
// address to `dir`/public ("HOST:PORT", numbers) and tells systemd that the
// service is ready; then waits for SIGTERM or SIGINT and returns 0. The
// generations listen elsewhere and get the public address's connections
// from the steering; the held socket is what keeps every other program off
// the port meanwhile, on every address it covers. Returns 1 after a line
// saying why when the file does not load or the address cannot be bound (a
// port in use names what holds it, where that can be seen).
int holdPublicAddress(const std::string& configPath, const std::string& dir);

}  // namespace quelvane
