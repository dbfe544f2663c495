#pragma once
// The hosts file, answered from memory: parsed once per version of the file
// for the whole process, and parsed again when it changes.
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "names/file_stamp.hpp"
#include "platform/endpoint.hpp"

namespace quelvane {

// Host names compare without regard to ASCII case, and exactly otherwise.
bool sameHostName(std::string_view a, std::string_view b) noexcept;

// The names of a hosts file and their addresses, read the way the lookups
// through the resolver library read it: a line is an address (IPv4 or IPv6,
// as that library parses them) followed by a name and its aliases, split by
// white space; "#" starts a comment; a line without a name, with an address
// that does not parse, or with a zero byte counts for nothing. Names match
// without regard to ASCII case and exactly otherwise (a trailing dot is part
// of the name). A name gets the address of every line it is on, in the
// order of the lines, once per line.
class HostsTable {
public:
    static HostsTable parse(std::string_view text);

    // The addresses of `name` (port 0), in file order; empty when it has none.
    std::span<const Endpoint> find(std::string_view name) const noexcept;
    size_t names() const noexcept { return byName_.size(); }

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const noexcept;
    };
    struct NameEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    std::unordered_map<std::string, std::vector<Endpoint>, NameHash, NameEqual> byName_;
};

// One version of a hosts file.
struct HostsVersion {
    FileStamp Stamp;
    HostsTable Table;
};
using HostsSnapshot = std::shared_ptr<const HostsVersion>;

// A hosts file shared by every loop of the process: each asks at its own
// pace whether the version it holds is still current, and the first to find
// a new version reads it for everyone. Reading it is the one file read on a
// loop's thread, once per change.
class HostsFile {
public:
    explicit HostsFile(std::string path) : path_(std::move(path)) {}
    // /etc/hosts.
    static HostsFile& system();

    // `held` while the file is still the version it was read from, else the
    // version there is now. A file that does not exist is an empty one; one
    // that cannot be read fails ("open PATH: ...", "read PATH: ...") and is
    // tried again at the next call.
    std::expected<HostsSnapshot, std::string> current(const HostsSnapshot& held);

private:
    std::expected<HostsSnapshot, std::string> read();

    const std::string path_;
    std::mutex mutex_;
    HostsSnapshot latest_;
};

}  // namespace quelvane
