#include "drain/generation.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "drain/cgroup.hpp"
#include "drain/diag_filter.hpp"
#include "platform/numbers.hpp"

namespace quelvane {
namespace {

// A group's sockets that may be connections. Not listeners, and not
// TIME_WAIT or CLOSE, which no player is in. SYN_RECV stays: a full socket
// in SYN_RECV is a Fast Open connection waiting to be accepted (the
// requests listed with it have no group and never match).
constexpr uint32_t kConnectionStates =
    tcpStates({TCP_ESTABLISHED, TCP_SYN_SENT, TCP_SYN_RECV, TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT,
               TCP_LAST_ACK, TCP_CLOSING});
constexpr uint32_t kHandshakeStates = tcpStates({TCP_SYN_RECV});

constexpr uint8_t kFamilies[] = {AF_INET, AF_INET6};

// Whether `s` is a player's own socket: its local address is the public
// one (where the steering delivered it), as the steering matches it; a
// backend's has an address and port of the kernel's choosing.
bool onPublic(const DiagSocket& s, const PublicAddress& at) {
    if (s.LocalPort != at.Port) return false;
    if (at.Family == AF_UNSPEC) return true;
    if (at.Family == AF_INET6) return s.Family == AF_INET6 && s.Local == at.Ip;
    if (s.Family == AF_INET) return std::equal(at.Ip.begin(), at.Ip.begin() + 4, s.Local.begin());
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMapped, kMapped + 12, s.Local.begin()) &&
           std::equal(at.Ip.begin(), at.Ip.begin() + 4, s.Local.begin() + 12);
}

// A handshake in progress as the kernel lists it: a request of a listener's,
// of no group and no descriptor (a Fast Open connection in SYN_RECV is a
// full socket, and has both a group and a place among connections).
bool isRequest(const DiagSocket& s) { return s.State == TCP_SYN_RECV && s.Cgroup == 0 && s.Inode == 0; }

}  // namespace

std::chrono::seconds synAckLifetime(unsigned retries) {
    // The request's time-out starts at TCP_TIMEOUT_INIT and doubles with
    // each SYN-ACK resent, up to TCP_RTO_MAX; it is given up when the
    // time-out after the last resend passes.
    constexpr std::chrono::seconds kFirst{1}, kLongest{120};
    std::chrono::seconds total{0}, wait = kFirst;
    for (unsigned i = 0; i <= retries; ++i) {
        total += wait;
        wait = std::min(wait * 2, kLongest);
    }
    return total;
}

std::optional<unsigned> readSynAckRetries(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    unsigned retries = 0;
    if (!parseWhole(std::string_view(text), retries)) return std::nullopt;
    return retries;
}

bool relayed(const DiagSocket& s) {
    if (s.Inode != 0) return true;
    // No descriptor yet: waiting to be accepted, in the only states a queued
    // connection can be in (its client may have sent its FIN already).
    return s.State == TCP_ESTABLISHED || s.State == TCP_CLOSE_WAIT || s.State == TCP_SYN_RECV;
}

std::expected<GenerationWatch, std::string> GenerationWatch::start(const std::string& directory,
                                                                   const PublicAddress& publicAddr,
                                                                   std::optional<Clock::duration> handshakeLife) {
    GenerationWatch watch;
    watch.directory_ = directory;
    watch.public_ = publicAddr;
    auto id = cgroupId(directory);
    if (!id) return std::unexpected(id.error());
    if (!*id) return watch;
    auto diag = SockDiag::open();
    if (!diag) return std::unexpected(diag.error());
    watch.id_ = *id;
    watch.ofGroup_ = cgroupFilter(**id);
    watch.toPublic_ = localAddressFilter(publicAddr);
    watch.diag_.emplace(std::move(*diag));
    if (handshakeLife) watch.handshakesUntil_ = Clock::now() + *handshakeLife;
    if (auto r = watch.readHandshakes(); !r) return std::unexpected(r.error());
    // A full socket among them (Fast Open) is read with the group's
    // connections, if it is the group's.
    for (const auto& h : watch.listed_)
        if (isRequest(h)) watch.pending_.push_back(h);
    // The walk of the kernel's tables happens here, once: the group's
    // connections at the start.
    watch.listed_.clear();
    for (uint8_t family : kFamilies)
        if (auto r = watch.diag_->dumpTcp(family, kConnectionStates, watch.ofGroup_, watch.listed_); !r)
            return std::unexpected(r.error());
    for (const auto& c : watch.listed_)
        if (relayed(c)) watch.held_.push_back(c);
    return watch;
}

std::expected<void, std::string> GenerationWatch::readHandshakes() {
    listed_.clear();
    for (uint8_t family : kFamilies)
        if (auto r = diag_->dumpTcp(family, kHandshakeStates, toPublic_, listed_); !r) return r;
    return {};
}

std::expected<Reading, std::string> GenerationWatch::read() {
    constexpr Reading kEnded{.Open = 0, .Running = false};
    if (!id_) return kEnded;
    auto id = cgroupId(directory_);
    if (!id) return std::unexpected(id.error());
    if (*id != id_) return kEnded;

    // A handshake of the start is looked up as the very request it was.
    // Once that has gone, what has its addresses is looked up: a
    // connection of this group is what it became (it completed on this
    // generation's listener: a player from now on); anything else (another
    // group's connection, a later request that the steering sent to the
    // newer generation, nothing) ends the wait for it. Past their time,
    // those still in progress are given up.
    const bool timeUp = handshakesUntil_ && Clock::now() >= *handshakesUntil_;
    std::string failure;
    auto stillPending = [&](const DiagSocket& s) {
        auto found = diag_->findTcp(s, true);
        if (found && *found && isRequest(**found)) {
            if (!timeUp) return true;
            ++givenUp_;
            return false;
        }
        if (found && !*found) found = diag_->findTcp(s, false);
        if (!found) {
            failure = found.error();
            return false;
        }
        if (*found && !isRequest(**found) && (*found)->Cgroup == *id_ && relayed(**found)) held_.push_back(**found);
        return false;
    };
    std::erase_if(pending_, [&](const DiagSocket& s) { return !stillPending(s); });
    auto stillOurs = [&](DiagSocket& s) {
        auto found = diag_->findTcp(s, true);
        if (!found) {
            failure = found.error();
            return true;
        }
        if (!*found || (*found)->Cgroup != *id_ || !relayed(**found)) return false;
        s.Inode = (*found)->Inode;
        return true;
    };
    std::erase_if(held_, [&](DiagSocket& s) { return !stillOurs(s); });
    if (!failure.empty()) return std::unexpected(failure);
    const auto players = static_cast<size_t>(
        std::count_if(held_.begin(), held_.end(), [&](const DiagSocket& s) { return onPublic(s, public_); }));
    return Reading{
        .Open = held_.size() + pending_.size(), .Running = true, .Players = players, .Handshakes = pending_.size()};
}

}  // namespace quelvane
