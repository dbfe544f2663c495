/*
 * Replaces a small file through a temporary one beside it, touching the target only in the final
 * rename, after the data is synced and the descriptor closed, and reads back a file's first line.
 */
#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace quelvane {

std::expected<void, std::string> writeStateFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto failed = [&](const char* what) {
        // Taken first, since close and unlink may change errno.
        const std::string why = std::error_code(errno, std::system_category()).message();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(what) + " " + tmp + ": " + why);
    };
    if (fd < 0) return failed("open");
    // O_CREAT's mode does not apply to a temporary file left by a kill.
    if (::fchmod(fd, 0600) != 0) return failed("chmod");
    // A write may take only part: if 4 of 10 bytes go out, the next call asks for 6 from offset 4.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return failed("fsync");
    const int closed = ::close(std::exchange(fd, -1));  // not closed twice, whatever close says
    if (closed != 0) return failed("close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
    return {};
}

std::optional<std::string> readStateLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // An empty first line also counts as none, whatever follows it.
    if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
    return line;
}

}  // namespace quelvane
