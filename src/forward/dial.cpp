#include "forward/dial.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "forward/resolver.hpp"
#include "platform/hostport.hpp"
#include "platform/sockopt.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using DialResult = std::expected<Socket, Error>;

constexpr auto kMinAttemptTime = std::chrono::seconds(2);

std::string endpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Error connectError(const tcp::endpoint& ep, const std::string& reason, std::error_code ec = {}) {
    return makeError(fmt::format("connect {}: {}", endpointText(ep), reason), ec);
}

// One connection attempt, bounded by `until`.
asio::awaitable<DialResult> connectOne(const tcp::endpoint& ep, Clock::time_point until) {
    const LoopExecutor ex = loopExecutorOf(co_await asio::this_coro::executor);
    auto started = startConnect(Readiness::of(ex.context()), ep);
    if (!started) co_return std::unexpected(std::move(started.error()));
    Socket socket = std::move(started->Sock);
    if (started->Pending) {
        asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor> limit(ex, until);
        auto [order, waitEc, events, timerEc] =
            co_await asio::experimental::make_parallel_group(
                asyncWait(socket, EPOLLOUT, asio::experimental::deferred),
                limit.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return std::unexpected(connectTimedOut(ep));
        if (waitEc) co_return std::unexpected(connectError(ep, waitEc.message(), waitEc));
        if (auto failed = connectFailure(socket, events, ep)) co_return std::unexpected(std::move(*failed));
    }
    co_return DialResult(std::move(socket));
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The addresses of one family in turn, sharing the time left.
asio::awaitable<DialResult> dialSerial(std::vector<tcp::endpoint> eps, Clock::time_point deadline) {
    std::optional<Error> first;
    for (size_t i = 0; i < eps.size(); ++i) {
        auto now = Clock::now();
        if (now >= deadline) break;
        auto share = (deadline - now) / static_cast<long>(eps.size() - i);
        auto until = deadline - now < kMinAttemptTime ? deadline : now + std::max<Clock::duration>(share, kMinAttemptTime);
        DialResult r = co_await connectOne(eps[i], until);
        if (r) co_return r;
        if (!first) first = std::move(r.error());
        if (co_await cancelled()) break;
    }
    if (!first) first = makeError(kTimedOut, asio::error::timed_out);
    co_return std::unexpected(std::move(*first));
}

// What a concurrently started attempt hands back (co_spawn needs a result
// type that can be default-constructed).
struct Attempt {
    std::optional<quelvane::Socket> Connected;
    Error Err;
};

Attempt toAttempt(DialResult& r) {
    Attempt a;
    if (r) a.Connected.emplace(std::move(*r));
    else a.Err = std::move(r.error());
    return a;
}

// Leaves the endpoints of the first one's family in `all`, in order, and
// returns the others; allocates only when there are others.
std::vector<tcp::endpoint> splitFamilies(std::vector<tcp::endpoint>& all) {
    const bool firstIsV4 = all.front().address().is_v4();
    std::vector<tcp::endpoint> fallback;
    auto kept = all.begin();
    for (const tcp::endpoint& ep : all) {
        if (ep.address().is_v4() == firstIsV4) *kept++ = ep;
        else fallback.push_back(ep);
    }
    all.erase(kept, all.end());
    return fallback;
}

// The second family waits for its head start to pass, or for the first family
// to fail (which moves `start` to the past).
asio::awaitable<Attempt> dialFallback(std::vector<tcp::endpoint> eps, Clock::time_point deadline,
                                      asio::steady_timer& start) {
    std::error_code ec;
    co_await start.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (co_await cancelled()) co_return Attempt{std::nullopt, makeError("cancelled", asio::error::operation_aborted)};
    DialResult r = co_await dialSerial(std::move(eps), deadline);
    co_return toAttempt(r);
}

asio::awaitable<Attempt> dialPrimary(std::vector<tcp::endpoint> eps, Clock::time_point deadline,
                                     asio::steady_timer& fallbackStart) {
    DialResult r = co_await dialSerial(std::move(eps), deadline);
    // A cancel would be lost if the fallback has not begun its wait yet (the
    // first family can fail before the fallback has run at all); an expiry in
    // the past ends the wait whenever it begins.
    if (!r) fallbackStart.expires_at(Clock::time_point::min());
    co_return toAttempt(r);
}

// Both families at once; the first success cancels the other attempt, and a
// connection that the loser made anyway is closed by its destructor.
asio::awaitable<DialResult> dialBoth(std::vector<tcp::endpoint> primary, std::vector<tcp::endpoint> fallback,
                                     Clock::time_point deadline, Clock::duration headStart) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer fallbackStart(ex, Clock::now() + headStart);
    auto firstSuccess = [](std::exception_ptr, const Attempt& a) {
        return a.Connected ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    };
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, dialPrimary(std::move(primary), deadline, fallbackStart), asio::experimental::deferred),
            asio::co_spawn(ex, dialFallback(std::move(fallback), deadline, fallbackStart),
                           asio::experimental::deferred))
            .async_wait(firstSuccess, asio::use_awaitable);
    if (r1.Connected) co_return DialResult(std::move(*r1.Connected));
    if (r2.Connected) co_return DialResult(std::move(*r2.Connected));
    co_return std::unexpected(std::move(r1.Err));  // the first family's error says most
}

}  // namespace

