/*
 * Makes one TCP connection out of a host:port or a list of addresses, on the loop's callbacks.
 * Dial turns the text into endpoints, directly or through the lookup, and hands them to its
 * Dialer. There begin() lays out one or two families, and advance() starts an attempt whose event
 * or timer leads to succeeded() or, through attemptFailed(), back to advance(). Both families
 * share deadline_ and the endpoint list, which current points into, so the list must stay put
 * during a dial. The Dialer reports through finish(), after which it may be gone.
 */
#include "forward/dial.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/hostport.hpp"
#include "platform/sockopt.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;

// Floor under the even split of the remaining time; the price is that the last of many addresses
// may never be tried.
constexpr auto kMinAttemptTime = std::chrono::seconds(2);

Error connectError(const Endpoint& ep, const std::string& reason, std::error_code ec = {}) {
    return makeError(fmt::format("connect {}: {}", ep.text(), reason), ec);
}

// For a dial that ran out of time before the first family had an error of its own.
Error timedOut() { return makeError(kTimedOut, std::make_error_code(std::errc::timed_out)); }

}  // namespace

std::expected<Connecting, Error> startConnect(Loop& loop, const Endpoint& ep) {
    auto failed = [&ep](int err) {
        std::error_code ec(err, std::system_category());
        return std::unexpected(connectError(ep, ec.message(), ec));
    };
    int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    if (auto set = setConnectionOptions(fd); !set) {
        ::close(fd);
        return std::unexpected(connectError(ep, set.error().Text, set.error().Code));
    }
    bool pending = false;
    if (::connect(fd, &ep.Addr.Any, ep.size()) != 0) {
        if (errno != EINPROGRESS) {
            // close() may overwrite errno, so the connect's error is saved first.
            int err = errno;
            ::close(fd);
            return failed(err);
        }
        pending = true;
    }
    // Joins the set only now: a socket that has not begun to connect
    // reports a hang-up.
    auto adopted = Socket::adopt(loop, fd);
    if (!adopted) return failed(adopted.error().value());
    return Connecting{std::move(*adopted), pending};
}

// Writable with no error is a connection: only a failure needs asking.
std::optional<Error> connectFailure(const Socket& socket, Events events, const Endpoint& ep) {
    if (!(events & (EPOLLERR | EPOLLHUP))) return std::nullopt;
    int soError = 0;
    socklen_t len = sizeof soError;
    // Reading SO_ERROR also clears it, so a second call for the same failure would find 0.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    // A hang-up with no recorded error and no EPOLLOUT is still no connection, so it gets an error
    // code to report; with EPOLLOUT and 0 it counts as connected.
    if (soError == 0 && !(events & EPOLLOUT)) soError = ECONNREFUSED;
    if (soError == 0) return std::nullopt;
    std::error_code ec(soError, std::system_category());
    return connectError(ep, ec.message(), ec);
}

Error connectTimedOut(const Endpoint& ep) {
    return connectError(ep, kTimedOut, std::make_error_code(std::errc::timed_out));
}

Dialer::~Dialer() {
    for (Timer& t : timers_) loop_.disarm(t);
}

void Dialer::start(const Endpoint& endpoint, Clock::time_point deadline) {
    one_ = endpoint;
    // endpoints() picks one_ only while many_ is empty: a list left from an earlier dial would be
    // tried instead.
    many_.clear();
    deadline_ = deadline;
    begin(1, Clock::duration::zero());
}

void Dialer::start(std::vector<Endpoint> endpoints, Clock::time_point deadline, Clock::duration headStart) {
    // One address needs no list kept for the dial's length.
    if (endpoints.size() == 1) return start(endpoints.front(), deadline);
    // The first address's family goes first, each family in the order given.
    const int first = endpoints.front().family();
    // begin() needs each family as one contiguous run: v6a, v4a, v6b becomes v6a, v6b, v4a, which
    // it splits at 2.
    std::stable_partition(endpoints.begin(), endpoints.end(), [first](const Endpoint& e) { return e.family() == first; });
    many_ = std::move(endpoints);
    deadline_ = deadline;
    begin(many_.size(), headStart);
}

void Dialer::begin(size_t count, Clock::duration headStart) {
    active_ = true;
    const Endpoint* eps = endpoints();
    size_t split = 1;
    while (split < count && eps[split].family() == eps[0].family()) ++split;
    // Both slots are set before advance(0), which may fail or connect at once and then looks at
    // the other's state. Timer 1 first measures the head start and later limits that family's
    // attempts; the state tells onTimer() which.
    families_[0] = Family{0, split, 0, {}, nullptr, std::nullopt, State::Trying};
    families_[1] = Family{split, count, split, {}, nullptr, std::nullopt, State::Absent};
    if (split < count) {
        families_[1].state = State::Waiting;
        loop_.arm(timers_[1], Clock::now() + headStart);
    }
    advance(0);
}

