#include "drain/cgroup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace quelvane {
namespace {

// Lines of a text, the last one with or without its line end.
std::vector<std::string_view> linesOf(std::string_view text) {
    // The views point into the caller's text, which has to outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        // On a last line without a line end, end is already the size, so end + 1 would overshoot;
        // the clamp empties the text and ends the loop.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string_view::npos) {
        const size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// mountinfo writes a space, tab, line end or backslash in a path as "\ooo".
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        // The bound keeps all three digit reads inside the field; a backslash without three octal
        // digits after it is copied as it stands. For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a
        // space.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether `path` is "/" or "/a/b" with neither empty, "." nor ".." parts,
// which could lead out of the cgroup file system.
bool plainPath(std::string_view path) {
    if (path == "/") return true;
    if (!path.starts_with('/')) return false;
    for (std::string_view rest = path.substr(1);;) {
        const size_t slash = std::min(rest.find('/'), rest.size());
        const std::string_view part = rest.substr(0, slash);
        // This also refuses a trailing slash: after "/a/" the rest is empty, which counts as an
        // empty part.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == rest.size()) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    // Files under /proc report a size of 0, so the text is read until the stream ends.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::expected<std::string, std::string> cgroupPath(std::string_view name, std::string_view selfCgroup) {
    if (name.starts_with('/')) {
        // Only one trailing slash is forgiven: "/a/" becomes "/a", while "/a//" still fails the
        // check below. "/" itself stays.
        if (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
        if (!plainPath(name)) return std::unexpected("cgroup " + std::string(name) + ": not a plain path");
        return std::string(name);
    }
    const std::string quoted = "cgroup " + std::string(name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(quoted + ": neither a path nor the name of a group");
    // "0::/system.slice/quelvane-drain@3.service": the unified hierarchy's line.
    for (std::string_view line : linesOf(selfCgroup)) {
        // On a hybrid host the v1 hierarchies have lines of their own here, which are passed over.
        if (!line.starts_with("0::")) continue;
        const std::string_view own = line.substr(3);
        if (!plainPath(own)) return std::unexpected(quoted + ": own group not understood: " + std::string(own));
        if (own == "/")
            return std::unexpected(quoted + ": this process is in the root group, which has no siblings: "
                                            "give the group's path");
        // For "/system.slice/x" the parent is "/system.slice"; for "/x" it is empty, so the result
        // is "/" plus the name without a doubled slash.
        const std::string_view parent = own.substr(0, own.rfind('/'));
        return std::string(parent) + "/" + std::string(name);
    }
    return std::unexpected(quoted + ": this process is in no cgroup v2 group (no \"0::\" line in /proc/self/cgroup)");
}

std::optional<std::string> earlierVersionsPath(std::string_view sibling) {
    // "/R/quelvane.slice/quelvane@3.service" gives
    // "/R/system.slice/system-quelvane.slice/quelvane@3.service".
    const size_t nameAt = sibling.rfind('/');
    if (nameAt == std::string_view::npos || nameAt == 0) return std::nullopt;  // beside the root: no slice
    const std::string_view slice = sibling.substr(0, nameAt);
    const std::string_view top = slice.substr(0, slice.rfind('/'));
    return std::string(top) + "/system.slice/system-quelvane.slice" + std::string(sibling.substr(nameAt));
}

std::expected<std::string, std::string> cgroupDirectory(std::string_view path, std::string_view mountinfo) {
    // "36 25 0:30 / /sys/fs/cgroup/unified rw,relatime shared:6 - cgroup2 cgroup2 rw": the mount's
    // root in its file system, then where it is mounted; the type follows the lone "-".
    for (std::string_view line : linesOf(mountinfo)) {
        const auto field = fieldsOf(line);
        // Six fixed fields come first, then a varying number of optional ones, so the "-" has to
        // be searched for from index 6. In the line above it is at 7 and the type at 8. Passing
        // the check below also proves that fields 3 and 4 exist.
        size_t dash = 6;
        while (dash < field.size() && field[dash] != "-") ++dash;
        if (dash + 1 >= field.size() || field[dash + 1] != "cgroup2") continue;
        const std::string root = unescape(field[3]), mountPoint = unescape(field[4]);
        // The root path maps to the bare mount point, so that no slash is left at its end.
        if (root == "/") return path == "/" ? mountPoint : mountPoint + std::string(path);
        if (path == root) return mountPoint;
        // The path is longer than root here, because equality was handled above, so the index is
        // in range. The slash test keeps root "/a" from claiming "/ab"; with "/a" mounted at
        // "/mnt", "/a/b" becomes "/mnt/b".
        if (path.starts_with(root) && path[root.size()] == '/') return mountPoint + std::string(path.substr(root.size()));
    }
    return std::unexpected("cgroup " + std::string(path) + ": no cgroup2 file system mounted here holds it");
}

std::expected<std::optional<uint64_t>, std::string> cgroupId(const std::string& directory) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected("stat " + directory + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(directory + ": not a cgroup directory");
    return static_cast<uint64_t>(st.st_ino);
}

std::expected<std::string, std::string> findCgroup(std::string_view name, const std::string& proc) {
    std::string self, mountinfo;
    if (!readWhole(proc + "/self/cgroup", self))
        return std::unexpected("read " + proc + "/self/cgroup: " + std::strerror(errno));
    auto path = cgroupPath(name, self);
    if (!path) return path;
    if (!readWhole(proc + "/self/mountinfo", mountinfo))
        return std::unexpected("read " + proc + "/self/mountinfo: " + std::strerror(errno));
    auto directory = cgroupDirectory(*path, mountinfo);
    if (!directory || name.starts_with('/') || ::access(directory->c_str(), F_OK) == 0) return directory;
    // Not beside this one: a generation that an earlier version started is
    // in the one group that version gave it, and nowhere else. A group of
    // the same name elsewhere (a container's, another deployment's, a test
    // tree's) holds none of this deployment's players. Where neither is,
    // the sibling's (missing) directory says so.
    if (const auto earlier = earlierVersionsPath(*path)) {
        auto earlierDirectory = cgroupDirectory(*earlier, mountinfo);
        if (earlierDirectory && ::access(earlierDirectory->c_str(), F_OK) == 0) return earlierDirectory;
    }
    return directory;
}

}  // namespace quelvane
