#include "forward/forward.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

#include "forward/relay.hpp"
#include "platform/log.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;

class Forward final : public ReadySink, LoopTask, Deadline, DialOwner {
public:
    Forward(Socket client, std::vector<uint8_t> raw, Routed routed)
        : LoopTask(client.loop()), client_(std::move(client)), raw_(std::move(raw)), routed_(std::move(routed)),
          dial_(home(), static_cast<DialOwner&>(*this)) {}

    ~Forward() override { home().disarm(*this); }

    void start(Clock::duration timeout) {
        // One deadline for the lookup, the connect and the replay.
        home().arm(*this, Clock::now() + timeout);
        // What the client sends meanwhile, and how its stream ends, wait
        // for the relay (the socket keeps them as seen): even a client that
        // has reset gets its bytes to the backend, and then the reset.
        dial_.start(routed_.Target, expiry());
    }

private:
    enum class Stage : uint8_t { Dialing, Replaying };

    void dialed(std::expected<Socket, Error> result) override {
        if (!result) return failed(result.error());
        backend_ = std::move(*result);
        backend_.setSink(this);
        stage_ = Stage::Replaying;
        replay();
    }

    void onReady(int, Events events) override {
        if (events & kWritable) replay();
    }

    void expire() override {
        switch (stage_) {
            case Stage::Dialing: return dial_.deadlinePassed();
            case Stage::Replaying: return replayFailed(kTimedOut);
        }
    }
    void abandon() override { delete this; }
    void drop() noexcept override { cut(); }
    void dropDial() noexcept override { cut(); }

    void failed(const Error& err) {
        logDialFailure(routed_, err);
        // Out of memory, the client is cut off as on any failed allocation;
        // otherwise it is simply closed.
        if (err.root().Code == std::errc::not_enough_memory) return cut();
        delete this;  // closes both sockets, the backend first
    }

    void replayFailed(std::string_view text) {
        if (!routed_.Default) logf("[{}] write handshake to backend failed: {}", routed_.Who, text);
        cut();
    }

    // A stream cut short: both sides see a reset, the backend first.
    void cut() noexcept {
        dial_.abort();  // an attempt may have reached the backend already
        quelvane::cut(backend_, client_);
        delete this;
    }

    void replay() {
        std::error_code ec = replaySome(backend_, raw_, sent_);
        if (ec == std::errc::operation_would_block) {
            // The backend takes no more for now: wait for room, within the
            // deadline, watching the client.
            backend_.used(EPOLLOUT);
            return;
        }
        if (ec) return replayFailed(ec.message());
        // A capture that ended with the client's failure: the relay passes
        // that failure on as a reset once the backend has every byte.
        backend_.setSink(nullptr);
        const RelayOptions relay{.ClientFailed = routed_.ClientFailed};
        Socket client = std::move(client_), backend = std::move(backend_);
        delete this;
        startRelay(std::move(client), std::move(backend), relay);
    }

    // Declared in closing order: the backend first, then the client.
    Socket client_;
    Socket backend_;
    std::vector<uint8_t> raw_;
    Routed routed_;
    Dial dial_;
    size_t sent_ = 0;
    Stage stage_ = Stage::Dialing;
};

}  // namespace

void forward(Socket client, std::vector<uint8_t> raw, Routed routed, Clock::duration timeout) {
    Forward* fwd;
    try {
        fwd = new Forward(std::move(client), std::move(raw), std::move(routed));
    } catch (...) {
        client.abort();  // whatever it sent is lost: a reset, not an end
        throw;
    }
    Droppable::guard(*fwd, [&] { fwd->start(timeout); });
}

void logDialFailure(const Routed& routed, const Error& err) {
    if (routed.Default) logf("[{}] dial default {} failed: {}", routed.Who, routed.Target, err.Text);
    else logf("[{}] dial {} failed: {}", routed.Who, routed.Target, err.Text);
}

std::error_code replaySome(const Socket& backend, const std::vector<uint8_t>& raw, size_t& sent) {
    while (sent < raw.size()) {
        ssize_t n = ::send(backend.native_handle(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::make_error_code(std::errc::operation_would_block);
        return {errno, std::system_category()};
    }
    return {};
}

}  // namespace quelvane
