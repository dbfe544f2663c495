#pragma once
// Questions to the name servers, through one channel of the resolver library
// (c-ares) that lives in one loop: its sockets in the loop's set, watched
// level-triggered for what the library asks; its time-outs on a deadline of
// the loop. Many lookups share the channel, and nothing is cached between
// them: every question goes to the name servers.
#include <ares.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/endpoint.hpp"
#include "platform/loop.hpp"

namespace quelvane {

// The resolver configuration a channel is made from.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// A name's addresses, or why there are none (the library's words).
using DnsAnswer = std::expected<std::vector<Endpoint>, std::string>;

struct DnsQuestion;

// Whoever waits for the answer to a question.
class DnsAsker : public virtual Droppable {
public:
    // The answer; called once, as the question's last act, outside the
    // library. May free the asker.
    virtual void answered(DnsAnswer answer) = 0;
    bool asking() const noexcept { return question_ != nullptr; }

protected:
    // An asker that goes while asking must forsake its question first.
    ~DnsAsker() = default;

private:
    friend class DnsChannel;
    DnsQuestion* question_ = nullptr;
};

// Told when a channel may be done with: it has no asker left waiting, or it
// cannot be trusted to run its questions out.
class DnsChannelOwner {
public:
    virtual void channelIdle() noexcept = 0;

protected:
    ~DnsChannelOwner() = default;
};

class DnsChannel final : public ReadySink, Deadline {
public:
    // A channel from /etc/resolv.conf as it is now (name servers, search
    // list, ndots, time-outs and attempts), or for the servers set by
    // setNameServers. The library takes a file it cannot open (out of
    // descriptors, say) for an absent one and quietly falls back to its
    // defaults; here that fails instead ("open /etc/resolv.conf: ..."), as
    // does anything else that keeps the channel from being made.
    static std::expected<std::unique_ptr<DnsChannel>, std::string> make(Loop& loop, DnsChannelOwner& owner);
    // Questions still running end; their askers hear nothing.
    ~DnsChannel();

    // Asks for the addresses of `host`, A and AAAA records at once, with the
    // search list and ndots of the channel's configuration; each address
    // with `port`, in the order of the answers. The answer when it is known
    // at once (the asker hears nothing then); else the asker hears it later,
    // unless it forsakes the question. Throws only std::bad_alloc.
    std::optional<DnsAnswer> ask(const std::string& host, uint16_t port, DnsAsker& asker);
    // The asker no longer waits: it hears nothing, and the question runs out
    // on the library's own time, or ends with the channel.
    static void forsake(DnsAsker& asker) noexcept;

    // Questions whose asker waits, and questions forsaken but still running.
    size_t waiting() const noexcept { return waiting_; }
    size_t forsaken() const noexcept { return forsaken_; }
    // One of its sockets could not join the loop's set: its answers may
    // never be read, so no new question should go to it.
    bool broken() const noexcept { return broken_; }

    DnsChannel(Loop& loop, DnsChannelOwner& owner) : loop_(loop), owner_(owner) {}

private:
    struct Sock {
        int Fd;
        Watch* W;
        Events Want;
    };

    void onReady(int fd, Events events) override;
    void expire() override;
    void drop() noexcept override { owner_.channelIdle(); }
    void deliver();
    void rescheduleTimer();
    void forget(size_t i) noexcept;
    static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* info) noexcept;
    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept;

    Loop& loop_;
    DnsChannelOwner& owner_;
    ares_channel channel_ = nullptr;
    bool closing_ = false;
    bool broken_ = false;  // a socket could not join the loop's set
    size_t waiting_ = 0;
    size_t forsaken_ = 0;
    DnsQuestion* answered_ = nullptr;  // answered, not yet delivered: newest first
    std::vector<Sock> socks_;
};

// Sends the questions of every channel made from now on to these servers
// ("host:port" separated by commas) instead of the system's; for tests,
// which must keep their queries on loopback. A change counts as a change of
// the configuration.
void setNameServers(std::string csv);
// Changes with every setNameServers call.
unsigned nameServersVersion() noexcept;

}  // namespace quelvane