std::expected<Connecting, Error> startConnect(Readiness& set, const tcp::endpoint& ep) {
    auto failed = [&ep](int err) {
        std::error_code ec(err, std::system_category());
        return std::unexpected(connectError(ep, ec.message(), ec));
    };
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    if (auto set = setConnectionOptions(fd); !set) {
        ::close(fd);
        return std::unexpected(connectError(ep, set.error().Text, set.error().Code));
    }
    bool pending = false;
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
        if (errno != EINPROGRESS) {
            int err = errno;
            ::close(fd);
            return failed(err);
        }
        pending = true;
    }
    // Joins the readiness set only now: a socket that has not begun to
    // connect reports a hang-up.
    auto adopted = Socket::adopt(set, fd);
    if (!adopted) return failed(adopted.error().value());
    return Connecting{std::move(*adopted), pending};
}

// Writable with no error is a connection: only a failure needs asking.
std::optional<Error> connectFailure(const Socket& socket, Events events, const tcp::endpoint& ep) {
    if (!(events & (EPOLLERR | EPOLLHUP))) return std::nullopt;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError == 0 && !(events & EPOLLOUT)) soError = ECONNREFUSED;
    if (soError == 0) return std::nullopt;
    std::error_code ec(soError, std::system_category());
    return connectError(ep, ec.message(), ec);
}

Error connectTimedOut(const tcp::endpoint& ep) { return connectError(ep, kTimedOut, asio::error::timed_out); }

std::expected<std::optional<tcp::endpoint>, Error> literalEndpoint(std::string_view address) {
    SplitResult split = splitHostPort(address);
    if (!split.Ok) return std::unexpected(makeError(fmt::format("address {}: {}", address, split.Problem)));
    int port = parsePort(split.Value.Port);
    if (port < 0) return std::unexpected(makeError(fmt::format("address {}: invalid port", address)));
    std::error_code ec;
    auto literal = asio::ip::make_address(split.Value.Host.empty() ? "127.0.0.1" : split.Value.Host, ec);
    if (ec) return std::optional<tcp::endpoint>();
    return std::optional<tcp::endpoint>(tcp::endpoint(literal, static_cast<unsigned short>(port)));
}

asio::awaitable<DialResult> dialTcp(std::string_view address, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    auto literal = literalEndpoint(address);
    if (!literal) co_return std::unexpected(std::move(literal.error()));
    std::vector<tcp::endpoint> endpoints;
    if (*literal) {
        endpoints.push_back(**literal);
    } else {
        SplitResult split = splitHostPort(address);  // known to be host:port by now
        const auto port = static_cast<unsigned short>(parsePort(split.Value.Port));
        auto resolved = co_await resolveHost(split.Value.Host, deadline);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        for (const auto& a : *resolved) endpoints.emplace_back(a, port);
    }
    // Inline rather than through dialEndpoints: one coroutine frame less per dial.
    std::vector<tcp::endpoint> fallback = splitFamilies(endpoints);
    if (fallback.empty()) co_return co_await dialSerial(std::move(endpoints), deadline);
    co_return co_await dialBoth(std::move(endpoints), std::move(fallback), deadline, fallbackDelay);
}

asio::awaitable<DialResult> dialEndpoints(std::vector<tcp::endpoint> endpoints, Clock::time_point deadline,
                                          Clock::duration headStart) {
    std::vector<tcp::endpoint> fallback = splitFamilies(endpoints);
    if (fallback.empty()) co_return co_await dialSerial(std::move(endpoints), deadline);
    co_return co_await dialBoth(std::move(endpoints), std::move(fallback), deadline, headStart);
}

}  // namespace quelvane
