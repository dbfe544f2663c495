#include "platform/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace quelvane {
namespace {

// Makes closing `fd` send a reset (SO_LINGER 0) rather than an orderly end.
void resetOnClose(int fd) noexcept {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace

void closeWithReset(int fd) noexcept {
    resetOnClose(fd);
    ::close(fd);
}

std::expected<Socket, std::error_code> Socket::adopt(Loop& loop, int fd) noexcept {
    std::error_code ec;
    Watch* w = nullptr;
    try {
        w = loop.add(fd, kSocketEvents, ec);
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (!w) {
        closeWithReset(fd);  // whatever the client sent is lost: it must see a reset, not an end
        return std::unexpected(ec);
    }
    return Socket(w);
}

void Socket::close() noexcept {
    if (!w_) return;
    Watch* w = std::exchange(w_, nullptr);
    ::close(w->fd);  // takes it out of the set: it was never duplicated
    w->home.retire(w);
}

void Socket::abort() noexcept {
    if (!w_) return;
    resetOnClose(w_->fd);
    close();
}

}  // namespace quelvane
