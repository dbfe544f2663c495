#include "protocol/handshake.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "protocol/decode.hpp"

namespace quelvane {
namespace {

struct ReadOutcome {
    size_t Size = 0;
    std::optional<Error> Err;
};

Error systemError(std::error_code ec) { return makeError(ec.message(), ec); }

// One read: returns as soon as any bytes are available, at most readChunkSize
// of them, into the loop's scratch buffer. Waiting is on readiness, with no
// buffer of the connection's own, so a client that sends nothing costs no
// buffer; and a deadline that passes while bytes wait never loses them, since
// only a successful recv consumes bytes.
asio::awaitable<ReadOutcome> readOnce(asio::ip::tcp::socket& socket, asio::steady_timer& deadline, uint8_t* scratch) {
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), scratch, readChunkSize, MSG_DONTWAIT);
        if (n > 0) co_return ReadOutcome{static_cast<size_t>(n), std::nullopt};
        if (n == 0) co_return ReadOutcome{0, makeError(kEndOfStream, asio::error::eof)};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return ReadOutcome{0, systemError(std::error_code(errno, std::system_category()))};

        auto [order, readyEc, timerEc] =
            co_await asio::experimental::make_parallel_group(
                socket.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::deferred),
                deadline.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return ReadOutcome{0, makeError(kTimedOut, asio::error::timed_out)};
        if (readyEc) co_return ReadOutcome{0, systemError(readyEc)};
    }
}

}  // namespace

asio::awaitable<Capture> parseHandshake(asio::ip::tcp::socket& client, std::chrono::steady_clock::duration timeout) {
    thread_local uint8_t scratch[readChunkSize];
    // One absolute deadline for the whole capture, armed once.
    asio::steady_timer deadline(client.get_executor(), std::chrono::steady_clock::now() + timeout);
    Capture c;
    for (int i = 0; i < maxHandshakeReads; ++i) {
        ReadOutcome r = co_await readOnce(client, deadline, scratch);
        if (r.Err) {
            if (c.Raw.empty()) c.Err = wrapError("read: ", std::move(*r.Err));
            else c.Err = wrapError(fmt::format("read after {} bytes: ", c.Raw.size()), std::move(*r.Err));
            co_return c;
        }
        c.Raw.insert(c.Raw.end(), scratch, scratch + r.Size);
        HandshakeStep step = decodeHandshake(c.Raw);
        if (step.Is == HandshakeStep::Kind::Done) {
            c.ServerAddress = std::move(step.ServerAddress);
            co_return c;
        }
        if (step.Is == HandshakeStep::Kind::Failed) {
            c.Err = std::move(step.Err);
            co_return c;
        }
    }
    c.Err = makeError(fmt::format("could not parse handshake after {} bytes", c.Raw.size()));
    co_return c;
}

}  // namespace quelvane
