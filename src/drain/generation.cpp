#include "drain/generation.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "drain/cgroup.hpp"
#include "drain/diag_filter.hpp"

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

}  // namespace

bool relayed(const DiagSocket& s) {
    if (s.Inode != 0) return true;
    // No descriptor yet: waiting to be accepted, in the only states a queued
    // connection can be in (its client may have sent its FIN already).
    return s.State == TCP_ESTABLISHED || s.State == TCP_CLOSE_WAIT || s.State == TCP_SYN_RECV;
}

StartHandshakes::StartHandshakes(const std::vector<DiagSocket>& atStart) {
    pending_.reserve(atStart.size());
    for (const auto& s : atStart) pending_.push_back(keyOf(s));
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
}

StartHandshakes::Key StartHandshakes::keyOf(const DiagSocket& s) {
    return Key{.Family = s.Family, .Local = s.Local, .Remote = s.Remote, .LocalPort = s.LocalPort,
               .RemotePort = s.RemotePort};
}

size_t StartHandshakes::keep(const std::vector<DiagSocket>& now) {
    std::vector<Key> still;
    still.reserve(now.size());
    for (const auto& s : now) still.push_back(keyOf(s));
    std::sort(still.begin(), still.end());
    std::erase_if(pending_, [&](const Key& k) { return !std::binary_search(still.begin(), still.end(), k); });
    return pending_.size();
}

std::expected<GenerationWatch, std::string> GenerationWatch::start(const std::string& directory,
                                                                   const PublicAddress& publicAddr) {
    GenerationWatch watch;
    watch.directory_ = directory;
    auto id = cgroupId(directory);
    if (!id) return std::unexpected(id.error());
    if (!*id) return watch;
    auto diag = SockDiag::open();
    if (!diag) return std::unexpected(diag.error());
    watch.id_ = *id;
    watch.ofGroup_ = cgroupFilter(**id);
    watch.toPublic_ = localAddressFilter(publicAddr);
    watch.diag_.emplace(std::move(*diag));
    if (auto r = watch.readHandshakes(); !r) return std::unexpected(r.error());
    watch.handshakes_.emplace(watch.listed_);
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

    // Handshakes first: one that completes before the connections are read
    // is among them, whereas the other way round it could be in neither.
    // Once none of the start is left, none is read again.
    if (handshakes_->left() > 0) {
        if (auto r = readHandshakes(); !r) return std::unexpected(r.error());
        handshakes_->keep(listed_);
    }
    listed_.clear();
    for (uint8_t family : kFamilies)
        if (auto r = diag_->dumpTcp(family, kConnectionStates, ofGroup_, listed_); !r) return std::unexpected(r.error());
    const auto open = static_cast<size_t>(std::count_if(listed_.begin(), listed_.end(), relayed));
    return Reading{.Open = open + handshakes_->left(), .Running = true};
}

}  // namespace quelvane
