#pragma once
// Connecting to a backend whose addresses are known: the attempts, their
// time limits and the fallback between address families, on callbacks.
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "names/resolver.hpp"
#include "platform/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace quelvane {

inline constexpr std::chrono::seconds dialTimeout{10};
inline constexpr std::chrono::milliseconds fallbackDelay{300};

// The first steps of one connection attempt: a socket with the connection
// options (Nagle off, keep-alive 15 s/15 s/9 probes), its connect begun, and
// its place in the loop's set. While Pending, the connect's end shows as an
// event (see connectFailure).
struct Connecting {
    Socket Sock;
    bool Pending = false;
};
std::expected<Connecting, Error> startConnect(Loop& loop, const Endpoint& ep);

// After the event that ended a pending connect (output, an error or a
// hang-up): why it failed, if it did. Asks the socket only on failure.
std::optional<Error> connectFailure(const Socket& socket, Events events, const Endpoint& ep);

// "connect ENDPOINT: i/o timeout".
Error connectTimedOut(const Endpoint& ep);

// Whoever a dial reports to.
class DialOwner {
public:
    // The connected socket (non-blocking, the caller's from now on), or why
    // no address could be reached. Called once per dial, as the dialer's
    // last act: the owner may free the dialer in it.
    virtual void dialed(std::expected<Socket, Error> result) = 0;
    // The dial's work failed by an exception (see Droppable).
    virtual void dropDial() noexcept = 0;

protected:
    ~DialOwner() = default;
};

// The connection attempts to a list of addresses. The addresses of one
// family are tried in turn, each given the time left shared by the
// addresses left, but at least 2 s while that much remains; when both
// families are present the second starts `headStart` after the first, or at
// once when the first has failed, and the first connection made wins (the
// other attempt is closed). When every attempt has failed, the first
// family's first error is reported.
class Dialer final : public ReadySink {
public:
    using Clock = std::chrono::steady_clock;

    Dialer(Loop& loop, DialOwner& owner) : loop_(loop), owner_(owner), timers_{{this, 0}, {this, 1}} {}
    // Closes any attempt still under way.
    ~Dialer();

    // Starts the attempts (at least one address) within `deadline`. May
    // report before it returns, as its last act.
    void start(std::vector<Endpoint> endpoints, Clock::time_point deadline, Clock::duration headStart = fallbackDelay);
    void start(const Endpoint& endpoint, Clock::time_point deadline);
    // The deadline has passed (the owner's clock may run ahead of the
    // attempts' timers): every attempt under way ends, and so does the dial.
    void deadlinePassed();
    // Ends every attempt with a reset, reporting nothing (the owner is
    // cutting its connection short).
    void abort() noexcept;

private:
    struct Timer final : Deadline {
        Timer(Dialer* d, int f) : dialer(d), family(f) {}
        void expire() override { dialer->onTimer(family); }
        void drop() noexcept override { dialer->drop(); }
        Dialer* dialer;
        int family;
    };
    enum class State : uint8_t { Absent, Waiting, Trying, Done };
    struct Family {
        size_t begin = 0, end = 0, next = 0;  // in endpoints()
        Socket sock;
        const Endpoint* current = nullptr;
        std::optional<Error> firstError;
        State state = State::Absent;
    };

    const Endpoint* endpoints() const noexcept { return many_.empty() ? &one_ : many_.data(); }
    void begin(size_t count, Clock::duration headStart);
    void onReady(int family, Events events) override;
    void drop() noexcept override { owner_.dropDial(); }
    void onTimer(int family);
    void advance(int family);
    void attemptFailed(int family, Error err);
    void familyFailed(int family);
    void succeeded(int family);
    void finish(std::expected<Socket, Error> result);

    Loop& loop_;
    DialOwner& owner_;
    Timer timers_[2];
    Family families_[2];
    Endpoint one_;
    std::vector<Endpoint> many_;
    Clock::time_point deadline_{};
    bool active_ = false;
};

// Connecting to a backend given as host:port within a deadline, name
// resolution included. An IP literal (or an empty host, 127.0.0.1) is used as
// it is: it is simply a dial whose address is known. An address that is no
// host:port fails ("address ADDRESS: ..."). A host name is resolved anew
// (see Lookup), and its addresses are tried as Dialer does. The socket is the
// owner's once dialed.
class Dial final : private LookupOwner, private DialOwner {
public:
    using Clock = std::chrono::steady_clock;

    Dial(Loop& loop, DialOwner& owner) : owner_(owner), dialer_(loop, *this), lookup_(loop, *this) {}

    // May report before it returns, as its last act.
    void start(std::string_view address, Clock::time_point deadline);
    // The deadline has passed: "lookup HOST: i/o timeout" while resolving,
    // else the attempts' time-outs (see Dialer).
    void deadlinePassed();
    // Ends whatever is under way, attempts with a reset; reports nothing.
    void abort() noexcept {
        lookup_.cancel();
        dialer_.abort();
    }

private:
    void resolved(Resolved result) override;
    void dropLookup() noexcept override { owner_.dropDial(); }
    void dialed(std::expected<Socket, Error> result) override { owner_.dialed(std::move(result)); }
    void dropDial() noexcept override { owner_.dropDial(); }

    DialOwner& owner_;
    Dialer dialer_;
    Lookup lookup_;
    Clock::time_point deadline_{};
};

}  // namespace quelvane
