#include "forward/resolver.hpp"

#include <ares.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = std::vector<asio::ip::address>;

std::mutex gServersMutex;
std::string gServers;  // empty: the system's resolver configuration

// The files a channel reads its configuration from. c-ares takes a file it
// cannot open (out of descriptors, say) for an absent one and quietly falls
// back to built-in defaults; a lookup must fail instead.
std::string unreadableConfiguration() {
    for (const char* path : {"/etc/resolv.conf", "/etc/hosts"}) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != ENOENT) {
            return fmt::format("open {}: {}", path, std::strerror(errno));
        }
    }
    return {};
}

// A descriptor that c-ares asks the loop to watch.
struct Watch {
    Watch(const asio::any_io_executor& ex) : Descriptor(ex) {}
    asio::posix::stream_descriptor Descriptor;  // borrowed: c-ares closes the fd
    bool Active = true;
    bool WantRead = false, WantWrite = false;
    bool ReadPending = false, WritePending = false;
};

// One lookup with a channel of its own, made from the configuration files as
// they are now: a change of either file counts from the next lookup on, a
// channel that could not be made fails only its own lookup, and nothing is
// kept from one lookup to the next. It is shared by the waiting coroutine and
// the operations pending on its sockets and timer.
class Lookup : public std::enable_shared_from_this<Lookup> {
public:
    explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), done_(ex, Clock::time_point::max()), timer_(ex) {}

    ~Lookup() { close(); }

    bool finished() const { return finished_; }
    Addresses& result() { return result_; }
    const std::string& failure() const { return failure_; }
    asio::steady_timer& done() { return done_; }

    void start(const std::string& host) {
        if (std::string problem = unreadableConfiguration(); !problem.empty()) return finish({}, std::move(problem));
        static std::once_flag once;
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options opts{};
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &Lookup::onSocketState;
        opts.sock_state_cb_data = this;
#ifdef ARES_OPT_QUERY_CACHE
        // Newer c-ares versions cache answers by default; every dial asks anew.
        opts.qcache_max_ttl = 0;
        mask |= ARES_OPT_QUERY_CACHE;
#endif
        if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
            channel_ = nullptr;
            return finish({}, ares_strerror(rc));
        }
        {
            std::lock_guard lock(gServersMutex);
            if (!gServers.empty())
                if (int rc = ares_set_servers_ports_csv(channel_, gServers.c_str()); rc != ARES_SUCCESS)
                    return finish({}, ares_strerror(rc));
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::onAnswer, this);
        rescheduleTimer();
    }

    // Ends whatever is still under way; the channel's callbacks see nothing
    // of it. Never called from inside c-ares.
    void close() {
        if (!channel_) return;
        closing_ = true;
        for (auto& [fd, w] : watches_) {
            w->Active = false;
            w->Descriptor.release();
        }
        watches_.clear();
        timer_.cancel();
        ares_destroy(channel_);
        channel_ = nullptr;
    }

