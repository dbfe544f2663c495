#pragma once
// Which systemd unit a process belongs to, from its control group: the
// steering takes a listening socket only from the process of the generation
// it was told of, never from whatever process was named.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quelvane {

// The systemd control group path in `cgroupText` (the text of
// /proc/PID/cgroup): the unified hierarchy's line ("0::/quelvane.slice/
// quelvane@3.service" gives "/quelvane.slice/quelvane@3.service"), or in
// the legacy layout the named systemd hierarchy's. Empty when neither is
// there.
std::string groupInCgroupText(std::string_view cgroupText);

// The groups that unit `unit` of this deployment may run in, given the
// group of the helper that asks (`ownGroup`, a groupInCgroupText): the one
// of that name beside it, in the same slice (the package runs its
// generations and their helpers in quelvane.slice), and the one an earlier
// version of the package put it in, system-quelvane.slice in the
// system.slice beside that slice. A group of the same name anywhere else (a
// container's, another deployment's) is not this deployment's. None for a
// helper in the root group.
std::vector<std::string> placesOf(std::string_view unit, std::string_view ownGroup);

// The unit of this deployment that process `pid` runs in: the last folder
// of its group where that group is one of placesOf(that unit, this
// process's own group), else the group's whole path (which names no unit:
// a process there is not this deployment's), or empty for a process in no
// group. An error naming the file when one cannot be read (the process has
// ended).
std::expected<std::string, std::string> unitOf(pid_t pid, const std::string& proc = "/proc");

}  // namespace quelvane
