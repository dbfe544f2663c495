/*
 * Turns a path into a usable configuration in stages: read the bytes, decode them, fill in the
 * defaults. A stage that fails returns early with its error, and only loadConfigOrExit makes that
 * the end of the process.
 */
#include "config/load.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace quelvane {
namespace {

Error systemError(int err) {
    std::error_code ec(err, std::system_category());
    return makeError(ec.message(), ec);
}

}  // namespace

std::expected<std::string, Error> readWholeFile(const std::string& path) {
    // "-" is standard input, which a unit may open as root on a file that
    // its process could not open itself (reopening /dev/stdin would check).
    const bool standardInput = path == "-";
    // The duplicate lets the close below leave standard input itself open. Both share one read
    // position, so a second read of "-" goes on where the first ended.
    int fd = standardInput ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError(errno));
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(systemError(err));
        }
        if (n == 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

std::expected<Config, Error> loadConfig(const std::string& path, std::vector<IgnoredKey>* ignored) {
    auto text = readWholeFile(path);
    if (!text) return std::unexpected(wrapError(fmt::format("read config {}: ", path), std::move(text.error())));
    DecodeResult decoded = decodeConfig(*text);
    if (decoded.Err) return std::unexpected(wrapError("parse config: ", std::move(*decoded.Err)));
    applyDefaults(decoded.Value);
    // Reached only on success: after an error the caller's list keeps its old contents.
    if (ignored) *ignored = std::move(decoded.Ignored);
    return std::move(decoded.Value);
}

Startup loadConfigOrExit(const std::string& path) {
    auto config = loadConfig(path);
    // fatalLine must not return, as the config is dereferenced unchecked below.
    if (!config) fatalLine(config.error().Text);
    Startup s{std::move(*config), false};
    s.Debug = debugEnabled(s.Cfg);
    for (const auto& line : summaryLines(s.Cfg)) logLine(line);
    return s;
}

}  // namespace quelvane
