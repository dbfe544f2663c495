#include <gtest/gtest.h>

#include "forward/routes.hpp"

namespace quelvane {
namespace {

// The PROXY protocol goes with the backend that is dialled: a route's own
// backend takes the route's setting, and a client that ends at the default
// (no route, or a route without a backend) takes the default's.
TEST(RouteTable, TheProxyHeaderFollowsTheBackendChosen) {
    Config c;
    c.Routes = {{"on.example", "a:1", true}, {"off.example", "b:1"}, {"empty.example", "", true},
                {"on.example", "shadowed:1"}};
    c.Default = "d:1";
    for (bool defaultOn : {false, true}) {
        c.ProxyProtocol = defaultOn;
        const RouteTable t(c);
        struct Case {
            const char* address;
            const char* backend;
            bool proxy;
        } cases[] = {
            {"on.example", "a:1", true},
            {"off.example", "b:1", false},
            {"empty.example", "d:1", defaultOn},
            {"unknown.example", "d:1", defaultOn},
        };
        for (const auto& k : cases) {
            const BackendChoice got = t.backendFor(k.address);
            EXPECT_EQ(got.Address, k.backend) << k.address;
            EXPECT_EQ(got.ProxyProtocol, k.proxy) << k.address << " default " << defaultOn;
        }
        EXPECT_EQ(t.defaultBackend().Address, "d:1");
        EXPECT_EQ(t.defaultBackend().ProxyProtocol, defaultOn);
    }
}

}  // namespace
}  // namespace quelvane
