/*
 * Turns the text of a process's cgroup file into the name of the systemd unit it runs in. unitOf
 * reads the groups of the given process and of the calling one; the caller's group fixes which
 * full paths count as this deployment's, and the unit name is returned only on an exact match with
 * one of them. No state is kept between calls, so an answer holds only for the moment of reading.
 */
#include "steer/unit_of.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quelvane {

std::string groupInCgroupText(std::string_view cgroupText) {
    // The marker loop is the outer one, so the whole text is searched for a unified line before a
    // named systemd line is considered, whatever their order.
    for (std::string_view marker : {std::string_view("0::"), std::string_view(":name=systemd:")}) {
        std::string_view rest = cgroupText;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            // The last line may lack a newline; the bound keeps the prefix within the view.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const size_t at = line.find(marker);
            // The unified line is the one that starts with "0::".
            if (at == std::string_view::npos || (marker == "0::" && at != 0)) continue;
            return std::string(line.substr(at + marker.size()));
        }
    }
    return {};
}

std::vector<std::string> placesOf(std::string_view unit, std::string_view ownGroup) {
    const size_t at = ownGroup.rfind('/');
    if (at == std::string_view::npos || ownGroup.size() < 2) return {};  // none, or the root
    const std::string_view slice = ownGroup.substr(0, at);
    std::vector<std::string> places{std::string(slice) + "/" + std::string(unit)};
    // From "/quelvane.slice/h.service" the slice's parent is empty, giving
    // "/system.slice/system-quelvane.slice/UNIT"; a helper directly under the root has no slice,
    // so only "/UNIT" remains.
    if (!slice.empty())
        places.push_back(std::string(slice.substr(0, slice.rfind('/'))) + "/system.slice/system-quelvane.slice/" +
                         std::string(unit));
    return places;
}

namespace {

std::expected<std::string, std::string> groupOf(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return std::unexpected("read " + path + ": " + std::strerror(errno));
    if (text.empty()) return std::unexpected("read " + path + ": nothing there (the process has ended)");
    return groupInCgroupText(text);
}

}  // namespace

std::expected<std::string, std::string> unitOf(pid_t pid, const std::string& proc) {
    const auto group = groupOf(proc + "/" + std::to_string(pid) + "/cgroup");
    // An unreadable file and an empty group both go back unchanged.
    if (!group || group->empty()) return group;
    const auto own = groupOf(proc + "/self/cgroup");
    if (!own) return own;
    std::string unit = group->substr(group->rfind('/') + 1);
    for (const auto& place : placesOf(unit, *own))
        if (place == *group) return unit;
    return *group;
}

}  // namespace quelvane
