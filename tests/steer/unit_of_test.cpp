#include "steer/unit_of.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quelvane {
namespace {

// The group a process runs in, whichever layout the host has: the unified
// hierarchy's line where there is one, else the named systemd hierarchy's;
// another hierarchy's path (a controller's) is never taken for it.
TEST(UnitOf, TheSystemdControlGroup) {
    struct Case {
        const char* Text;
        const char* Group;
    } cases[] = {
        {"0::/quelvane.slice/quelvane@3.service\n", "/quelvane.slice/quelvane@3.service"},
        // hybrid: controllers, the named hierarchy and the unified one
        {"4:memory:/system.slice/other.service\n1:name=systemd:/quelvane.slice/quelvane@7.service\n"
         "0::/quelvane.slice/quelvane@7.service\n",
         "/quelvane.slice/quelvane@7.service"},
        // legacy: no unified line
        {"4:memory:/system.slice\n1:name=systemd:/system.slice/quelvane@2.service\n", "/system.slice/quelvane@2.service"},
        {"10:cpu:/x/quelvane@9.service\n", ""},
        {"0::/\n", "/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(groupInCgroupText(c.Text), c.Group) << c.Text;
}

// A unit of this deployment runs beside the helper that asks (in its slice),
// or where an earlier version put it; those two places alone.
TEST(UnitOf, PlacesOfAUnit) {
    struct Case {
        const char* Own;
        std::vector<std::string> Places;
    } cases[] = {
        {"/quelvane.slice/quelvane@3.service",
         {"/quelvane.slice/quelvane@4.service", "/system.slice/system-quelvane.slice/quelvane@4.service"}},
        {"/quelvane.slice/quelvane-fallback@5.service",
         {"/quelvane.slice/quelvane@4.service", "/system.slice/system-quelvane.slice/quelvane@4.service"}},
        // a container whose groups are seen from the host, or a test's tree
        {"/machine.slice/guest/quelvane.slice/quelvane@3.service",
         {"/machine.slice/guest/quelvane.slice/quelvane@4.service",
          "/machine.slice/guest/system.slice/system-quelvane.slice/quelvane@4.service"}},
        {"/steer", {"/quelvane@4.service"}},
        {"/", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(placesOf("quelvane@4.service", c.Own), c.Places) << c.Own;
}

// A process is taken for the unit of its group's name only in one of those
// places: one in a same-named group elsewhere (a container's) is not.
TEST(UnitOf, AUnitOfTheSameNameElsewhereIsNotThisDeployments) {
    namespace fs = std::filesystem;
    const fs::path proc = fs::path(::testing::TempDir()) / "quelvane-unit-of";
    fs::remove_all(proc);
    const auto process = [&](const char* pid, const char* group) {
        fs::create_directories(proc / pid);
        std::ofstream(proc / pid / "cgroup") << "0::" << group << "\n";
    };
    process("self", "/quelvane.slice/quelvane@2.service");
    process("10", "/quelvane.slice/quelvane@2.service");
    process("11", "/system.slice/system-quelvane.slice/quelvane@1.service");
    process("12", "/machine.slice/guest/quelvane.slice/quelvane@2.service");
    process("13", "/other/quelvane@2.service");
    process("14", "/");
    struct Case {
        pid_t Pid;
        const char* Unit;
    } cases[] = {
        {10, "quelvane@2.service"},
        {11, "quelvane@1.service"},
        {12, "/machine.slice/guest/quelvane.slice/quelvane@2.service"},
        {13, "/other/quelvane@2.service"},
        {14, "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(unitOf(c.Pid, proc.string()).value_or("?"), c.Unit) << c.Pid;
    EXPECT_FALSE(unitOf(99, proc.string()));
    fs::remove_all(proc);
}

}  // namespace
}  // namespace quelvane
