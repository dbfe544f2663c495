#include "drain/connections.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "platform/numbers.hpp"

namespace quelvane {
namespace {

constexpr std::string_view kListening = "0A";  // TCP_LISTEN, as /proc/net/tcp writes states

std::string errorText(int err) { return std::strerror(err); }

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The first fields of one row of /proc/net/tcp:
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
constexpr size_t kFields = 10;

bool splitRow(std::string_view line, std::array<std::string_view, kFields>& field) {
    size_t at = 0;
    for (auto& f : field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return false;
        size_t end = std::min(line.find(' ', at), line.size());
        f = line.substr(at, end - at);
        at = end;
    }
    return true;
}

// Whether the process whose /proc directory is `base` has ended: gone, or a
// zombie (whose descriptors are closed and whose net/ files are gone).
bool hasEnded(const std::string& base) {
    std::string stat;
    if (!readWhole(base + "/stat", stat)) return true;
    // "PID (COMMAND) STATE ...", where COMMAND may hold anything, ")" too.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

size_t countConnections(const std::unordered_set<unsigned long>& sockets, std::span<const std::string_view> tables) {
    std::unordered_set<unsigned long> connected;
    std::unordered_map<unsigned long, size_t> queued;  // by listening socket
    for (std::string_view table : tables) {
        bool heading = true;
        while (!table.empty()) {
            const size_t end = std::min(table.find('\n'), table.size());
            const std::string_view line = table.substr(0, end);
            table.remove_prefix(std::min(end + 1, table.size()));
            if (std::exchange(heading, false)) continue;
            std::array<std::string_view, kFields> field;
            unsigned long inode = 0;
            // A connection in TIME_WAIT, or one not yet accepted, has no
            // socket (inode 0): it belongs to no process.
            if (!splitRow(line, field) || !parseWhole(field[9], inode) || !sockets.contains(inode)) continue;
            if (field[3] != kListening) {
                connected.insert(inode);
                continue;
            }
            // A listener's rx_queue is the number of connections waiting to
            // be accepted. Seen twice, it is the same queue at two moments:
            // the larger one counts.
            const std::string_view queues = field[4];
            const size_t colon = queues.find(':');
            size_t waiting = 0;
            if (colon == std::string_view::npos || !parseWhole(queues.substr(colon + 1), waiting, 16)) continue;
            size_t& counted = queued[inode];
            counted = std::max(counted, waiting);
        }
    }
    size_t open = connected.size();
    for (const auto& [inode, waiting] : queued) open += waiting;
    return open;
}

std::expected<Reading, std::string> readConnections(pid_t pid, const std::string& proc) {
    const std::string base = proc + "/" + std::to_string(pid);
    constexpr Reading kEnded{.Open = 0, .Running = false};

    // The tables before the descriptors: a connection accepted in between
    // then shows as waiting in its listener's queue, and is counted, rather
    // than as a socket that was not the process's yet, and is not.
    std::string texts[2];
    size_t tables = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        if (readWhole(base + table, texts[tables])) {
            ++tables;
            continue;
        }
        const int err = errno;  // before the check below changes it
        if (hasEnded(base)) return kEnded;
        if (std::string_view(table) == "/net/tcp6") continue;  // no IPv6 in this kernel
        return std::unexpected("read " + base + table + ": " + errorText(err));
    }

    // The process's sockets, by inode ("socket:[12345]").
    const std::string fdDir = base + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) {
        if (errno == ENOENT) return kEnded;
        return std::unexpected("open " + fdDir + ": " + errorText(errno));
    }
    std::unordered_set<unsigned long> sockets;
    while (dirent* e = ::readdir(dir)) {
        char target[64];
        const std::string link = fdDir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // ".", "..", or a descriptor closed meanwhile
        std::string_view t(target, static_cast<size_t>(n));
        if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
        unsigned long inode = 0;
        if (parseWhole(t.substr(8, t.size() - 9), inode)) sockets.insert(inode);
    }
    ::closedir(dir);
    if (sockets.empty() && hasEnded(base)) return kEnded;

    const std::string_view views[2] = {texts[0], texts[1]};
    return Reading{.Open = countConnections(sockets, std::span(views, tables)), .Running = true};
}

bool DrainCheck::drained(const Reading& latest) {
    const bool empty = latest.Open == 0;
    const bool trusted = empty && (!latest.Running || emptyBefore_);
    emptyBefore_ = empty;
    return trusted;
}

std::vector<pid_t> processesNamed(std::string_view name, const std::string& proc) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parseWhole(std::string_view(e->d_name), pid)) continue;
        std::string comm;
        if (!readWhole(proc + "/" + e->d_name + "/comm", comm)) continue;
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) found.push_back(pid);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace quelvane
