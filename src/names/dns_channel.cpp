#include "names/dns_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace quelvane {

struct DnsQuestion {
    DnsChannel* Channel;
    DnsAsker* Asker;  // none once forsaken
    uint16_t Port;
    bool Answered = false;
    bool OutOfMemory = false;  // building the answer failed
    DnsAnswer Answer{std::unexpected(std::string())};
    DnsQuestion* Next = nullptr;  // in the channel's answered list
};

namespace {

std::mutex gServersMutex;
std::string gServers;  // empty: the system's resolver configuration
std::atomic<unsigned> gServersVersion{0};

}  // namespace

void setNameServers(std::string csv) {
    std::lock_guard lock(gServersMutex);
    gServers = std::move(csv);
    gServersVersion.fetch_add(1, std::memory_order_relaxed);
}

unsigned nameServersVersion() noexcept { return gServersVersion.load(std::memory_order_relaxed); }

std::expected<std::unique_ptr<DnsChannel>, std::string> DnsChannel::make(Loop& loop, DnsChannelOwner& owner) {
    if (int fd = ::open(kResolvConfPath, O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("open {}: {}", kResolvConfPath, std::strerror(errno)));
    }
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    auto made = std::make_unique<DnsChannel>(loop, owner);
    ares_options opts{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    opts.sock_state_cb = &DnsChannel::onSocketState;
    opts.sock_state_cb_data = made.get();
    // The name servers only: the hosts file is answered from memory before
    // any question is asked.
    char servers[] = "b";
    opts.lookups = servers;
#ifdef ARES_OPT_QUERY_CACHE
    // Newer versions of the library cache answers by default; every
    // connection asks anew.
    opts.qcache_max_ttl = 0;
    mask |= ARES_OPT_QUERY_CACHE;
#endif
    if (int rc = ares_init_options(&made->channel_, &opts, mask); rc != ARES_SUCCESS) {
        made->channel_ = nullptr;
        return std::unexpected(std::string(ares_strerror(rc)));
    }
    std::string csv;
    {
        std::lock_guard lock(gServersMutex);
        csv = gServers;
    }
    if (!csv.empty()) {
        if (int rc = ares_set_servers_ports_csv(made->channel_, csv.c_str()); rc != ARES_SUCCESS)
            return std::unexpected(std::string(ares_strerror(rc)));
    }
    return made;
}

DnsChannel::~DnsChannel() {
    loop_.disarm(*this);
    closing_ = true;
    while (!socks_.empty()) forget(socks_.size() - 1);
    if (channel_) ares_destroy(channel_);  // every question still running ends, in onAnswer
    while (DnsQuestion* q = answered_) {
        answered_ = q->Next;
        if (q->Asker) q->Asker->question_ = nullptr;
        delete q;
    }
}

std::optional<DnsAnswer> DnsChannel::ask(const std::string& host, uint16_t port, DnsAsker& asker) {
    auto* q = new DnsQuestion{this, &asker, port};
    asker.question_ = q;
    ++waiting_;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The asker sorts, and only when there is more than one address.
    hints.ai_flags = ARES_AI_NOSORT;
    // May answer at once (a name that cannot be asked for, say).
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &DnsChannel::onAnswer, q);
    if (q->Answered) {
        for (DnsQuestion** p = &answered_; *p; p = &(*p)->Next) {
            if (*p == q) {
                *p = q->Next;
                break;
            }
        }
        asker.question_ = nullptr;
        DnsAnswer answer = std::move(q->Answer);
        const bool outOfMemory = q->OutOfMemory;
        delete q;
        if (outOfMemory) throw std::bad_alloc();
        return answer;
    }
    rescheduleTimer();
    return std::nullopt;
}

void DnsChannel::forsake(DnsAsker& asker) noexcept {
    DnsQuestion* q = asker.question_;
    if (!q) return;
    asker.question_ = nullptr;
    q->Asker = nullptr;
    if (q->Answered) return;  // delivered to no one
    DnsChannel& self = *q->Channel;
    --self.waiting_;
    ++self.forsaken_;
    self.owner_.channelIdle();
}

