#include "protocol/handshake.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "protocol/decode.hpp"

namespace quelvane {
namespace {

asio::io_context& loopOf(Socket& s) { return s.get_executor().context(); }

}  // namespace

// A socket that was handed on keeps its executor, so the loop is still known.
CaptureState::~CaptureState() {
    if (armed()) LoopDeadlines::of(loopOf(client_)).disarm(*this);
}

void CaptureState::start(std::unique_ptr<CaptureState> self, std::chrono::steady_clock::duration timeout) {
    // One absolute deadline for the whole capture, armed once.
    LoopDeadlines::of(loopOf(self->client_)).arm(*self, std::chrono::steady_clock::now() + timeout);
    // The first bytes are often there already: read before waiting.
    readAvailable(std::move(self));
}

void CaptureState::expire() {
    expired_ = true;
    std::error_code ignored;
    client_.cancel(ignored);  // the pending wait ends and sees expired_
}

void CaptureState::wait(std::unique_ptr<CaptureState> self) {
    Socket& client = self->client_;
    // A silent client may wait until its deadline: its wait gets a block of
    // its own size rather than a recycled one that may be several times larger.
    client.async_wait(Socket::wait_read, asio::bind_allocator(std::allocator<void>(), [self = std::move(self)](std::error_code ec) mutable {
        // A deadline that passed while bytes arrived wins; the bytes were not
        // read, so none is lost.
        if (self->expired_) return readFailed(std::move(self), makeError(kTimedOut, asio::error::timed_out));
        if (ec) return readFailed(std::move(self), makeError(ec.message(), ec));
        readAvailable(std::move(self));
    }));
}

// Reads while bytes are there; waits (handing itself to the wait) when there
// are none.
void CaptureState::readAvailable(std::unique_ptr<CaptureState> self) {
    thread_local uint8_t scratch[readChunkSize];
    for (;;) {
        ssize_t n = ::recv(self->client_.native_handle(), scratch, readChunkSize, MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return wait(std::move(self));
            std::error_code ec(err, std::system_category());
            return readFailed(std::move(self), makeError(ec.message(), ec));
        }
        if (n == 0) return readFailed(std::move(self), makeError(kEndOfStream, asio::error::eof));

        self->raw_.insert(self->raw_.end(), scratch, scratch + n);
        ++self->reads_;
        HandshakeStep step = decodeHandshake(self->raw_);
        if (step.Is == HandshakeStep::Kind::Done) return finish(std::move(self), std::nullopt, std::move(step.ServerAddress));
        if (step.Is == HandshakeStep::Kind::Failed) return finish(std::move(self), std::move(step.Err));
        if (self->reads_ == maxHandshakeReads) {
            auto err = makeError(fmt::format("could not parse handshake after {} bytes", self->raw_.size()));
            return finish(std::move(self), std::move(err));
        }
        // A short read took all there was; the wait reports at once what
        // arrives meanwhile, so asking again would only fail.
        if (static_cast<size_t>(n) < readChunkSize) return wait(std::move(self));
    }
}

// Read failures say how far the capture had got.
void CaptureState::readFailed(std::unique_ptr<CaptureState> self, Error cause) {
    const size_t got = self->raw_.size();
    Error err = got == 0 ? wrapError("read: ", std::move(cause))
                         : wrapError(fmt::format("read after {} bytes: ", got), std::move(cause));
    finish(std::move(self), std::move(err));
}

// The deadline goes with the state, in deliver(), before the handler runs.
void CaptureState::finish(std::unique_ptr<CaptureState> self, std::optional<Error> err, std::string serverAddress) {
    Capture c;
    c.Raw = std::move(self->raw_);
    c.ServerAddress = std::move(serverAddress);
    c.Err = std::move(err);
    Socket client = std::move(self->client_);
    CaptureState& me = *self;
    me.deliver(std::move(self), std::move(client), std::move(c));
}

asio::awaitable<Capture> parseHandshake(Socket& client, std::chrono::steady_clock::duration timeout) {
    auto [back, capture] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Socket, Capture)>(
        [&client, timeout](auto handler) {
            captureHandshake(std::move(client), timeout, [h = std::move(handler)](Socket s, Capture c) mutable {
                std::move(h)(std::move(s), std::move(c));
            });
        },
        asio::use_awaitable);
    client = std::move(back);
    co_return std::move(capture);
}

}  // namespace quelvane
