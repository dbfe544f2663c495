// qv-bench-backend: the game server stand-in behind every benchmark target.
//
//   qv-bench-backend [--echo 127.0.0.1:P] [--sink 127.0.0.1:P] [--source 127.0.0.1:P]
//                    [--max-seconds S]
//
// Each listener has its own behaviour for the bytes that follow the
// handshake: echo sends them back, sink discards them, source ignores them
// and sends bytes without end. The handshake itself (the exact packet the
// load generator sends) is checked byte for byte and never echoed, so a
// client reads back exactly the payload it sent. One thread, one epoll set,
// level-triggered, non-blocking sockets; on SIGTERM/SIGINT or after
// --max-seconds it prints its counters as one JSON line on stderr and exits.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common.hpp"

using namespace qvbench;

namespace {

enum class Mode { Echo, Sink, Source };

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kReadsPerEvent = 8;   // fairness between busy connections
constexpr int kWritesPerEvent = 8;

volatile sig_atomic_t gStop = 0;

struct Counters {
    unsigned long long Accepted = 0, Closed = 0, BadHandshakes = 0, ShortHandshakes = 0;
    unsigned long long BytesIn = 0, BytesOut = 0;
} gCount;

// Registered in epoll by pointer; Listener and Conn both start with it.
struct Item {
    bool IsListener;
};

struct Listener {
    Item Tag{true};
    int Fd;
    Mode Is;
};

struct Conn {
    Item Tag{false};
    int Fd;
    Mode Is;
    size_t HandshakeSeen = 0;  // bytes of the handshake compared so far
    bool Bad = false;          // a handshake byte differed
    std::vector<char> Pending; // echo bytes the socket did not take yet
    size_t PendingFrom = 0;
};

int gEpoll = -1;
char* gBuffer = nullptr;   // reads land here, source writes come from here

bool handshakeDone(const Conn& c) { return c.HandshakeSeen == handshake().size(); }

// Consumes up to the rest of the handshake from the front of data; returns
// how many bytes were handshake.
size_t consumeHandshake(Conn& c, const char* data, size_t n) {
    const auto& hs = handshake();
    size_t take = std::min(n, hs.size() - c.HandshakeSeen);
    if (!c.Bad && std::memcmp(data, hs.data() + c.HandshakeSeen, take) != 0) {
        c.Bad = true;
        ++gCount.BadHandshakes;
    }
    c.HandshakeSeen += take;
    return take;
}

void watch(Conn& c, uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(gEpoll, op, c.Fd, &ev);
}

void closeConn(Conn* c) {
    if (!handshakeDone(*c)) ++gCount.ShortHandshakes;
    close(c->Fd);  // also leaves the epoll set
    ++gCount.Closed;
    delete c;
}

// Sends what is pending; false when the connection failed.
bool flushPending(Conn& c) {
    while (c.PendingFrom < c.Pending.size()) {
        ssize_t n = send(c.Fd, c.Pending.data() + c.PendingFrom, c.Pending.size() - c.PendingFrom,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.PendingFrom += static_cast<size_t>(n);
            gCount.BytesOut += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    std::vector<char>().swap(c.Pending);  // idle connections hold no buffer
    c.PendingFrom = 0;
    return true;
}

// Echo of one read's payload; what the socket refuses waits in Pending and
// reading stops until it is gone (back-pressure).
bool echo(Conn& c, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(c.Fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            gCount.BytesOut += static_cast<unsigned long long>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (n > 0) {
        c.Pending.assign(data, data + n);
        c.PendingFrom = 0;
        watch(c, EPOLLOUT);
    }
    return true;
}

// Handles readability; false when the connection is to be closed.
bool onReadable(Conn& c) {
    for (int i = 0; i < kReadsPerEvent; ++i) {
        ssize_t n = recv(c.Fd, gBuffer, kBufferSize, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        gCount.BytesIn += static_cast<unsigned long long>(n);
        size_t skip = handshakeDone(c) ? 0 : consumeHandshake(c, gBuffer, static_cast<size_t>(n));
        size_t rest = static_cast<size_t>(n) - skip;
        if (c.Is == Mode::Echo && rest > 0) {
            if (!echo(c, gBuffer + skip, rest)) return false;
            if (!c.Pending.empty()) return true;  // wait for room before reading more
        }
        if (c.Is == Mode::Source && skip > 0 && handshakeDone(c)) watch(c, EPOLLIN | EPOLLOUT);
        if (static_cast<size_t>(n) < kBufferSize) return true;
    }
    return true;
}

bool onWritable(Conn& c) {
    if (c.Is == Mode::Echo) {
        if (!flushPending(c)) return false;
        if (c.Pending.empty()) watch(c, EPOLLIN);
        return true;
    }
    for (int i = 0; i < kWritesPerEvent; ++i) {
        ssize_t n = send(c.Fd, gBuffer, kBufferSize, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            gCount.BytesOut += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

void onAcceptable(Listener& l) {
    for (int i = 0; i < 256; ++i) {
        int fd = accept4(l.Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) std::fprintf(stderr, "qv-bench-backend: accept: %s\n", strerror(errno));
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Conn{};
        c->Fd = fd;
        c->Is = l.Is;
        ++gCount.Accepted;
        watch(*c, EPOLLIN, EPOLL_CTL_ADD);
    }
}

int openListener(const sockaddr_in& at) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("bind: %s", strerror(errno));
    if (listen(fd, 4096) != 0) die("listen: %s", strerror(errno));
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv, 1);
    if (auto bad = flags.unknown({"echo", "sink", "source", "max-seconds"}); !bad.empty())
        die("unknown flag --%s", bad[0].c_str());
    raiseOpenFiles();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });

    gEpoll = epoll_create1(EPOLL_CLOEXEC);
    auto buffer = std::make_unique<char[]>(kBufferSize);
    gBuffer = buffer.get();
    for (size_t i = 0; i < kBufferSize; ++i) gBuffer[i] = static_cast<char>('a' + i % 26);

    std::vector<std::unique_ptr<Listener>> listeners;
    const std::pair<const char*, Mode> kinds[] = {{"echo", Mode::Echo}, {"sink", Mode::Sink}, {"source", Mode::Source}};
    for (auto [name, mode] : kinds) {
        if (!flags.has(name)) continue;
        auto at = parseLoopback(flags.str(name, ""));
        if (!at) die("--%s: want 127.x.y.z:port", name);
        auto l = std::make_unique<Listener>();
        l->Fd = openListener(*at);
        l->Is = mode;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = l.get();
        epoll_ctl(gEpoll, EPOLL_CTL_ADD, l->Fd, &ev);
        listeners.push_back(std::move(l));
    }
    if (listeners.empty()) die("give at least one of --echo, --sink, --source");

    const uint64_t deadline = nowNs() + static_cast<uint64_t>(flags.num("max-seconds", 3600) * 1e9);
    epoll_event events[512];
    while (!gStop && nowNs() < deadline) {
        int n = epoll_wait(gEpoll, events, 512, 200);
        for (int i = 0; i < n; ++i) {
            auto* item = static_cast<Item*>(events[i].data.ptr);
            if (item->IsListener) {
                onAcceptable(*reinterpret_cast<Listener*>(item));
                continue;
            }
            auto* c = reinterpret_cast<Conn*>(item);
            bool alive = true;
            if (events[i].events & EPOLLOUT) alive = onWritable(*c);
            if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && c->Pending.empty())
                alive = onReadable(*c);
            if (!alive) closeConn(c);
        }
    }
    std::fprintf(stderr,
                 "{\"accepted\":%llu,\"closed\":%llu,\"badHandshakes\":%llu,\"shortHandshakes\":%llu,"
                 "\"bytesIn\":%llu,\"bytesOut\":%llu}\n",
                 gCount.Accepted, gCount.Closed, gCount.BadHandshakes, gCount.ShortHandshakes, gCount.BytesIn,
                 gCount.BytesOut);
    return 0;
}
