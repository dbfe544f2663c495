#include <gtest/gtest.h>

#include <sched.h>

#include "platform/cpu_budget.hpp"

namespace quelvane {
namespace {

// A quota is rounded up to whole CPUs, and "no limit" in either file format
// is no limit, not zero CPUs.
TEST(CpuBudget, QuotaTextsGiveWholeCpus) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"150000 100000\n", 2u},
        {"100000 100000", 1u},
        {"50000 100000\n", 1u},
        {"400000 100000\n", 4u},
        {"400001 100000\n", 5u},
        {"", std::nullopt},
        {"150000\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"150000 0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpuMaxCpus(c.text), c.cpus) << c.text;
    EXPECT_EQ(quotaCpus(-1, 100000), std::nullopt);  // v1's "no limit"
    EXPECT_EQ(quotaCpus(250000, 100000), 3u);
}

// The quota files are looked for in the process's own group and every
// ancestor up to the mount, in each hierarchy that holds the CPU controller,
// and only there.
TEST(CpuBudget, QuotaFoldersFollowTheGroupInEachHierarchy) {
    // A hybrid host: v1 "cpu" (shared with cpuacct) and the unified tree.
    const char* hybridCgroup =
        "12:memory:/user.slice\n"
        "4:cpu,cpuacct:/system.slice/quelvane.service\n"
        "0::/system.slice/quelvane.service\n";
    const char* hybridMounts =
        "24 18 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
        "25 24 0:23 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n"
        "27 24 0:25 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
        "28 24 0:26 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "29 24 0:27 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
    auto folders = quotaFolders(hybridCgroup, hybridMounts);
    std::vector<std::pair<CgroupKind, std::string>> got;
    for (const auto& f : folders) got.emplace_back(f.Kind, f.Path);
    const std::vector<std::pair<CgroupKind, std::string>> want = {
        {CgroupKind::V2, "/sys/fs/cgroup/unified/system.slice/quelvane.service"},
        {CgroupKind::V2, "/sys/fs/cgroup/unified/system.slice"},
        {CgroupKind::V2, "/sys/fs/cgroup/unified"},
        {CgroupKind::V1Cpu, "/sys/fs/cgroup/cpu,cpuacct/system.slice/quelvane.service"},
        {CgroupKind::V1Cpu, "/sys/fs/cgroup/cpu,cpuacct/system.slice"},
        {CgroupKind::V1Cpu, "/sys/fs/cgroup/cpu,cpuacct"},
    };
    EXPECT_EQ(got, want);

    // A container with its own cgroup namespace: its group is the root.
    folders = quotaFolders("0::/\n", "1 0 0:30 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].Path, "/sys/fs/cgroup");

    // A container that sees only its part of the tree, mounted as the root
    // (no cgroup namespace): the path is taken relative to the mount's root.
    folders = quotaFolders("0::/docker/abc\n", "1 0 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].Path, "/sys/fs/cgroup");

    // A mount point with a space, as mountinfo escapes it.
    folders = quotaFolders("0::/a\n", "1 0 0:30 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].Path, "/mnt/c g/a");

    // A v1 hierarchy without the cpu controller (cpuset, cpuacct alone) holds
    // no quota, and no hierarchy at all gives no folder.
    EXPECT_TRUE(quotaFolders("5:cpuacct:/x\n3:cpuset:/x\n",
                             "1 0 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
                             "2 0 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n")
                    .empty());
    EXPECT_TRUE(quotaFolders("0::/x\n", "").empty());
}

// Whatever the host, the count is at least one and never more than the CPUs
// the process is allowed to run on.
TEST(CpuBudget, UsableCpusIsWithinTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned n = usableCpus();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace quelvane
