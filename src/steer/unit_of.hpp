#pragma once
// Which systemd unit a process belongs to, from its control group: the
// steering takes a listening socket only from the process of the generation
// it was told of, never from whatever process was named.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace quelvane {

// The last folder of the control group path in `cgroupText` (the text of
// /proc/PID/cgroup): the unified hierarchy's line ("0::/system.slice/
// quelvane@3.service" gives "quelvane@3.service"), or in the legacy layout
// the named systemd hierarchy's. Empty when neither is there.
std::string unitInCgroupText(std::string_view cgroupText);

// unitInCgroupText of process `pid`; an error naming the file when it
// cannot be read (the process has ended).
std::expected<std::string, std::string> unitOf(pid_t pid, const std::string& proc = "/proc");

}  // namespace quelvane
