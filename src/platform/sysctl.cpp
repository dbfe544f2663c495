/*
 * Parses the decimal number at the start of a small file, fetched in a single read.
 */
#include "platform/sysctl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace quelvane {

std::optional<uint64_t> readSysctl(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long long v = std::strtoull(buf, &end, 10);
    // No digits were found; "4096" and a line feed gives 4096.
    if (end == buf) return std::nullopt;
    return static_cast<uint64_t>(v);
}

}  // namespace quelvane