private:
    void finish(Addresses result, std::string failure) {
        if (finished_) return;
        finished_ = true;
        result_ = std::move(result);
        failure_ = std::move(failure);
        done_.cancel();  // the waiting coroutine resumes later, not in here
    }

    // Called by c-ares: nothing may unwind through it.
    static void onAnswer(void* arg, int status, int, ares_addrinfo* info) noexcept {
        auto* self = static_cast<Lookup*>(arg);
        if (status == ARES_EDESTRUCTION || self->closing_) {
            if (info) ares_freeaddrinfo(info);
            return;
        }
        try {
            Addresses result;
            for (auto* n = info && status == ARES_SUCCESS ? info->nodes : nullptr; n; n = n->ai_next) {
                if (n->ai_family == AF_INET) {
                    auto* in = reinterpret_cast<sockaddr_in*>(n->ai_addr);
                    asio::ip::address_v4::bytes_type b;
                    std::memcpy(b.data(), &in->sin_addr, 4);
                    result.emplace_back(asio::ip::address_v4(b));
                } else if (n->ai_family == AF_INET6) {
                    auto* in6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
                    asio::ip::address_v6::bytes_type b;
                    std::memcpy(b.data(), &in6->sin6_addr, 16);
                    result.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id));
                }
            }
            std::string failure;
            if (status != ARES_SUCCESS) failure = ares_strerror(status);
            else if (result.empty()) failure = "no addresses";
            self->finish(std::move(result), std::move(failure));
        } catch (const std::exception& e) {
            self->finish({}, e.what());
        }
        if (info) ares_freeaddrinfo(info);
    }

    // Called by c-ares: nothing may unwind through it.
    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
        auto* self = static_cast<Lookup*>(data);
        if (self->closing_) return;
        try {
            auto it = self->watches_.find(fd);
            if (!readable && !writable) {
                if (it == self->watches_.end()) return;
                it->second->Active = false;
                it->second->Descriptor.release();  // c-ares closes the fd itself
                self->watches_.erase(it);
                return;
            }
            if (it == self->watches_.end()) {
                auto w = std::make_shared<Watch>(self->ex_);
                std::error_code ec;
                w->Descriptor.assign(fd, ec);
                if (ec) return self->finish({}, fmt::format("watch resolver socket: {}", ec.message()));
                it = self->watches_.emplace(fd, std::move(w)).first;
            }
            it->second->WantRead = readable;
            it->second->WantWrite = writable;
            self->arm(it->second);
        } catch (const std::exception& e) {
            self->finish({}, e.what());
        }
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if (w->WantRead && !w->ReadPending) {
            w->ReadPending = true;
            w->Descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this(), w](std::error_code ec) {
                w->ReadPending = false;
                if (!w->Active || ec) return;
                int fd = w->Descriptor.native_handle();
                // The reactor reports edges: process until nothing is left to read.
                int pending = 0;
                do {
                    ares_process_fd(self->channel_, fd, ARES_SOCKET_BAD);
                } while (w->Active && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
                if (w->Active) self->arm(w);
                self->rescheduleTimer();
            });
        }
        if (w->WantWrite && !w->WritePending) {
            w->WritePending = true;
            w->Descriptor.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this(), w](std::error_code ec) {
                w->WritePending = false;
                if (!w->Active || ec) return;
                ares_process_fd(self->channel_, ARES_SOCKET_BAD, w->Descriptor.native_handle());
                if (w->Active) self->arm(w);
                self->rescheduleTimer();
            });
        }
    }

    // c-ares keeps its own retry and time-out schedule; wake it when due.
    void rescheduleTimer() {
        timeval tv;
        if (!channel_ || finished_ || !ares_timeout(channel_, nullptr, &tv)) return;
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || !self->channel_) return;
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->rescheduleTimer();
        });
    }

    asio::any_io_executor ex_;
    asio::steady_timer done_;   // cancelled when the answer is in
    asio::steady_timer timer_;  // c-ares's next retry or time-out
    ares_channel channel_ = nullptr;
    bool closing_ = false;
    bool finished_ = false;
    Addresses result_;
    std::string failure_;
    std::unordered_map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace

void setNameServers(std::string csv) {
    std::lock_guard lock(gServersMutex);
    gServers = std::move(csv);
}

asio::awaitable<std::expected<Addresses, Error>> resolveHost(const std::string& host, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(ex);
    lookup->start(host);
    if (!lookup->finished()) {
        asio::steady_timer limit(ex, deadline);
        co_await asio::experimental::make_parallel_group(lookup->done().async_wait(asio::experimental::deferred),
                                                         limit.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    // Whatever the channel still has under way is abandoned with it.
    lookup->close();
    if (!lookup->finished()) co_return std::unexpected(makeError(fmt::format("lookup {}: {}", host, kTimedOut)));
    if (!lookup->failure().empty())
        co_return std::unexpected(makeError(fmt::format("lookup {}: {}", host, lookup->failure())));
    co_return std::move(lookup->result());
}

}  // namespace quelvane