// Called by the library, for every question once: nothing may unwind
// through it, and no asker hears anything in here.
void DnsChannel::onAnswer(void* arg, int status, int, ares_addrinfo* info) noexcept {
    auto* q = static_cast<DnsQuestion*>(arg);
    DnsChannel& self = *q->Channel;
    if (!q->Asker) {
        --self.forsaken_;
        if (info) ares_freeaddrinfo(info);
        delete q;
        return;
    }
    --self.waiting_;
    if (status == ARES_EDESTRUCTION) {  // the channel is going: the asker hears nothing
        q->Asker->question_ = nullptr;
        if (info) ares_freeaddrinfo(info);
        delete q;
        return;
    }
    q->Answered = true;
    q->Next = self.answered_;
    self.answered_ = q;
    try {
        std::vector<Endpoint> found;
        for (auto* n = info && status == ARES_SUCCESS ? info->nodes : nullptr; n; n = n->ai_next) {
            Endpoint ep;
            if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                std::memcpy(&ep.Addr.V4, n->ai_addr, sizeof(sockaddr_in));
            } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                std::memcpy(&ep.Addr.V6, n->ai_addr, sizeof(sockaddr_in6));
            } else {
                continue;
            }
            ep.setPort(q->Port);
            found.push_back(ep);
        }
        if (status != ARES_SUCCESS) {
            q->Answer = std::unexpected(std::string(ares_strerror(status)));
        } else if (found.empty()) {
            q->Answer = std::unexpected(std::string("no addresses"));
        } else {
            q->Answer = std::move(found);
        }
    } catch (const std::bad_alloc&) {
        q->OutOfMemory = true;
    }
    if (info) ares_freeaddrinfo(info);
}

// Hands the answers in to their askers, each under its own guard: an asker
// that fails is dropped, and the others still hear theirs.
void DnsChannel::deliver() {
    while (DnsQuestion* q = answered_) {
        answered_ = q->Next;
        DnsAsker* asker = q->Asker;
        DnsAnswer answer = std::move(q->Answer);
        const bool outOfMemory = q->OutOfMemory;
        delete q;
        if (!asker) continue;
        asker->question_ = nullptr;
        try {
            Droppable::guard(*asker, [&] {
                if (outOfMemory) throw std::bad_alloc();
                asker->answered(std::move(answer));
            });
        } catch (...) {
            logDroppedConnection(std::current_exception());
        }
    }
    if (waiting_ == 0) owner_.channelIdle();
}

// Called by the library: nothing may unwind through it. Its sockets are
// watched level-triggered, for what it asks, and leave the set before it
// closes them.
void DnsChannel::onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto* self = static_cast<DnsChannel*>(data);
    if (self->closing_) return;
    size_t i = 0;
    while (i < self->socks_.size() && self->socks_[i].Fd != fd) ++i;
    if (!readable && !writable) {
        if (i < self->socks_.size()) self->forget(i);
        return;
    }
    const Events want = (readable ? Events{EPOLLIN} : 0) | (writable ? Events{EPOLLOUT} : 0);
    try {
        if (i == self->socks_.size()) {
            self->socks_.reserve(self->socks_.size() + 1);  // before the set holds it
            std::error_code ec;
            Watch* w = self->loop_.add(fd, want, ec);
            if (!w) {
                self->broken_ = true;
                return;
            }
            w->sink = self;
            w->tag = fd;
            self->socks_.push_back({fd, w, want});
        } else if (self->socks_[i].Want != want) {
            if (self->loop_.modify(*self->socks_[i].W, want)) {
                self->broken_ = true;
                return;
            }
            self->socks_[i].Want = want;
        }
    } catch (const std::bad_alloc&) {
        self->broken_ = true;
    }
}

void DnsChannel::forget(size_t i) noexcept {
    loop_.remove(*socks_[i].W);
    loop_.retire(socks_[i].W);
    socks_[i] = socks_.back();
    socks_.pop_back();
}

void DnsChannel::onReady(int fd, Events events) {
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
    if (events & EPOLLOUT) ares_process_fd(channel_, ARES_SOCKET_BAD, fd);
    deliver();
    rescheduleTimer();
    if (broken_) owner_.channelIdle();
}

// The library keeps its own schedule of retries and time-outs; it is woken
// when they are due.
void DnsChannel::expire() {
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    deliver();
    rescheduleTimer();
}

void DnsChannel::rescheduleTimer() {
    timeval tv;
    if (!ares_timeout(channel_, nullptr, &tv)) return loop_.disarm(*this);
    loop_.arm(*this, Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
}

}  // namespace quelvane
