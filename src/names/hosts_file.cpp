/*
 * Parses hosts text into a table keyed by lower-cased names and shares the latest parsed version
 * between callers. A check stats the path first and hands back the caller's own snapshot without
 * locking if its stamp still holds; otherwise it tries the shared snapshot under the mutex, and
 * only then reads the file. The mutex stays held during the read, so callers that notice a change
 * together wait and can take the first one's result. Snapshots are const and reference-counted, so
 * a holder keeps its version after a newer one replaces it here.
 */
#include "names/hosts_file.hpp"

#include <ares.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quelvane {
namespace {

// White space as the C library's isspace() has it in the "C" locale.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

unsigned char lower(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// The next field of `line` from `pos` on, or an empty view at its end.
std::string_view nextField(std::string_view line, size_t& pos) noexcept {
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    const size_t begin = pos;
    while (pos < line.size() && !isSpace(line[pos])) ++pos;
    return line.substr(begin, pos - begin);
}

// An address as the resolver library parses one in its hosts file.
bool parseAddress(std::string_view text, Endpoint& out) noexcept {
    char buf[64];
    // At most 63 characters fit beside the terminating zero; a longer field counts as no address.
    if (text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    // Zeroed first: for a short IPv4 form ("127.1", a network) the parser
    // writes only the bytes given.
    out = Endpoint{};
    if (ares_inet_pton(AF_INET, buf, &out.Addr.V4.sin_addr) == 1) {
        out.Addr.V4.sin_family = AF_INET;
        return true;
    }
    if (ares_inet_pton(AF_INET6, buf, &out.Addr.V6.sin6_addr) == 1) {
        out.Addr.V6.sin6_family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace

size_t HostsTable::NameHash::operator()(std::string_view name) const noexcept {
    size_t h = 14695981039346656037ull & SIZE_MAX;  // FNV-1a
    // Folds case exactly as sameHostName does: names that compare equal must hash alike, or a
    // lookup would search the wrong bucket.
    for (char c : name) h = (h ^ lower(c)) * (1099511628211ull & SIZE_MAX);
    return h;
}

bool sameHostName(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool HostsTable::NameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
    return sameHostName(a, b);
}

HostsTable HostsTable::parse(std::string_view text) {
    HostsTable table;
    std::vector<std::string_view> seen;  // the names of the line so far
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves the rest empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Tested before the comment is cut off, so a zero byte inside a comment discards the line
        // too.
        if (line.find('\0') != std::string_view::npos) continue;
        line = line.substr(0, line.find('#'));
        size_t pos = 0;
        Endpoint address;
        if (!parseAddress(nextField(line, pos), address)) continue;
        seen.clear();
        for (std::string_view name = nextField(line, pos); !name.empty(); name = nextField(line, pos)) {
            bool again = false;
            for (std::string_view s : seen) again = again || sameHostName(s, name);
            if (again) continue;
            seen.push_back(name);
            auto it = table.byName_.find(name);
            if (it == table.byName_.end()) {
                std::string key(name);
                for (char& c : key) c = static_cast<char>(lower(c));
                it = table.byName_.emplace(std::move(key), std::vector<Endpoint>{}).first;
            }
            it->second.push_back(address);
        }
    }
    return table;
}

std::span<const Endpoint> HostsTable::find(std::string_view name) const noexcept {
    auto it = byName_.find(name);
    if (it == byName_.end()) return {};
    // The span points into the table, so the caller must keep the snapshot that holds it.
    return it->second;
}

HostsFile& HostsFile::system() {
    static HostsFile file("/etc/hosts");
    return file;
}

std::expected<HostsSnapshot, std::string> HostsFile::current(const HostsSnapshot& held) {
    auto now = stampOf(path_.c_str());
    if (!now) return std::unexpected(std::move(now.error()));
    if (held && held->Stamp.stillCurrent(*now)) return held;
    std::lock_guard lock(mutex_);
    if (latest_ && latest_->Stamp.stillCurrent(*now)) return latest_;
    auto fresh = read();
    // A failed read leaves the earlier version in place. A version with an unsettled stamp is
    // stored too, but the next check reads the file again.
    if (fresh) latest_ = *fresh;
    return fresh;
}

std::expected<HostsSnapshot, std::string> HostsFile::read() {
    auto version = std::make_shared<HostsVersion>();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The default stamp and empty table stand for the absent file, and match later checks
        // until it appears.
        if (errno == ENOENT || errno == ENOTDIR) return version;
        return std::unexpected(fmt::format("open {}: {}", path_, std::strerror(errno)));
    }
    // Stamped before reading, so that a write during the read shows up as a different stamp at the
    // next check instead of being credited to the older text.
    auto stamp = stampOf(fd, path_.c_str());
    std::string text;
    std::string failure;
    if (!stamp) {
        failure = std::move(stamp.error());
    } else {
        for (;;) {
            const size_t had = text.size();
            // Each pass grows the buffer by 64 KiB, reads into the new tail and trims it to what
            // arrived: 65536 bytes held and 4464 read leave 70000.
            text.resize(had + 64 * 1024);
            const ssize_t n = ::read(fd, text.data() + had, text.size() - had);
            if (n < 0 && errno == EINTR) {
                text.resize(had);
                continue;
            }
            if (n < 0) failure = fmt::format("read {}: {}", path_, std::strerror(errno));
            text.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
            if (n <= 0) break;
        }
    }
    ::close(fd);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    version->Stamp = *stamp;
    version->Table = HostsTable::parse(text);
    return version;
}

}  // namespace quelvane
