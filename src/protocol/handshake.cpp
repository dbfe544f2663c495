#include "protocol/handshake.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <fmt/format.h>

#include "protocol/decode.hpp"

namespace quelvane {
// The socket may have been handed on by now, but the loop is the same.
CaptureState::~CaptureState() {
    if (armed()) home().disarm(*this);
    if (client_.is_open()) client_.setSink(nullptr);
}

void CaptureState::start(std::unique_ptr<CaptureState> self, std::chrono::steady_clock::duration timeout) {
    CaptureState* me = self.release();
    Droppable::guard(*me, [me, timeout] {
        // One absolute deadline for the whole capture, armed once.
        me->home().arm(*me, std::chrono::steady_clock::now() + timeout);
        me->client_.setSink(me);
        // The first bytes are often there already: read before waiting.
        me->readAvailable();
    });
}

// Bytes read and not kept are lost to the backend: the client must see its
// connection fail, not end.
void CaptureState::drop() noexcept {
    client_.abort();
    delete this;
}

// Bytes that arrived just before the deadline are not read, so none is lost.
void CaptureState::expire() { readFailed(makeError(kTimedOut, std::make_error_code(std::errc::timed_out))); }

void CaptureState::onReady(int, Events events) {
    if (events & kReadable) readAvailable();
}

// Reads while bytes are there; returns to wait for the next event when there
// are none.
void CaptureState::readAvailable() {
    thread_local uint8_t scratch[readChunkSize];
    for (;;) {
        ssize_t n = ::recv(client_.native_handle(), scratch, readChunkSize, MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return markDrained(client_);
            std::error_code ec(err, std::system_category());
            clientFailed_ = true;
            return readFailed(makeError(ec.message(), ec));
        }
        if (n == 0) return readFailed(makeError(kEndOfStream));

        raw_.insert(raw_.end(), scratch, scratch + n);
        ++reads_;
        // Known before decoding, so that whoever takes the socket next knows
        // whether there is more to read.
        const bool drained = drainedBy(client_, static_cast<size_t>(n), readChunkSize);
        HandshakeStep step = decodeHandshake(raw_);
        if (step.Is == HandshakeStep::Kind::Done) return finish(std::nullopt, std::move(step.ServerAddress));
        if (step.Is == HandshakeStep::Kind::Failed) return finish(std::move(step.Err));
        if (reads_ == maxHandshakeReads)
            return finish(makeError(fmt::format("could not parse handshake after {} bytes", raw_.size())));
        if (drained) return;  // the next event says when more has come
    }
}

// Read failures say how far the capture had got.
void CaptureState::readFailed(Error cause) {
    const size_t got = raw_.size();
    Error err = got == 0 ? wrapError("read: ", std::move(cause))
                         : wrapError(fmt::format("read after {} bytes: ", got), std::move(cause));
    finish(std::move(err));
}

void CaptureState::finish(std::optional<Error> err, std::string serverAddress) {
    if (armed()) home().disarm(*this);
    client_.setSink(nullptr);
    Capture c;
    c.Raw = std::move(raw_);
    c.ServerAddress = std::move(serverAddress);
    c.Err = std::move(err);
    c.ClientFailed = clientFailed_;
    deliver(std::move(client_), std::move(c));
}

}  // namespace quelvane
