/*
 * Finds who has a TCP port by joining two views that proc gives of a socket, with the inode number
 * as the key. The TCP tables yield inode and uid for the port; a walk over the processes' fd
 * directories then ties those inodes to a process. An inode that no readable directory mentions is
 * still reported, by user alone.
 */
#include "generation/port_owner.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/numbers.hpp"

namespace quelvane {
namespace {

std::string userName(unsigned long uid) {
    passwd pw{}, *found = nullptr;
    std::array<char, 1024> buf{};
    // A uid without an account returns 0 with `found` null, so both are tested; an entry too big
    // for the buffer also ends as the bare number.
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return pw.pw_name;
    return fmt::format("uid {}", uid);
}

// inode -> uid of the table rows whose local port is `port`.
void socketsOnPort(const std::string& table, std::uint16_t port, std::map<unsigned long, unsigned long>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // sl local_address rem_address st queues tr retrnsmt uid timeout inode
        std::istringstream row(line);
        // Queue sizes and timer are colon-joined pairs without blanks, so uid is field 7 and inode
        // field 9.
        std::string field[10];
        for (auto& f : field) row >> f;
        // Address and port are hexadecimal: "0100007F:1F90" gives 0x1F90, port 8080.
        const size_t colon = field[1].rfind(':');
        unsigned int local = 0;
        unsigned long uid = 0, inode = 0;
        if (colon == std::string::npos || !parseWhole(std::string_view(field[1]).substr(colon + 1), local, 16) ||
            !parseWhole(std::string_view(field[7]), uid) || !parseWhole(std::string_view(field[9]), inode))
            continue;
        // Inode 0 means that no open socket is behind the row, as with a connection in TIME_WAIT,
        // so no process could match it.
        if (local == port && inode != 0) out.emplace(inode, uid);
    }
}

}  // namespace

std::string describePortOwners(std::uint16_t port, const std::string& proc) {
    std::map<unsigned long, unsigned long> sockets;
    socketsOnPort(proc + "/net/tcp", port, sockets);
    socketsOnPort(proc + "/net/tcp6", port, sockets);
    if (sockets.empty()) return {};

    std::map<unsigned long, std::string> owner;  // inode -> "process N (comm)"
    if (DIR* all = ::opendir(proc.c_str())) {
        while (dirent* p = ::readdir(all)) {
            int pid = 0;
            if (!parseWhole(std::string_view(p->d_name), pid)) continue;
            const std::string fdDir = proc + "/" + p->d_name + "/fd";
            DIR* fds = ::opendir(fdDir.c_str());
            if (!fds) continue;  // another user's, or gone
            while (dirent* f = ::readdir(fds)) {
                char target[64];
                // readlink adds no terminator, so the view takes its length from `n`; a failure
                // gives an empty view, which the prefix test rejects.
                const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
                std::string_view t(target, n > 0 ? static_cast<size_t>(n) : 0);
                unsigned long inode = 0;
                // For "socket:[12345]", 14 characters, this parses the 5 from offset 8. The two
                // tests before it guarantee at least 9 characters, so the subtraction cannot wrap.
                if (!t.starts_with("socket:[") || !t.ends_with("]") ||
                    !parseWhole(t.substr(8, t.size() - 9), inode) || !sockets.contains(inode))
                    continue;
                std::string comm;
                std::getline(std::ifstream(proc + "/" + p->d_name + "/comm"), comm);
                // A socket shared by several processes keeps the first one found.
                owner.emplace(inode, fmt::format("process {} ({})", pid, comm));
            }
            ::closedir(fds);
        }
        ::closedir(all);
    }
    std::vector<std::string> parts;
    for (const auto& [inode, uid] : sockets) {
        auto it = owner.find(inode);
        std::string part = it != owner.end() ? fmt::format("{}, user {}", it->second, userName(uid))
                                             : fmt::format("a socket of user {}", userName(uid));
        // Several sockets of one process, such as IPv4 and IPv6 listeners, give the same text,
        // which is listed once.
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
    }
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace quelvane
