/*
 * Takes an exclusive flock on the run directory's lock file, blocking until it is free, and ties
 * it to an object whose destruction releases it.
 */
#include "generation/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quelvane {

std::expected<OwnerLock, std::string> OwnerLock::take(const std::string& runDir) {
    const std::string path = runDir + "/lock";
    // Close-on-exec keeps a spawned program from inheriting the descriptor and holding the lock on
    // after the destructor has run.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("open " + path + ": " + std::error_code(errno, std::system_category()).message());
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const std::string why = std::error_code(errno, std::system_category()).message();
        ::close(fd);
        return std::unexpected("lock " + path + ": " + why);
    }
    return OwnerLock(fd);
}

// The source is left at -1, so its destructor closes nothing.
OwnerLock::OwnerLock(OwnerLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OwnerLock::~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
}

}  // namespace quelvane
