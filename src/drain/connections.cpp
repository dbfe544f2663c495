#include "drain/connections.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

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

template <class T>
bool parseNumber(std::string_view s, T& value) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::vector<unsigned long> connectedInodes(std::string_view table) {
    std::vector<unsigned long> inodes;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string field[10];
        for (auto& f : field) fields >> f;
        unsigned long inode = 0;
        if (field[3] == kListening || !parseNumber(std::string_view(field[9]), inode) || inode == 0) continue;
        inodes.push_back(inode);
    }
    return inodes;
}

std::expected<size_t, std::string> openConnections(pid_t pid, const std::string& proc) {
    const std::string base = proc + "/" + std::to_string(pid);
    const std::string fdDir = base + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) {
        if (errno == ENOENT) return 0;  // the process has ended
        return std::unexpected("open " + fdDir + ": " + errorText(errno));
    }
    // The process's sockets, by inode ("socket:[12345]").
    std::unordered_set<unsigned long> sockets;
    while (dirent* e = ::readdir(dir)) {
        char target[64];
        const std::string link = fdDir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // ".", "..", or a descriptor closed meanwhile
        std::string_view t(target, static_cast<size_t>(n));
        if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
        unsigned long inode = 0;
        if (parseNumber(t.substr(8, t.size() - 9), inode)) sockets.insert(inode);
    }
    ::closedir(dir);

    size_t open = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::string text;
        if (!readWhole(base + table, text)) {
            const int err = errno;  // before the check below changes it
            if (::access((base + "/fd").c_str(), F_OK) != 0) return 0;  // ended meanwhile
            if (std::string_view(table) == "/net/tcp6") continue;      // no IPv6 in this kernel
            return std::unexpected("read " + base + table + ": " + errorText(err));
        }
        for (unsigned long inode : connectedInodes(text)) open += sockets.count(inode);
    }
    return open;
}

std::vector<pid_t> processesNamed(std::string_view name, const std::string& proc) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parseNumber(std::string_view(e->d_name), pid)) continue;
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
