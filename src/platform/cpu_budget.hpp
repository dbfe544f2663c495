#pragma once
// How many CPUs the process may use: the CPUs of its affinity mask, capped by
// the CPU quota of its control group. Operators choose it the way they choose
// it for any service (taskset, systemd's CPUAffinity= and CPUQuota=, a
// container's --cpuset-cpus and --cpus, a Kubernetes limits.cpu); the host's
// CPU count says nothing about what the process will be given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvane {

// At least 1. Reads the affinity mask and the control-group files once; meant
// for start-up, before any loop runs.
unsigned usableCpus();

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up:
// 150000/100000 is 2. Nothing for no limit (a negative quota, as cgroup v1
// writes it) or a period that is not positive.
std::optional<unsigned> quotaCpus(long long quota, long long period);

// The same from cgroup v2's cpu.max text, "max 100000" or "150000 100000".
// Nothing for no limit or text that is not of that form.
std::optional<unsigned> cpuMaxCpus(std::string_view text);

enum class CgroupKind { V1Cpu, V2 };

// The folders whose quota files bound the process, its own group's first and
// then each ancestor up to the mount's root, for every hierarchy that holds
// the CPU controller: v1's "cpu" hierarchy and the unified v2 one (on a
// hybrid host both are mounted). From the texts of /proc/self/cgroup and
// /proc/self/mountinfo; a group that lies outside the mount (a container
// that sees only part of the tree) starts at the mount point.
struct QuotaFolder {
    CgroupKind Kind;
    std::string Path;
};
std::vector<QuotaFolder> quotaFolders(std::string_view procCgroup, std::string_view mountinfo);

}  // namespace quelvane
