#include "platform/log_outlet.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quelvane {

size_t logPieceLength(std::string_view data) {
    if (data.size() <= PIPE_BUF) return data.size();
    const void* nl = ::memrchr(data.data(), '\n', PIPE_BUF);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1 : PIPE_BUF;
}

LogOutlet::LogOutlet(int fd) noexcept : fd_(fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) way_ = Way::Send;
    } else if (S_ISFIFO(st.st_mode)) {
        way_ = Way::NoWait;
    } else if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) {
        way_ = Way::Plain;  // /dev/null
    }
}

LogOutlet::~LogOutlet() {
    if (ownFd_) ::close(fd_);
}

void LogOutlet::reopen() noexcept {
    way_ = Way::None;
    // No string on the heap: this runs in a logging call, which must not throw.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    fd_ = fd;
    ownFd_ = true;
    way_ = Way::Plain;
}

size_t LogOutlet::write(std::string_view data) noexcept {
    size_t done = 0;
    while (way_ != Way::None && done < data.size()) {
        const std::string_view rest = data.substr(done);
        const size_t piece = logPieceLength(rest);
        ssize_t n;
        if (way_ == Way::Send) {
            n = ::send(fd_, rest.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (way_ == Way::NoWait) {
            iovec v{const_cast<char*>(rest.data()), piece};
            n = ::pwritev2(fd_, &v, 1, -1, RWF_NOWAIT);
            // Refused by a pipe opened by name, or by a kernel (or an
            // emulator) without the flag or the call.
            if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                reopen();
                continue;
            }
        } else {
            n = ::write(fd_, rest.data(), piece);
        }
        if (n < 0 && errno == EINTR) continue;
        // Full (EAGAIN), or failing: either way the writer thread takes the
        // rest, and waits for room or gives the lines up as it always does.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace quelvane