// The next address of the family, if any is left and there is time; an
// address that fails at once is passed over at once.
void Dialer::advance(int f) {
    Family& fam = families_[f];
    for (;;) {
        const auto now = Clock::now();
        if (fam.next >= fam.end || now >= deadline_) return familyFailed(f);
        const auto left = static_cast<long>(fam.end - fam.next);
        const Endpoint& ep = endpoints()[fam.next++];
        const auto share = (deadline_ - now) / left;
        // With 10 s and 3 addresses left, this one gets 3.3 s; with 8 left the share of 1.25 s is
        // raised to 2 s; with 1.5 s left the attempt runs to the deadline.
        const auto until =
            deadline_ - now < kMinAttemptTime ? deadline_ : now + std::max<Clock::duration>(share, kMinAttemptTime);
        auto started = startConnect(loop_, ep);
        if (!started) {
            if (!fam.firstError) fam.firstError = std::move(started.error());
            continue;
        }
        fam.sock = std::move(started->Sock);
        fam.current = &ep;
        fam.state = State::Trying;
        if (!started->Pending) return succeeded(f);
        fam.sock.setSink(this, f);
        loop_.arm(timers_[f], until);
        return;
    }
}

void Dialer::onReady(int f, Events events) {
    Family& fam = families_[f];
    if (fam.state != State::Trying || !(events & kWritable)) return;
    if (auto failure = connectFailure(fam.sock, events, *fam.current)) return attemptFailed(f, std::move(*failure));
    succeeded(f);
}

void Dialer::onTimer(int f) {
    Family& fam = families_[f];
    if (fam.state == State::Waiting) return advance(f);  // the head start is over
    if (fam.state == State::Trying) attemptFailed(f, connectTimedOut(*fam.current));
}

void Dialer::attemptFailed(int f, Error err) {
    Family& fam = families_[f];
    if (!fam.firstError) fam.firstError = std::move(err);
    fam.sock.close();
    loop_.disarm(timers_[f]);
    advance(f);
}

// Reports only when the other family has nothing waiting or under way. A waiting one is started
// here; if it fails in turn, this runs again for it, finds the first Done and finishes.
void Dialer::familyFailed(int f) {
    families_[f].state = State::Done;
    Family& other = families_[1 - f];
    if (other.state == State::Waiting) {
        // The first family failed before its head start was over.
        loop_.disarm(timers_[1 - f]);
        return advance(1 - f);
    }
    if (other.state == State::Trying) return;
    Family& first = families_[0];
    finish(std::unexpected(first.firstError ? std::move(*first.firstError) : timedOut()));
}

void Dialer::succeeded(int f) {
    Family& other = families_[1 - f];
    other.sock.close();
    other.state = families_[f].state = State::Done;
    for (Timer& t : timers_) loop_.disarm(t);
    // finish() may free the dialer, so the socket leaves it first and stops sending its events
    // here.
    Socket connected = std::move(families_[f].sock);
    connected.setSink(nullptr);
    finish(std::move(connected));
}

void Dialer::deadlinePassed() {
    if (!active_) return;
    for (int f : {0, 1}) {
        Family& fam = families_[f];
        // An earlier error outlives the time-out: a family refused once and now trying its second
        // address still reports the refusal.
        if (fam.state == State::Trying && fam.sock.is_open() && !fam.firstError)
            fam.firstError = connectTimedOut(*fam.current);
        fam.sock.close();
        if (fam.state != State::Absent) fam.state = State::Done;
        loop_.disarm(timers_[f]);
    }
    Family& first = families_[0];
    finish(std::unexpected(first.firstError ? std::move(*first.firstError) : timedOut()));
}

void Dial::start(std::string_view address, Clock::time_point deadline) {
    // Kept for resolved(), which may run after this call has returned.
    deadline_ = deadline;
    auto fail = [&](std::string_view problem) {
        owner_.dialed(std::unexpected(makeError(fmt::format("address {}: {}", address, problem))));
    };
    SplitResult split = splitHostPort(address);
    if (!split.Ok) return fail(split.Problem);
    const int port = parsePort(split.Value.Port);
    if (port < 0) return fail("invalid port");
    // An empty host means 127.0.0.1.
    const std::string_view host = split.Value.Host;
    if (auto literal = Endpoint::fromLiteral(host.empty() ? "127.0.0.1" : host, static_cast<uint16_t>(port)))
        return dialer_.start(*literal, deadline);
    if (auto known = lookup_.start(host, static_cast<uint16_t>(port))) return resolved(std::move(*known));
}

void Dial::resolved(Resolved result) {
    if (!result) return owner_.dialed(std::unexpected(std::move(result.error())));
    dialer_.start(std::move(*result), deadline_);
}

void Dial::deadlinePassed() {
    if (!lookup_.waiting()) return dialer_.deadlinePassed();
    lookup_.cancel();
    owner_.dialed(std::unexpected(lookup_.timedOut()));
}

void Dialer::abort() noexcept {
    for (int f : {0, 1}) {
        families_[f].sock.abort();
        // Once Done, late events and timers do nothing; the cleared active_ silences
        // deadlinePassed() too.
        families_[f].state = families_[f].state == State::Absent ? State::Absent : State::Done;
        loop_.disarm(timers_[f]);
    }
    active_ = false;
}

void Dialer::finish(std::expected<Socket, Error> result) {
    // Cleared before the callback, since the owner may free this object in it; no member may be
    // touched afterwards.
    active_ = false;
    owner_.dialed(std::move(result));
}

}  // namespace quelvane
