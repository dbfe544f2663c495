#include "forward/relay.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/pipes.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;

constexpr size_t kCopyBufferSize = 32 * 1024;

// Shared by the two directions of one pair, in the relay's frame.
struct PairState {
    tcp::socket& A;
    tcp::socket& B;
    bool Failed = false;

    // Ends both directions at once: the other one wakes from its wait with
    // operation_aborted and sees Failed.
    void fail() {
        Failed = true;
        std::error_code ignored;
        A.cancel(ignored);
        B.cancel(ignored);
    }
};

enum class Step { Moved, Again, Retry, End, Error, Refused };

// Waits until the socket is ready for `what`; false when the pair has failed
// meanwhile or the wait itself failed.
asio::awaitable<bool> waitFor(tcp::socket& s, tcp::socket::wait_type what, PairState& pair) {
    if (pair.Failed) co_return false;
    std::error_code ec;
    co_await s.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && !pair.Failed;
}

Step classify(ssize_t n, size_t& moved) {
    if (n > 0) {
        moved = static_cast<size_t>(n);
        return Step::Moved;
    }
    if (n == 0) return Step::End;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
    if (errno == EINTR) return Step::Retry;
    if (errno == EINVAL || errno == ENOSYS) return Step::Refused;
    return Step::Error;
}

// Writes the whole buffer, waiting while the destination is full.
asio::awaitable<bool> writeAll(tcp::socket& dst, const char* data, size_t size, PairState& pair) {
    while (size > 0) {
        ssize_t n = ::send(dst.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await waitFor(dst, tcp::socket::wait_write, pair)) co_return false;
            continue;
        }
        co_return false;
    }
    co_return true;
}

// Moves `inPipe` bytes from the pipe to the destination.
asio::awaitable<bool> drainPipe(Pipe& pipe, size_t inPipe, tcp::socket& dst, PairState& pair) {
    while (inPipe > 0) {
        ssize_t n = ::splice(pipe.ReadFd, nullptr, dst.native_handle(), nullptr, inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inPipe -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await waitFor(dst, tcp::socket::wait_write, pair)) co_return false;
            continue;
        }
        co_return false;  // EPIPE, ECONNRESET: the destination is gone
    }
    co_return true;
}

enum class DirectionEnd { Finished, Failed };

// One direction: from src to dst until src ends (then dst's write side is
// shut down) or anything fails. Holds a pipe or a buffer only while bytes are
// in flight; waits for src with neither.
asio::awaitable<DirectionEnd> pump(tcp::socket& src, tcp::socket& dst, PairState& pair, RelayMode mode) {
    const int in = src.native_handle();
    Pipe pipe;
    std::unique_ptr<char[]> buffer;
    bool anyMoved = false;
    for (;;) {
        if (pair.Failed) break;
        Step step;
        size_t moved = 0;
        if (mode == RelayMode::Splice && !pipe) pipe = takePipe();
        if (mode == RelayMode::Splice && pipe) {
            step = classify(::splice(in, nullptr, pipe.WriteFd, nullptr, kPipeCapacity,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK),
                            moved);
            if (step == Step::Refused && !anyMoved) {
                givePipe(pipe);  // nothing entered it
                mode = RelayMode::Copy;
                continue;
            }
            if (step == Step::Moved) {
                anyMoved = true;
                if (!co_await drainPipe(pipe, moved, dst, pair)) {
                    closePipe(pipe);  // may still hold bytes
                    break;
                }
                continue;
            }
            givePipe(pipe);  // empty: every byte that entered was drained
        } else {
            if (!buffer) buffer = std::make_unique<char[]>(kCopyBufferSize);
            step = classify(::recv(in, buffer.get(), kCopyBufferSize, MSG_DONTWAIT), moved);
            if (step == Step::Moved) {
                anyMoved = true;
                if (!co_await writeAll(dst, buffer.get(), moved, pair)) break;
                continue;
            }
            buffer.reset();
        }
        if (step == Step::Retry) continue;
        if (step == Step::Again) {
            if (!co_await waitFor(src, tcp::socket::wait_read, pair)) break;
            continue;
        }
        if (step == Step::End) {
            // Everything read has been written: pass the end of stream on.
            ::shutdown(dst.native_handle(), SHUT_WR);
            co_return DirectionEnd::Finished;
        }
        break;  // Error, or Refused after bytes moved
    }
    closePipe(pipe);
    pair.fail();
    co_return DirectionEnd::Failed;
}

}  // namespace

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& backend, RelayMode mode) {
    using namespace asio::experimental::awaitable_operators;
    PairState pair{client, backend};
    co_await (pump(client, backend, pair, mode) && pump(backend, client, pair, mode));
}

}  // namespace quelvane
