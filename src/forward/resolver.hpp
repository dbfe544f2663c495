#pragma once
// Host name resolution that never blocks an event loop: c-ares driven by the
// loop (its sockets in the loop's set, its time-outs on the loop's
// deadlines), reading the system's hosts file and resolver configuration.
// Names are resolved anew each time; nothing is cached. One slow lookup
// delays no other.
#include <ares.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/loop.hpp"

namespace quelvane {

using Resolved = std::expected<std::vector<Endpoint>, Error>;

// Whoever a lookup reports to.
class LookupOwner {
public:
    // Called once, as the lookup's last act: the owner may free it in here.
    virtual void resolved(Resolved result) = 0;
    // The lookup's work failed by an exception (see Droppable).
    virtual void dropLookup() noexcept = 0;

protected:
    ~LookupOwner() = default;
};

// One lookup of a name's addresses, in the resolver's preferred order. It
// makes a channel of its own from the configuration files as they are now:
// a change of either file counts from the next lookup on, a channel that
// cannot be made fails only its own lookup, and nothing is kept from one
// lookup to the next. Destroying it abandons whatever is under way. The
// caller bounds it in time.
class Lookup final : public ReadySink, Deadline {
public:
    Lookup(Loop& loop, LookupOwner& owner) : loop_(loop), owner_(owner) {}
    ~Lookup();

    // Starts looking `host` up, for endpoints with `port`. The result when it
    // is known at once (the owner hears nothing then); otherwise the owner
    // hears it later. Failures read "lookup HOST: ...".
    std::optional<Resolved> start(const std::string& host, uint16_t port);

private:
    struct Sock {
        int Fd;
        Watch* W;
        Events Want;
    };

    void onReady(int fd, Events events) override;
    void expire() override;
    void drop() noexcept override { owner_.dropLookup(); }
    void fail(std::string why);
    void rescheduleTimer();
    void deliverIfDone();
    void close() noexcept;
    void forget(size_t i) noexcept;
    static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* info) noexcept;
    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept;

    Loop& loop_;
    LookupOwner& owner_;
    std::string host_;
    uint16_t port_ = 0;
    ares_channel channel_ = nullptr;
    bool closing_ = false;
    bool finished_ = false;
    std::vector<Endpoint> result_;
    std::string failure_;
    std::vector<Sock> socks_;
};

// Sends every lookup started from now on to these servers ("host:port"
// separated by commas) instead of the system's; for tests, which must keep
// their queries on loopback.
void setNameServers(std::string csv);

}  // namespace quelvane
