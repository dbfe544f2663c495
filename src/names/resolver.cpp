#include "names/resolver.hpp"

#include <fmt/format.h>

#include "names/address_order.hpp"
#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

constexpr std::chrono::seconds kCheckEvery{1};

// "localhost" and the names under it (RFC 6761), without regard to case.
bool isLocalhost(std::string_view host) noexcept {
    constexpr std::string_view name = "localhost";
    constexpr std::string_view under = ".localhost";
    return sameHostName(host, name) ||
           (host.size() >= under.size() && sameHostName(host.substr(host.size() - under.size()), under));
}

Endpoint loopback(int family, uint16_t port) noexcept {
    Endpoint ep;
    if (family == AF_INET6) {
        ep.Addr.V6.sin6_family = AF_INET6;
        ep.Addr.V6.sin6_addr = in6addr_loopback;
    } else {
        ep.Addr.V4.sin_family = AF_INET;
        ep.Addr.V4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ep.setPort(port);
    return ep;
}

}  // namespace

std::optional<std::expected<std::vector<Endpoint>, std::string>> Resolver::fromFiles(std::string_view host,
                                                                                     uint16_t port) {
    const auto now = Clock::now();
    if (!hosts_ || now >= nextHostsCheck_) {
        auto fresh = HostsFile::system().current(hosts_);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        hosts_ = std::move(*fresh);
        nextHostsCheck_ = now + kCheckEvery;
    }
    std::vector<Endpoint> found;
    if (auto known = hosts_->Table.find(host); !known.empty()) {
        found.assign(known.begin(), known.end());
        for (Endpoint& ep : found) ep.setPort(port);
    } else if (isLocalhost(host)) {
        found = {loopback(AF_INET6, port), loopback(AF_INET, port)};
    } else {
        return std::nullopt;
    }
    return found;
}

std::expected<DnsChannel*, std::string> Resolver::channel() {
    const auto now = Clock::now();
    if (current_ && current_->broken()) retireCurrent();
    if (current_ && now < nextConfCheck_) return current_.get();
    auto stamp = stampOf(kResolvConfPath);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    const unsigned servers = nameServersVersion();
    if (current_) {
        if (confStamp_.stillCurrent(*stamp) && serversVersion_ == servers) {
            nextConfCheck_ = now + kCheckEvery;
            return current_.get();
        }
        retireCurrent();
    }
    auto made = DnsChannel::make(loop_, *this);
    if (!made) return std::unexpected(std::move(made.error()));
    current_ = std::move(*made);
    confStamp_ = *stamp;
    serversVersion_ = servers;
    nextConfCheck_ = now + kCheckEvery;
    return current_.get();
}

// The current channel takes no new questions; it goes once no asker waits
// on it.
void Resolver::retireCurrent() {
    retired_.reserve(retired_.size() + 1);
    retired_.push_back(std::move(current_));
    loop_.post(static_cast<Work&>(*this));
}

size_t Resolver::questionsRunning() const noexcept {
    size_t n = current_ ? current_->waiting() + current_->forsaken() : 0;
    for (const auto& c : retired_) n += c->waiting() + c->forsaken();
    return n;
}

// A channel that should take no new questions.
bool Resolver::takesNoMore(const DnsChannel& c) noexcept { return c.broken() || c.forsaken() >= kForsakenLimit; }

// A channel nobody waits on, whose questions would only run out.
bool Resolver::onlyForsaken(const DnsChannel& c) noexcept { return c.waiting() == 0 && c.forsaken() > 0; }

bool Resolver::tidyNeeded() const noexcept {
    if (current_ && (takesNoMore(*current_) || onlyForsaken(*current_))) return true;
    for (const auto& c : retired_)
        if (c->waiting() == 0) return true;
    return false;
}

void Resolver::channelIdle() noexcept {
    if (tidyNeeded()) loop_.post(static_cast<Work&>(*this));
}

// Runs as posted work, never inside the library. A channel whose questions
// were all forsaken goes at once, ending them: kept, they would run out only
// on the library's own time (seconds, or a minute with several servers), and
// hold their memory and the loop's deadlines until then. Making a channel
// again costs a read of resolv.conf, and only a lookup that was given up on
// makes one.
void Resolver::run() {
    if (current_ && takesNoMore(*current_)) {
        retired_.reserve(retired_.size() + 1);
        retired_.push_back(std::move(current_));
    } else if (current_ && onlyForsaken(*current_)) {
        current_.reset();
    }
    std::erase_if(retired_, [](const std::unique_ptr<DnsChannel>& c) { return c->waiting() == 0; });
}

std::optional<Resolved> Lookup::start(std::string_view host, uint16_t port) {
    Resolver& resolver = Resolver::of(loop_);
    auto known = resolver.fromFiles(host, port);
    if (!known || !*known) host_ = host;  // the text of a failure names it
    if (known) return finish(std::move(*known));
    auto channel = resolver.channel();
    if (!channel) return finish(std::unexpected(std::move(channel.error())));
    if (auto answer = (*channel)->ask(host_, port, *this)) return finish(std::move(*answer));
    return std::nullopt;
}

void Lookup::answered(DnsAnswer answer) { owner_.resolved(finish(std::move(answer))); }

Resolved Lookup::finish(DnsAnswer answer) {
    if (!answer) return std::unexpected(makeError(fmt::format("lookup {}: {}", host_, answer.error())));
    orderByPreference(*answer);
    return std::move(*answer);
}

Error Lookup::timedOut() const {
    return makeError(fmt::format("lookup {}: {}", host_, kTimedOut), std::make_error_code(std::errc::timed_out));
}

}  // namespace quelvane
