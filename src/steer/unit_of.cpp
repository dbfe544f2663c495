/*
 * Finds the systemd unit of a process from its cgroup text, as the last component of the cgroup's
 * path.
 */
#include "steer/unit_of.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quelvane {

// Searches all lines for the unified entry before trying the named systemd one, so the order of
// lines doesn't matter. "0::/system.slice/a.service" gives "a.service"; text with neither entry
// gives an empty string.
std::string unitInCgroupText(std::string_view cgroupText) {
    for (std::string_view marker : {std::string_view("0::"), std::string_view(":name=systemd:")}) {
        std::string_view rest = cgroupText;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            // A last line without a newline has `end` at the size already; the clamp keeps end + 1
            // from passing it.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const size_t at = line.find(marker);
            // The unified line is the one that starts with "0::".
            if (at == std::string_view::npos || (marker == "0::" && at != 0)) continue;
            const std::string_view path = line.substr(at + marker.size());
            return std::string(path.substr(path.rfind('/') + 1));
        }
    }
    return {};
}

std::expected<std::string, std::string> unitOf(pid_t pid, const std::string& proc) {
    const std::string path = proc + "/" + std::to_string(pid) + "/cgroup";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without end of file.
    if (!in && !in.eof()) return std::unexpected("read " + path + ": " + std::strerror(errno));
    if (text.empty()) return std::unexpected("read " + path + ": nothing there (the process has ended)");
    return unitInCgroupText(text);
}

}  // namespace quelvane
