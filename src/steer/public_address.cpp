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

}  // namespace quelvane
