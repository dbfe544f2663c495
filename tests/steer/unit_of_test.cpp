#include "steer/unit_of.hpp"

#include <gtest/gtest.h>

namespace quelvane {
namespace {

// The unit a process runs in is the last folder of its control group,
// whichever layout the host has: the unified hierarchy's line where there is
// one, else the named systemd hierarchy's; another hierarchy's path (a
// controller's) is never taken for it.
TEST(UnitOf, LastFolderOfTheSystemdControlGroup) {
    struct Case {
        const char* Text;
        const char* Unit;
    } cases[] = {
        {"0::/system.slice/quelvane@3.service\n", "quelvane@3.service"},
        // hybrid: controllers, the named hierarchy and the unified one
        {"4:memory:/system.slice/other.service\n1:name=systemd:/system.slice/quelvane@7.service\n"
         "0::/system.slice/quelvane@7.service\n",
         "quelvane@7.service"},
        // legacy: no unified line
        {"4:memory:/system.slice\n1:name=systemd:/system.slice/quelvane@2.service\n", "quelvane@2.service"},
        {"10:cpu:/x/quelvane@9.service\n", ""},
        {"0::/\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unitInCgroupText(c.Text), c.Unit) << c.Text;
}

}  // namespace
}  // namespace quelvane
