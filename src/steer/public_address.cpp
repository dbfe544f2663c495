/*
 * Turns an Endpoint into the two plain structs that the socket-lookup program compares, one for
 * the public address and one as the key of a closed listener.
 */
#include "steer/public_address.hpp"

#include <cstring>

namespace quelvane {

steer_public publicMatch(const Endpoint& publicAddr) {
    steer_public pub{};
    pub.port = publicAddr.port();
    if (publicAddr.isV4()) {
        pub.ip4 = publicAddr.Addr.V4.sin_addr.s_addr;
        pub.match = pub.ip4 == htonl(INADDR_ANY) ? STEER_ANY : STEER_IP4;
        return pub;
    }
    const in6_addr& a6 = publicAddr.Addr.V6.sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) {
        pub.match = STEER_ANY;
    } else if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        pub.match = STEER_IP4;
        std::memcpy(&pub.ip4, &a6.s6_addr[12], sizeof pub.ip4);
    } else {
        pub.match = STEER_IP6;
        std::memcpy(pub.ip6, a6.s6_addr, sizeof pub.ip6);
    }
    return pub;
}

steer_address closedAddress(const Endpoint& bound) {
    steer_address key{};
    key.port = bound.port();
    if (bound.isV4()) {
        key.family = AF_INET;
        key.ip[0] = bound.Addr.V4.sin_addr.s_addr;
        return key;
    }
    const in6_addr& a6 = bound.Addr.V6.sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return key;  // family 0: both
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        key.family = AF_INET;
        std::memcpy(&key.ip[0], &a6.s6_addr[12], sizeof key.ip[0]);
        return key;
    }
    key.family = AF_INET6;
    std::memcpy(key.ip, a6.s6_addr, sizeof key.ip);
    return key;
}

}  // namespace quelvane
