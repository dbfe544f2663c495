#include "platform/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace quelvane {
namespace {

constexpr size_t kPrefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

int gLogFd = 2;
std::mutex gWriteMutex;

void formatPrefix(time_t t, char* out) {
    struct tm tm;
    localtime_r(&t, &tm);
    fmt::format_to_n(out, kPrefixLen, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// localtime_r takes a lock and may read the zone file; a connection logs a line
// each, so each thread reuses its prefix for as long as the second lasts.
const char* cachedPrefix(time_t now) {
    thread_local time_t cachedSecond = -1;
    thread_local char prefix[kPrefixLen + 1];
    if (now != cachedSecond) {
        formatPrefix(now, prefix);
        cachedSecond = now;
    }
    return prefix;
}

void appendLine(fmt::memory_buffer& line, const char* prefix, std::string_view message) {
    line.append(prefix, prefix + kPrefixLen);
    line.append(message.data(), message.data() + message.size());
    if (message.empty() || message.back() != '\n') line.push_back('\n');
}

void writeAll(const char* data, size_t size) {
    std::lock_guard lock(gWriteMutex);
    while (size > 0) {
        ssize_t n = ::write(gLogFd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a logging failure
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void setLogFd(int fd) { gLogFd = fd; }

void logLine(std::string_view message) {
    fmt::memory_buffer line;
    appendLine(line, cachedPrefix(::time(nullptr)), message);
    writeAll(line.data(), line.size());
}

void fatalLine(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

std::string formatLogLine(std::string_view message, long long unixSeconds) {
    char prefix[kPrefixLen + 1];
    formatPrefix(static_cast<time_t>(unixSeconds), prefix);
    fmt::memory_buffer line;
    appendLine(line, prefix, message);
    return fmt::to_string(line);
}

}  // namespace quelvane
