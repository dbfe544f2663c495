#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drain/cgroup.hpp"

namespace quelvane {
namespace {

// /proc/self/cgroup of a waiter run by its unit on a hybrid host: cgroup v1
// controllers, then the unified hierarchy's line.
constexpr const char* kHybridSelf =
    "12:pids:/system.slice/quelvane-drain@3.service\n"
    "1:name=systemd:/system.slice/quelvane-drain@3.service\n"
    "0::/system.slice/quelvane-drain@3.service\n";

// A generation's group is its path when absolute, else the group of that
// name beside the caller's own; names that could lead elsewhere, a caller
// at the root (no siblings) or without cgroup v2 are refused with a reason.
TEST(DrainCgroup, ResolvesAGroupsName) {
    struct Case {
        const char* name;
        const char* self;
        const char* path;     // when resolved
        const char* refused;  // part of the reason
    } cases[] = {
        {"quelvane@3.service", kHybridSelf, "/system.slice/quelvane@3.service", nullptr},
        {"quelvane@3.service", "0::/system.slice/quelvane-drain@3.service", "/system.slice/quelvane@3.service",
         nullptr},
        {"g", "0::/top/drain\n", "/top/g", nullptr},
        {"g", "0::/drain\n", "/g", nullptr},
        {"/system.slice/quelvane@3.service", "", "/system.slice/quelvane@3.service", nullptr},
        {"/system.slice/quelvane@3.service/", kHybridSelf, "/system.slice/quelvane@3.service", nullptr},
        {"quelvane@3.service", "0::/\n", nullptr, "root group"},
        {"quelvane@3.service", "1:name=systemd:/system.slice/x.service\n", nullptr, "no cgroup v2"},
        {"quelvane@3.service", "", nullptr, "no cgroup v2"},
        {"..", kHybridSelf, nullptr, "neither"},
        {"a/b", kHybridSelf, nullptr, "neither"},
        {"", kHybridSelf, nullptr, "neither"},
        {"/system.slice/../x", kHybridSelf, nullptr, "plain path"},
        {"/system.slice//x", kHybridSelf, nullptr, "plain path"},
    };
    for (const auto& c : cases) {
        const auto path = cgroupPath(c.name, c.self);
        if (c.refused) {
            ASSERT_FALSE(path) << c.name << " in " << c.self;
            EXPECT_NE(path.error().find(c.refused), std::string::npos) << c.name << ": " << path.error();
        } else {
            ASSERT_TRUE(path) << c.name << ": " << path.error();
            EXPECT_EQ(*path, c.path) << c.name << " in " << c.self;
        }
    }
}

// Where a group's directory is: under the cgroup2 mount, wherever the host
// has it (a unified host, a hybrid one, a container whose mount is rooted
// at its own group), with mountinfo's escapes undone; nowhere without one.
TEST(DrainCgroup, FindsTheGroupsDirectory) {
    constexpr const char* kUnified =
        "25 30 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
        "35 25 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    constexpr const char* kHybrid =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    constexpr const char* kRooted =  // no optional fields at all, a mount rooted at a group
        "500 400 0:30 /kubepods/pod1 /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";
    constexpr const char* kEscaped = "60 25 0:30 / /mnt/cgroup\\040two rw shared:1 master:2 - cgroup2 none rw\n";
    constexpr const char* kNone = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
    struct Case {
        const char* path;
        const char* mountinfo;
        const char* directory;  // nullptr: refused
    } cases[] = {
        {"/system.slice/quelvane@3.service", kUnified, "/sys/fs/cgroup/system.slice/quelvane@3.service"},
        {"/system.slice/quelvane@3.service", kHybrid, "/sys/fs/cgroup/unified/system.slice/quelvane@3.service"},
        {"/", kHybrid, "/sys/fs/cgroup/unified"},
        {"/kubepods/pod1/c", kRooted, "/sys/fs/cgroup/c"},
        {"/kubepods/pod1", kRooted, "/sys/fs/cgroup"},
        {"/kubepods/pod10", kRooted, nullptr},
        {"/other", kRooted, nullptr},
        {"/a", kEscaped, "/mnt/cgroup two/a"},
        {"/a", kNone, nullptr},
        {"/a", "", nullptr},
    };
    for (const auto& c : cases) {
        const auto dir = cgroupDirectory(c.path, c.mountinfo);
        if (!c.directory) {
            EXPECT_FALSE(dir) << c.path << " in " << c.mountinfo;
            continue;
        }
        ASSERT_TRUE(dir) << c.path << ": " << dir.error();
        EXPECT_EQ(*dir, c.directory) << c.path;
    }
}

// A group that does not exist (its generation has stopped) is none, not a
// failure; one that exists has an id.
TEST(DrainCgroup, AMissingGroupIsNone) {
    const auto missing = cgroupId(::testing::TempDir() + "/quelvane-no-such-group/x");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    const auto present = cgroupId(::testing::TempDir());
    ASSERT_TRUE(present) << present.error();
    EXPECT_TRUE(*present);
}

// Where an earlier version put the group of a name: in system-quelvane.slice,
// in the system.slice beside the waiter's slice, whatever the tree above it.
TEST(DrainCgroup, WhereAnEarlierVersionPutAGroup) {
    struct Case {
        const char* sibling;
        const char* earlier;  // none when null
    } cases[] = {
        {"/quelvane.slice/quelvane@3.service", "/system.slice/system-quelvane.slice/quelvane@3.service"},
        {"/machine.slice/guest/quelvane.slice/quelvane@3.service",
         "/machine.slice/guest/system.slice/system-quelvane.slice/quelvane@3.service"},
        {"/quelvane@3.service", nullptr},
    };
    for (const auto& c : cases) {
        const auto earlier = earlierVersionsPath(c.sibling);
        if (!c.earlier) {
            EXPECT_FALSE(earlier) << c.sibling;
            continue;
        }
        ASSERT_TRUE(earlier) << c.sibling;
        EXPECT_EQ(*earlier, c.earlier) << c.sibling;
    }
}

// A generation's group is found beside the waiter's own, else where an
// earlier version put it, and nowhere else: a group of the same name in
// another part of the hierarchy (a container's, another deployment's) is
// not waited on, and the missing sibling stands for a stopped generation.
TEST(DrainCgroup, FoundOnlyWhereThisDeploymentPutsIt) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / "quelvane-cgroup-search";
    fs::remove_all(root);
    const fs::path tree = root / "tree", proc = root / "proc";
    for (const char* dir : {"quelvane.slice/quelvane-drain@3.service", "quelvane.slice/quelvane@4.service",
                            "system.slice/system-quelvane.slice/quelvane@3.service",
                            "machine.slice/guest/quelvane.slice/quelvane@6.service",
                            "machine.slice/guest/system.slice/system-quelvane.slice/quelvane@7.service",
                            "other/quelvane@8.service", "system.slice/quelvane@8.service",
                            "quelvane.slice/quelvane@9.service", "system.slice/system-quelvane.slice/quelvane@9.service"})
        fs::create_directories(tree / dir);
    fs::create_directories(proc / "self");
    std::ofstream(proc / "self/cgroup") << "0::/quelvane.slice/quelvane-drain@3.service\n";
    std::ofstream(proc / "self/mountinfo") << "36 25 0:30 / " << tree.string() << " rw - cgroup2 cgroup2 rw\n";

    struct Case {
        const char* name;
        const char* found;  // below the tree
    } cases[] = {
        {"quelvane@4.service", "quelvane.slice/quelvane@4.service"},
        {"quelvane@3.service", "system.slice/system-quelvane.slice/quelvane@3.service"},
        {"quelvane@9.service", "quelvane.slice/quelvane@9.service"},
        // none there: the missing sibling, whatever holds that name elsewhere
        {"quelvane@5.service", "quelvane.slice/quelvane@5.service"},
        {"quelvane@6.service", "quelvane.slice/quelvane@6.service"},
        {"quelvane@7.service", "quelvane.slice/quelvane@7.service"},
        {"quelvane@8.service", "quelvane.slice/quelvane@8.service"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findCgroup(c.name, proc.string()).value_or("?"), (tree / c.found).string()) << c.name;
    fs::remove_all(root);
}

}  // namespace
}  // namespace quelvane
