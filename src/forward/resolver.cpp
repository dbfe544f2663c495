#include "forward/resolver.hpp"

#include <ares.h>
#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/execution_context.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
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

// One lookup. Shared by the waiting coroutine and the c-ares callback, so that
// whichever finishes last frees it.
struct Query {
    explicit Query(const asio::any_io_executor& ex) : Done(ex, Clock::time_point::max()) {}
    asio::steady_timer Done;  // cancelled when the answer is in
    bool Finished = false;
    Addresses Result;
    std::string Failure;
};

// The descriptors c-ares asks this loop to watch.
struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : Descriptor(ex, fd) {}
    asio::posix::stream_descriptor Descriptor;  // borrowed: c-ares closes the fd
    bool Active = true;
    bool WantRead = false, WantWrite = false;
    bool ReadPending = false, WritePending = false;
};

// One per io_context (so one per loop), created on first use.
class LoopResolver : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit LoopResolver(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), ex_(static_cast<asio::io_context&>(ctx).get_executor()), timer_(ex_) {
        static std::once_flag once;
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options opts{};
        opts.sock_state_cb = &LoopResolver::onSocketState;
        opts.sock_state_cb_data = this;
        initStatus_ = ares_init_options(&channel_, &opts, ARES_OPT_SOCK_STATE_CB);
        std::lock_guard lock(gServersMutex);
        if (initStatus_ == ARES_SUCCESS && !gServers.empty()) {
            int rc = ares_set_servers_ports_csv(channel_, gServers.c_str());
            if (rc != ARES_SUCCESS) {
                ares_destroy(channel_);
                initStatus_ = rc;
            }
        }
    }

    void shutdown() override {
        for (auto& [fd, w] : watches_) {
            w->Active = false;
            w->Descriptor.release();
        }
        watches_.clear();
        if (initStatus_ == ARES_SUCCESS) {
            shuttingDown_ = true;
            ares_destroy(channel_);
            initStatus_ = ARES_EDESTRUCTION;
        }
    }

    const asio::any_io_executor& executor() const { return ex_; }

    // Starts a lookup; its answer lands in the query.
    void start(const std::string& host, std::shared_ptr<Query> query) {
        if (initStatus_ != ARES_SUCCESS) {
            finish(*query, {}, ares_strerror(initStatus_));
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &LoopResolver::onAnswer,
                         new std::shared_ptr<Query>(std::move(query)));
        rescheduleTimer();
    }

private:
    static void finish(Query& q, Addresses result, std::string failure) {
        q.Finished = true;
        q.Result = std::move(result);
        q.Failure = std::move(failure);
        q.Done.cancel();
    }

    static void onAnswer(void* arg, int status, int, ares_addrinfo* info) {
        std::unique_ptr<std::shared_ptr<Query>> query(static_cast<std::shared_ptr<Query>*>(arg));
        if (status == ARES_EDESTRUCTION) {  // the loop is going away; nobody waits
            if (info) ares_freeaddrinfo(info);
            return;
        }
        Addresses result;
        if (status == ARES_SUCCESS && info) {
            for (auto* n = info->nodes; n; n = n->ai_next) {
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
        }
        if (info) ares_freeaddrinfo(info);
        std::string failure;
        if (status != ARES_SUCCESS) failure = ares_strerror(status);
        else if (result.empty()) failure = "no addresses";
        finish(**query, std::move(result), std::move(failure));
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<LoopResolver*>(data);
        if (self->shuttingDown_) return;
        auto it = self->watches_.find(fd);
        if (!readable && !writable) {
            if (it == self->watches_.end()) return;
            it->second->Active = false;
            it->second->Descriptor.release();  // c-ares closes the fd itself
            self->watches_.erase(it);
            return;
        }
        if (it == self->watches_.end())
            it = self->watches_.emplace(fd, std::make_shared<Watch>(self->ex_, fd)).first;
        it->second->WantRead = readable;
        it->second->WantWrite = writable;
        self->arm(it->second);
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if (w->WantRead && !w->ReadPending) {
            w->ReadPending = true;
            w->Descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, w](std::error_code ec) {
                w->ReadPending = false;
                if (!w->Active || ec) return;
                int fd = w->Descriptor.native_handle();
                // The reactor reports edges: process until nothing is left to read.
                int pending = 0;
                do {
                    ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
                } while (w->Active && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
                if (w->Active) arm(w);
                rescheduleTimer();
            });
        }
        if (w->WantWrite && !w->WritePending) {
            w->WritePending = true;
            w->Descriptor.async_wait(asio::posix::descriptor_base::wait_write, [this, w](std::error_code ec) {
                w->WritePending = false;
                if (!w->Active || ec) return;
                ares_process_fd(channel_, ARES_SOCKET_BAD, w->Descriptor.native_handle());
                if (w->Active) arm(w);
                rescheduleTimer();
            });
        }
    }

    // c-ares keeps its own retry and time-out schedule; wake it when due.
    void rescheduleTimer() {
        timeval tv;
        if (!ares_timeout(channel_, nullptr, &tv)) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait([this](std::error_code ec) {
            if (ec) return;
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            rescheduleTimer();
        });
    }

    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    ares_channel channel_ = nullptr;
    int initStatus_ = ARES_SUCCESS;
    bool shuttingDown_ = false;
    std::unordered_map<int, std::shared_ptr<Watch>> watches_;
};

LoopResolver& loopResolver(const asio::any_io_executor& ex) {
    return asio::use_service<LoopResolver>(asio::query(ex, asio::execution::context));
}

}  // namespace

void setNameServers(std::string csv) {
    std::lock_guard lock(gServersMutex);
    gServers = std::move(csv);
}

asio::awaitable<std::expected<Addresses, Error>> resolveHost(const std::string& host, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    LoopResolver& resolver = loopResolver(ex);
    auto query = std::make_shared<Query>(resolver.executor());
    resolver.start(host, query);
    if (!query->Finished) {
        asio::steady_timer limit(ex, deadline);
        co_await asio::experimental::make_parallel_group(query->Done.async_wait(asio::experimental::deferred),
                                                         limit.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    if (!query->Finished) co_return std::unexpected(makeError(fmt::format("lookup {}: {}", host, kTimedOut)));
    if (!query->Failure.empty())
        co_return std::unexpected(makeError(fmt::format("lookup {}: {}", host, query->Failure)));
    co_return std::move(query->Result);
}

}  // namespace quelvane
