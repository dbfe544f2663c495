#pragma once
// Finding a generation's control group (cgroup v2) and its id, which the
// kernel gives every full socket made in the group or accepted on one of its
// listeners. On a systemd host each generation is a unit of its own, so its
// group holds its sockets and no one else's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

// The absolute cgroup v2 path that `name` stands for: `name` itself when it
// is absolute ("/system.slice/quelvane@3.service"), else a group beside the
// caller's own, whose path is on the "0::" line of `selfCgroup` (the text of
// /proc/self/cgroup): "quelvane@3.service" is what a unit's waiter passes
// for its generation. Fails with a text saying why (no cgroup v2 line, a
// caller at the root, "." or ".." in a path).
std::expected<std::string, std::string> cgroupPath(std::string_view name, std::string_view selfCgroup);

// The directory of the group at `path` (an absolute cgroup v2 path, as
// /proc/self/cgroup writes them) in the file tree: under the cgroup2 mount
// that `mountinfo` (the text of /proc/self/mountinfo) lists, which is
// /sys/fs/cgroup on a unified host and /sys/fs/cgroup/unified on a hybrid
// one. Fails when no cgroup2 mount holds the path.
std::expected<std::string, std::string> cgroupDirectory(std::string_view path, std::string_view mountinfo);

// The id of the group whose directory is `directory` (its inode number,
// which is what the kernel gives sockets), or none when the group does not
// exist (its generation has stopped). Fails with a text naming the
// directory for any other error.
std::expected<std::optional<uint64_t>, std::string> cgroupId(const std::string& directory);

// Where an earlier version of the package put the group that `sibling`
// (a cgroupPath beside the waiter's own, as "/R/quelvane.slice/
// quelvane@3.service") stands for: its generations ran in the slice that
// systemd gives a template's instances, system-quelvane.slice in the
// system.slice beside the waiter's slice
// ("/R/system.slice/system-quelvane.slice/quelvane@3.service"). None for a
// sibling of the root's children, which has no slice.
std::optional<std::string> earlierVersionsPath(std::string_view sibling);

// cgroupPath and cgroupDirectory with the texts of the calling process's own
// /proc files, under `proc`. A name is looked for only where this
// deployment puts its group: beside the caller's own, else where an earlier
// version put it (earlierVersionsPath); never by name elsewhere in the
// hierarchy. Where neither is there, the sibling's directory (which does not
// exist) is the answer: the generation has stopped.
std::expected<std::string, std::string> findCgroup(std::string_view name, const std::string& proc = "/proc");

}  // namespace quelvane
