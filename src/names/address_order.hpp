#pragma once
// The order in which a name's addresses are tried.
#include <vector>

#include "platform/endpoint.hpp"

namespace quelvane {

// Sorts `addresses` into the order of preference of destination address
// selection (RFC 6724, the rules the resolver library applies to its own
// answers): reachable before unreachable, matching scope, matching label,
// higher precedence, smaller scope, longer prefix shared with the source
// address, and otherwise the order given. Whether an address is reachable,
// and from which source address, is asked of the kernel (a UDP socket is
// connected, which sends nothing). If the kernel cannot say (no descriptor
// to spare), the order is left as it was.
void orderByPreference(std::vector<Endpoint>& addresses);

}  // namespace quelvane
