#include "forward/direct.hpp"

#include <cerrno>
#include <sys/socket.h>

#include "forward/relay.hpp"
#include "platform/log.hpp"
#include "protocol/deadlines.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;

class DirectForward final : public ReadySink, LoopTask, Deadline {
public:
    DirectForward(Socket client, std::vector<uint8_t> raw, Routed routed, const tcp::endpoint& backend,
                  std::chrono::steady_clock::duration timeout)
        : LoopTask(client.readiness()), client_(std::move(client)), raw_(std::move(raw)),
          routed_(std::move(routed)), endpoint_(backend), timeout_(timeout) {}

    ~DirectForward() override {
        if (armed()) LoopDeadlines::of(home().loop()).disarm(*this);
    }

    void start() {
        auto started = startConnect(home(), endpoint_);
        if (!started) return failed(started.error());
        backend_ = std::move(started->Sock);
        if (!started->Pending) return replay();
        // A single address has the whole dial time-out.
        LoopDeadlines::of(home().loop()).arm(*this, std::chrono::steady_clock::now() + timeout_);
        backend_.setSink(this);
    }

private:
    void onReady(int, Events events) override {
        if (!(events & kWritable)) return;
        if (connecting_) {
            connecting_ = false;
            LoopDeadlines::of(home().loop()).disarm(*this);
            if (auto failure = connectFailure(backend_, events, endpoint_)) return failed(*failure);
        }
        replay();
    }

    void expire() override { failed(connectTimedOut(endpoint_)); }
    void abandon() override { delete this; }
    void drop() noexcept override { delete this; }

    void failed(const Error& err) {
        logDialFailure(routed_, err);
        delete this;  // closes both sockets, the backend first
    }

    void replay() {
        connecting_ = false;
        std::error_code ec = replaySome(backend_, raw_, sent_);
        if (ec == asio::error::would_block) {
            backend_.setSink(this);
            return;
        }
        if (ec && !routed_.Default) {
            logf("[{}] write handshake to backend failed: {}", routed_.Who, ec.message());
            delete this;
            return;
        }
        backend_.setSink(nullptr);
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
    std::chrono::steady_clock::duration timeout_;
    size_t sent_ = 0;
    bool connecting_ = true;
};

}  // namespace

void forwardDirect(Socket client, std::vector<uint8_t> raw, Routed routed, const tcp::endpoint& backend,
                   std::chrono::steady_clock::duration timeout) {
    (new DirectForward(std::move(client), std::move(raw), std::move(routed), backend, timeout))->start();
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
