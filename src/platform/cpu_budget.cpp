/*
 * Takes the affinity mask's CPU count as the starting figure and lowers it to the tightest quota
 * found on the way from the process's control group up to its mount. usableCpus does this: it
 * reads the two /proc texts, has quotaFolders match the group to a mount and list the folders,
 * then reads each folder's quota files. The parsers work on text alone, so they can be run without
 * a real control group. A quota that is absent, unreadable or malformed sets no limit, while a
 * mask that cannot be read counts as one CPU.
 */
#include "platform/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quelvane {
namespace {

// Empty pieces are kept, so "a  b" split at spaces gives three parts and an empty text gives one
// empty part. The parts are views into `text` and last only as long as it does.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Compares whole items: "cpu" is in "cpu,cpuacct" but not in "cpuset".
bool hasToken(std::string_view list, std::string_view token) {
    for (auto t : split(list, ','))
        if (t == token) return true;
    return false;
}

// The whole text must be one decimal number once trailing newlines and spaces are gone: "-1\n"
// gives -1, while "12x", an empty text or a value too large for long long gives nothing.
std::optional<long long> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescapeOctal(std::string_view field) {
    const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
            isOct(field[i + 3])) {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
            // after it is copied as it stands.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

struct Mount {
    std::string Root;   // the folder of the hierarchy that is mounted
    std::string Point;  // where
};

// The mounts of the v1 "cpu" hierarchy or of the v2 one.
std::vector<Mount> cgroupMounts(std::string_view mountinfo, CgroupKind kind) {
    std::vector<Mount> found;
    for (auto line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        // id parent dev root point options [optional...] - type source superoptions
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || std::distance(dash, fields.end()) < 4) continue;
        const std::string_view type = *(dash + 1), super = *(dash + 3);
        const bool match = kind == CgroupKind::V2 ? type == "cgroup2" : type == "cgroup" && hasToken(super, "cpu");
        // Unescaped only after the line was split, since a decoded space would otherwise cut a
        // path in two.
        if (match) found.push_back({unescapeOctal(fields[3]), unescapeOctal(fields[4])});
    }
    return found;
}

// The process's group in the v1 "cpu" hierarchy or the v2 one.
std::optional<std::string> groupOf(std::string_view procCgroup, CgroupKind kind) {
    for (auto line : split(procCgroup, '\n')) {
        const size_t a = line.find(':');
        // Only the first two colons separate fields, so a path may hold colons of its own.
        const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        // The v2 line reads "0::/path", with no controllers named.
        const bool match = kind == CgroupKind::V2 ? id == "0" && controllers.empty() : hasToken(controllers, "cpu");
        if (match) return std::string(line.substr(b + 1));
    }
    return std::nullopt;
}

void addFolders(std::vector<QuotaFolder>& out, CgroupKind kind, const std::string& group, const std::vector<Mount>& mounts) {
    if (mounts.empty()) return;
    // The mount that shows the group, or else the first: a container that
    // sees its own part of the tree as the root has its limit there.
    const Mount* mount = &mounts.front();
    std::string rel;
    for (const auto& m : mounts) {
        // "/" becomes empty so that it is a prefix of every absolute group path. Root "/a" then
        // takes "/a" and "/a/b" but not "/ab", because a slash must follow the prefix.
        const std::string root = m.Root == "/" ? "" : m.Root;
        if (group.compare(0, root.size(), root) == 0 && (group.size() == root.size() || group[root.size()] == '/')) {
            mount = &m;
            rel = group.substr(root.size());
            break;
        }
    }
    for (;;) {
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        out.push_back({kind, mount->Point + rel});
        if (rel.empty()) return;
        // With `rel` "/a/b" the folders are Point/a/b, Point/a and Point. A `rel` that is not
        // empty starts with a slash, so rfind always finds one and the loop ends.
        rel.erase(rel.rfind('/'));
    }
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned affinityCpus() {
    // A mask as large as the kernel's: sched_getaffinity fails with EINVAL
    // while the given set is smaller.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        // Starts at 1024 CPUs and doubles while the kernel answers EINVAL; any other failure
        // counts as one CPU.
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 1;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<unsigned>(n) : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 1;
    }
    return 1;
}

}  // namespace

std::optional<unsigned> quotaCpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // 50000/100000 is (50000 + 99999) / 100000 = 1, so a positive quota never gives zero. The cap
    // below keeps the result within unsigned.
    const long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<long long>(cpus, 1u << 20));
}

std::optional<unsigned> cpuMaxCpus(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto parts = split(text, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    const auto quota = number(parts[0]), period = number(parts[1]);
    if (!quota || !period) return std::nullopt;
    return quotaCpus(*quota, *period);
}

std::vector<QuotaFolder> quotaFolders(std::string_view procCgroup, std::string_view mountinfo) {
    std::vector<QuotaFolder> out;
    for (auto kind : {CgroupKind::V2, CgroupKind::V1Cpu})
        if (auto group = groupOf(procCgroup, kind)) addFolders(out, kind, *group, cgroupMounts(mountinfo, kind));
    return out;
}

unsigned usableCpus() {
    unsigned cpus = affinityCpus();
    const auto procCgroup = readSmallFile("/proc/self/cgroup");
    const auto mountinfo = readSmallFile("/proc/self/mountinfo");
    if (!procCgroup || !mountinfo) return cpus;
    for (const auto& folder : quotaFolders(*procCgroup, *mountinfo)) {
        std::optional<unsigned> limit;
        if (folder.Kind == CgroupKind::V2) {
            if (auto text = readSmallFile(folder.Path + "/cpu.max")) limit = cpuMaxCpus(*text);
        } else {
            const auto quota = readSmallFile(folder.Path + "/cpu.cfs_quota_us");
            const auto period = readSmallFile(folder.Path + "/cpu.cfs_period_us");
            if (quota && period) {
                const auto q = number(*quota), p = number(*period);
                if (q && p) limit = quotaCpus(*q, *p);
            }
        }
        // An ancestor's quota binds the groups under it too, so the smallest wins: 8 CPUs in the
        // mask, 4 from the group and 2 from its parent give 2.
        if (limit) cpus = std::min(cpus, *limit);
    }
    return std::max(cpus, 1u);
}

}  // namespace quelvane
