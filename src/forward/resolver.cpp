#include "forward/resolver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "protocol/handshake.hpp"

namespace quelvane {
namespace {

std::mutex gServersMutex;
std::string gServers;  // empty: the system's resolver configuration

// The files a channel reads its configuration from. c-ares takes a file it
// cannot open (out of descriptors, say) for an absent one and quietly falls
// back to built-in defaults; a lookup must fail instead.
std::string unreadableConfiguration() {
    for (const char* path : {"/etc/resolv.conf", "/etc/hosts"}) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != ENOENT) {
            return fmt::format("open {}: {}", path, std::strerror(errno));
        }
    }
    return {};
}

}  // namespace

void setNameServers(std::string csv) {
    std::lock_guard lock(gServersMutex);
    gServers = std::move(csv);
}

Lookup::~Lookup() { close(); }

std::optional<Resolved> Lookup::start(const std::string& host, uint16_t port) {
    host_ = host;
    port_ = port;
    if (std::string problem = unreadableConfiguration(); !problem.empty()) {
        fail(std::move(problem));
    } else {
        static std::once_flag once;
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options opts{};
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &Lookup::onSocketState;
        opts.sock_state_cb_data = this;
#ifdef ARES_OPT_QUERY_CACHE
        // Newer c-ares versions cache answers by default; every dial asks anew.
        opts.qcache_max_ttl = 0;
        mask |= ARES_OPT_QUERY_CACHE;
#endif
        if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
            channel_ = nullptr;
            fail(ares_strerror(rc));
        } else {
            std::string servers;
            {
                std::lock_guard lock(gServersMutex);
                servers = gServers;
            }
            if (!servers.empty()) {
                if (int rc = ares_set_servers_ports_csv(channel_, servers.c_str()); rc != ARES_SUCCESS)
                    fail(ares_strerror(rc));
            }
            if (!finished_) {
                ares_addrinfo_hints hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                // May answer at once (the hosts file, a bad name).
                ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::onAnswer, this);
            }
        }
    }
    if (!finished_) {
        rescheduleTimer();
        return std::nullopt;
    }
    close();
    if (!failure_.empty()) return Resolved(std::unexpected(makeError(fmt::format("lookup {}: {}", host_, failure_))));
    return Resolved(std::move(result_));
}

void Lookup::fail(std::string why) {
    if (finished_) return;
    finished_ = true;
    result_.clear();
    failure_ = why.empty() ? std::string("failed") : std::move(why);
}

// Called by c-ares: nothing may unwind through it.
void Lookup::onAnswer(void* arg, int status, int, ares_addrinfo* info) noexcept {
    auto* self = static_cast<Lookup*>(arg);
    if (status == ARES_EDESTRUCTION || self->closing_ || self->finished_) {
        if (info) ares_freeaddrinfo(info);
        return;
    }
    try {
        std::vector<Endpoint> result;
        for (auto* n = info && status == ARES_SUCCESS ? info->nodes : nullptr; n; n = n->ai_next) {
            Endpoint ep;
            if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                std::memcpy(&ep.Addr.V4, n->ai_addr, sizeof(sockaddr_in));
            } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                std::memcpy(&ep.Addr.V6, n->ai_addr, sizeof(sockaddr_in6));
            } else {
                continue;
            }
            ep.setPort(self->port_);
            result.push_back(ep);
        }
        if (status != ARES_SUCCESS) {
            self->fail(ares_strerror(status));
        } else if (result.empty()) {
            self->fail("no addresses");
        } else {
            self->finished_ = true;
            self->result_ = std::move(result);
        }
    } catch (const std::exception& e) {
        self->fail(e.what());
    }
    if (info) ares_freeaddrinfo(info);
}

// Called by c-ares: nothing may unwind through it. Its sockets are watched
// level-triggered, for what it asks, and leave the set before it closes them.
void Lookup::onSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto* self = static_cast<Lookup*>(data);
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
            if (!w) return self->fail(fmt::format("watch resolver socket: {}", ec.message()));
            w->sink = self;
            w->tag = fd;
            self->socks_.push_back({fd, w, want});
        } else if (self->socks_[i].Want != want) {
            if (std::error_code ec = self->loop_.modify(*self->socks_[i].W, want))
                return self->fail(fmt::format("watch resolver socket: {}", ec.message()));
            self->socks_[i].Want = want;
        }
    } catch (const std::exception& e) {
        self->fail(e.what());
    }
}

void Lookup::forget(size_t i) noexcept {
    loop_.remove(*socks_[i].W);
    loop_.retire(socks_[i].W);
    socks_[i] = socks_.back();
    socks_.pop_back();
}

void Lookup::onReady(int fd, Events events) {
    if (!channel_ || finished_) return;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
    if (!finished_ && (events & EPOLLOUT)) ares_process_fd(channel_, ARES_SOCKET_BAD, fd);
    rescheduleTimer();
    deliverIfDone();
}

// c-ares keeps its own retry and time-out schedule; wake it when due.
void Lookup::expire() {
    if (!channel_ || finished_) return;
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    rescheduleTimer();
    deliverIfDone();
}

void Lookup::rescheduleTimer() {
    timeval tv;
    if (!channel_ || finished_ || !ares_timeout(channel_, nullptr, &tv)) return loop_.disarm(*this);
    loop_.arm(*this, Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
}

void Lookup::deliverIfDone() {
    if (!finished_) return;
    close();
    if (!failure_.empty())
        return owner_.resolved(std::unexpected(makeError(fmt::format("lookup {}: {}", host_, failure_))));
    owner_.resolved(std::move(result_));
}

// Ends whatever is still under way; the channel's callbacks see nothing of
// it. Never called from inside c-ares.
void Lookup::close() noexcept {
    loop_.disarm(*this);
    if (!channel_) return;
    closing_ = true;
    while (!socks_.empty()) forget(socks_.size() - 1);
    ares_destroy(channel_);
    channel_ = nullptr;
}

}  // namespace quelvane
