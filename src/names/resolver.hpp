#pragma once
// Host name resolution that never blocks an event loop. Each loop keeps one
// resolver: the hosts file answered from memory, and a channel to the name
// servers for the names it does not know. Both follow their files: each is
// checked at most once a second, while lookups come, and read again when it
// has changed, so an edit counts within a second or two. Answers are never
// cached: every lookup asks anew. One slow lookup delays no other.
//
// What a Lookup promises the dial path (forward/dial.hpp):
// - the hosts file first; "localhost" and the names under it, when the file
//   lacks them, are the loopback addresses; only other names go to the name
//   servers of /etc/resolv.conf (its search list, ndots, time-outs and
//   attempts), asked for A and AAAA records at once;
// - success is at least one address, each with the port asked for, in order
//   of preference (see orderByPreference) whichever source answered;
// - failure is a value, an Error that reads "lookup HOST: ...", never an
//   exception (std::bad_alloc aside);
// - the result comes at once from start, or later, once, through the owner;
//   a cancelled lookup reports nothing;
// - it keeps no deadline of its own: its owner keeps one, cancels the lookup
//   when it passes and reports timedOut().
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "names/dns_channel.hpp"
#include "names/file_stamp.hpp"
#include "names/hosts_file.hpp"
#include "platform/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/loop.hpp"

namespace quelvane {

using Resolved = std::expected<std::vector<Endpoint>, Error>;

// The resolver of one loop (Loop::local). Channels it no longer gives
// questions to (their configuration changed, too many of their questions
// were forsaken) are kept until no asker waits on them.
class Resolver final : public LoopLocal, private Work, private DnsChannelOwner {
public:
    using Clock = std::chrono::steady_clock;

    explicit Resolver(Loop& loop) : loop_(loop) {}
    static Resolver& of(Loop& loop) { return loop.local<Resolver>(); }

    // What the files say of `host`: its addresses in the hosts file, or, for
    // "localhost" and names under it that the file does not have, the
    // loopback addresses; each with `port`, in file order. Nothing when the
    // name servers must be asked; why not, when the hosts file cannot be
    // read (tried again at the next lookup).
    std::optional<std::expected<std::vector<Endpoint>, std::string>> fromFiles(std::string_view host, uint16_t port);
    // The channel to ask, made again when its configuration has changed; why
    // there is none (tried again at the next lookup that needs it).
    std::expected<DnsChannel*, std::string> channel();

    // Questions still running on its channels, waited for or forsaken.
    size_t questionsRunning() const noexcept;

    // Forsaken questions that make a channel stop taking new ones.
    static constexpr size_t kForsakenLimit = 256;

private:
    void channelIdle() noexcept override;
    void run() override;  // lets go of the channels that are done with
    static bool takesNoMore(const DnsChannel& c) noexcept;
    static bool onlyForsaken(const DnsChannel& c) noexcept;
    bool tidyNeeded() const noexcept;
    void retireCurrent();

    Loop& loop_;
    HostsSnapshot hosts_;
    Clock::time_point nextHostsCheck_{};
    std::unique_ptr<DnsChannel> current_;
    FileStamp confStamp_;  // of the resolv.conf the current channel was made from
    unsigned serversVersion_ = 0;
    Clock::time_point nextConfCheck_{};
    std::vector<std::unique_ptr<DnsChannel>> retired_;
};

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

// One lookup of a name's addresses through the loop's resolver, in order of
// preference (see orderByPreference). Failures read "lookup HOST: ...".
class Lookup final : private DnsAsker {
public:
    Lookup(Loop& loop, LookupOwner& owner) : loop_(loop), owner_(owner) {}
    ~Lookup() { cancel(); }

    // Starts looking `host` up, for endpoints with `port`. The result when it
    // is known at once (the owner hears nothing then); otherwise the owner
    // hears it later.
    std::optional<Resolved> start(std::string_view host, uint16_t port);
    bool waiting() const noexcept { return asking(); }
    // Stops waiting; the owner hears nothing.
    void cancel() noexcept { DnsChannel::forsake(*this); }
    // "lookup HOST: i/o timeout", for an owner whose deadline has passed.
    Error timedOut() const;

private:
    void answered(DnsAnswer answer) override;
    void drop() noexcept override { owner_.dropLookup(); }
    Resolved finish(DnsAnswer answer);

    Loop& loop_;
    LookupOwner& owner_;
    std::string host_;
};

}  // namespace quelvane
