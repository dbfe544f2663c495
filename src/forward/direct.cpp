#include "forward/direct.hpp"

#include <cerrno>
#include <sys/socket.h>

#include "forward/relay.hpp"
#include "platform/log.hpp"
#include "protocol/deadlines.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Tags of the two sockets' events.
enum : int { kBackend = 0, kClient = 1 };

class DirectForward final : public ReadySink, LoopTask, Deadline {
public:
    DirectForward(Socket client, std::vector<uint8_t> raw, Routed routed)
        : LoopTask(client.readiness()), client_(std::move(client)), raw_(std::move(raw)),
          routed_(std::move(routed)) {}

    ~DirectForward() override {
        if (armed()) LoopDeadlines::of(home().loop()).disarm(*this);
    }

    void connect(const tcp::endpoint& endpoint, Clock::duration timeout) {
        endpoint_ = endpoint;
        // A single address has the whole dial time-out, the replay included.
        deadline_ = Clock::now() + timeout;
        auto started = startConnect(home(), endpoint_);
        if (!started) return failed(started.error());
        backend_ = std::move(started->Sock);
        if (!started->Pending) return replay();
        watch();
    }

    void connected(Socket backend, Clock::time_point deadline) {
        backend_ = std::move(backend);
        deadline_ = deadline;
        connecting_ = false;
        replay();
    }

private:
    // From here on the deadline runs and both sockets' events come here. The
    // events seen before are the relay's to act on.
    void watch() {
        LoopDeadlines::of(home().loop()).arm(*this, deadline_);
        backend_.setSink(this, kBackend);
        client_.setSink(this, kClient);
    }

    void onReady(int tag, Events events) override {
        if (tag == kClient) {
            // Data and an orderly end wait for the relay (the socket keeps
            // them as seen); a failure cannot wait.
            if ((events & EPOLLERR) && clientFailed()) return cut();
            return;
        }
        if (!(events & kWritable)) return;
        if (connecting_) {
            connecting_ = false;
            if (auto failure = connectFailure(backend_, events, endpoint_)) return failed(*failure);
        }
        replay();
    }

    bool clientFailed() {
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(client_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0;
    }

    void expire() override {
        if (connecting_) return failed(connectTimedOut(endpoint_));
        replayFailed(kTimedOut);
    }
    void abandon() override { delete this; }
    void drop() noexcept override { cut(); }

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
        quelvane::cut(backend_, client_);
        delete this;
    }

    void replay() {
        std::error_code ec = replaySome(backend_, raw_, sent_);
        if (ec == asio::error::would_block) {
            // The backend takes no more for now: wait for room, within the
            // deadline, watching the client.
            backend_.used(EPOLLOUT);
            if (!armed()) watch();
            return;
        }
        if (ec) return replayFailed(ec.message());
        // The capture ended with the client's failure: what it read has been
        // passed on, and its end is passed on as a reset too.
        if (routed_.ClientFailed) return cut();
        backend_.setSink(nullptr);
        client_.setSink(nullptr);
        Socket client = std::move(client_), backend = std::move(backend_);
        delete this;
        startRelay(std::move(client), std::move(backend));
    }

    // Declared in closing order: the backend first, then the client.
    Socket client_;
    Socket backend_;
    std::vector<uint8_t> raw_;
    Routed routed_;
    tcp::endpoint endpoint_;
    Clock::time_point deadline_{};
    size_t sent_ = 0;
    bool connecting_ = true;
};

// The object for one forward; out of memory, both sockets (the backend may
// not exist yet) are reset and the failure goes on.
DirectForward* create(Socket& client, Socket& backend, std::vector<uint8_t>& raw, Routed& routed) {
    try {
        return new DirectForward(std::move(client), std::move(raw), std::move(routed));
    } catch (...) {
        cut(backend, client);
        throw;
    }
}

}  // namespace

void forwardDirect(Socket client, std::vector<uint8_t> raw, Routed routed, const tcp::endpoint& backend,
                   Clock::duration timeout) {
    Socket none;
    DirectForward* fwd = create(client, none, raw, routed);
    Droppable::guard(*fwd, [&] { fwd->connect(backend, timeout); });
}

void forwardDialed(Socket client, std::vector<uint8_t> raw, Routed routed, Socket backend, Clock::time_point deadline) {
    DirectForward* fwd = create(client, backend, raw, routed);
    Droppable::guard(*fwd, [&] { fwd->connected(std::move(backend), deadline); });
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return asio::error::would_block;
        return {errno, std::system_category()};
    }
    return {};
}

}  // namespace quelvane
