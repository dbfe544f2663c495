// qv-bench-backend: the game server stand-in behind every benchmark target.
//
//   qv-bench-backend --listen 127.0.0.1:P [--max-seconds S] [--proxy-protocol 1]
//
// Every connection must start with the handshake the load generator sends
// (common.hpp); it is checked byte for byte and never echoed. What follows is
// echoed, unless it starts with one of the mode words (common.hpp): then the
// connection sinks or sources. Sinking and sourcing copy no payload, so that
// the backend is not what limits a transfer: a sink discards with
// recv(MSG_TRUNC), which TCP consumes without copying, and a source sends
// with sendfile from a memory file, whose pages the socket takes references
// to. One thread, one epoll set, level-triggered, non-blocking sockets, one
// 256 KiB buffer shared by every connection for the handshake and echo; an
// idle connection holds no buffer. On SIGTERM/SIGINT or after --max-seconds
// it prints its counters as one JSON line on stderr and exits. Several may
// listen on one port (SO_REUSEPORT), each a process of its own. With
// --proxy-protocol 1 every connection starts with a PROXY protocol version 2
// header (what a backend with "proxyProtocol" gets), which is skipped; one
// without the signature counts as a bad handshake.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "common.hpp"

using namespace qvbench;

namespace {

enum class Mode { ProxyHeader, Handshake, Deciding, Echo, Sink, Source };

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kBulkChunk = 1024 * 1024;  // the most one sink or source call moves
constexpr int kReadsPerEvent = 8;  // fairness between busy connections
constexpr int kWritesPerEvent = 8;

volatile sig_atomic_t gStop = 0;
bool gProxyHeader = false;
constexpr unsigned char kProxySignature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

struct Counters {
    unsigned long long Accepted = 0, Closed = 0, BadHandshakes = 0, ShortHandshakes = 0;
    unsigned long long Echo = 0, Sink = 0, Source = 0;
    unsigned long long BytesIn = 0, BytesOut = 0;
} gCount;

// Registered in epoll by pointer; the listener is told apart by address.
struct Conn {
    int Fd = -1;
    Mode Is = Mode::Handshake;
    bool Bad = false;           // a handshake byte differed
    size_t HandshakeSeen = 0;   // bytes of the handshake compared so far
    size_t HeaderSeen = 0, HeaderLength = 0;  // of the PROXY header: bytes read, its length field
    char Head[kWordSize] = {};  // first payload bytes while the mode is open
    size_t HeadSize = 0;
    std::vector<char> Pending;  // echo bytes the socket did not take yet
    size_t PendingFrom = 0;
};

int gEpoll = -1;
Conn gListener;
char* gBuffer = nullptr;  // reads of the handshake and of echoed bytes land here
int gSourceFile = -1;     // a memory file of kBulkChunk bytes, what sources send

void watch(Conn& c, uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(gEpoll, op, c.Fd, &ev);
}

void closeConn(Conn* c) {
    if (c->Is == Mode::Handshake || c->Is == Mode::ProxyHeader) ++gCount.ShortHandshakes;
    close(c->Fd);  // also leaves the epoll set
    ++gCount.Closed;
    delete c;
}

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
    if (c.HandshakeSeen == hs.size()) c.Is = Mode::Deciding;
    return take;
}

// Consumes up to the rest of the PROXY header from the front of data (16
// fixed bytes, the last two its length, then that many); returns how many.
size_t consumeProxyHeader(Conn& c, const char* data, size_t n) {
    size_t took = 0;
    while (took < n && c.Is == Mode::ProxyHeader) {
        if (c.HeaderSeen < 16) {
            const auto b = static_cast<unsigned char>(data[took++]);
            if (c.HeaderSeen < 12 && b != kProxySignature[c.HeaderSeen] && !c.Bad) {
                c.Bad = true;
                ++gCount.BadHandshakes;
            }
            if (c.HeaderSeen >= 14) c.HeaderLength = c.HeaderLength << 8 | b;
            ++c.HeaderSeen;
        } else {
            size_t take = std::min(n - took, 16 + c.HeaderLength - c.HeaderSeen);
            c.HeaderSeen += take;
            took += take;
        }
        if (c.HeaderSeen == 16 + c.HeaderLength) c.Is = Mode::Handshake;
    }
    return took;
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

// Echoes bytes; what the socket refuses waits in Pending, and reading stops
// until it is gone (back-pressure). False when the connection failed.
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

bool isPrefixOfWord(const char* head, size_t n) {
    return std::memcmp(head, kSinkWord.data(), n) == 0 || std::memcmp(head, kSourceWord.data(), n) == 0;
}

// Collects the first payload bytes until they can no longer be a mode word
// (echo) or are one (sink, source). Returns how many bytes of data it took;
// false in ok when the connection failed.
size_t decide(Conn& c, const char* data, size_t n, bool& ok) {
    size_t took = 0;
    while (took < n && c.Is == Mode::Deciding) {
        c.Head[c.HeadSize++] = data[took++];
        if (!isPrefixOfWord(c.Head, c.HeadSize)) {
            c.Is = Mode::Echo;
            ++gCount.Echo;
            ok = echo(c, c.Head, c.HeadSize);
        } else if (c.HeadSize == kWordSize) {
            bool sink = std::memcmp(c.Head, kSinkWord.data(), kWordSize) == 0;
            c.Is = sink ? Mode::Sink : Mode::Source;
            ++(sink ? gCount.Sink : gCount.Source);
            if (!sink) watch(c, EPOLLIN | EPOLLOUT);
        }
    }
    return took;
}

// Handles readability; false when the connection is to be closed.
bool onReadable(Conn& c) {
    for (int i = 0; i < kReadsPerEvent; ++i) {
        if (c.Is == Mode::Sink) {  // nothing is looked at any more: discarded in the kernel, uncopied
            ssize_t n = recv(c.Fd, nullptr, kBulkChunk, MSG_DONTWAIT | MSG_TRUNC);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            gCount.BytesIn += static_cast<unsigned long long>(n);
            if (static_cast<size_t>(n) < kBulkChunk) return true;
            continue;
        }
        ssize_t n = recv(c.Fd, gBuffer, kBufferSize, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        gCount.BytesIn += static_cast<unsigned long long>(n);
        const char* data = gBuffer;
        size_t rest = static_cast<size_t>(n);
        if (c.Is == Mode::ProxyHeader) {
            size_t took = consumeProxyHeader(c, data, rest);
            data += took;
            rest -= took;
        }
        if (c.Is == Mode::Handshake) {
            size_t took = consumeHandshake(c, data, rest);
            data += took;
            rest -= took;
        }
        if (c.Is == Mode::Deciding && rest > 0) {
            bool ok = true;
            size_t took = decide(c, data, rest, ok);
            if (!ok) return false;
            data += took;
            rest -= took;
        }
        if (c.Is == Mode::Echo && rest > 0) {
            if (!c.Pending.empty()) {  // the head is still waiting: keep the order
                c.Pending.insert(c.Pending.end(), data, data + rest);
                return true;
            }
            if (!echo(c, data, rest)) return false;
        }
        if (!c.Pending.empty()) return true;  // wait for room before reading more
        if (static_cast<size_t>(n) < kBufferSize) return true;
    }
    return true;
}

bool onWritable(Conn& c) {
    if (c.Is != Mode::Source) {
        if (!flushPending(c)) return false;
        if (c.Pending.empty()) watch(c, EPOLLIN);
        return true;
    }
    for (int i = 0; i < kWritesPerEvent; ++i) {
        off_t at = 0;  // every call sends the file from its start
        ssize_t n = sendfile(c.Fd, gSourceFile, &at, kBulkChunk);
        if (n > 0) {
            gCount.BytesOut += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

void onAcceptable() {
    for (int i = 0; i < 256; ++i) {
        int fd = accept4(gListener.Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) fmt::print(stderr, "qv-bench-backend: accept: {}\n", strerror(errno));
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Conn{};
        c->Fd = fd;
        c->Is = gProxyHeader ? Mode::ProxyHeader : Mode::Handshake;
        ++gCount.Accepted;
        watch(*c, EPOLLIN, EPOLL_CTL_ADD);
    }
}

int openListener(const sockaddr_in& at) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Several backends may share one port (the bench starts one per load
    // CPU); the kernel spreads the connections over them.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("bind: {}", strerror(errno));
    if (listen(fd, 4096) != 0) die("listen: {}", strerror(errno));
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv, 1);
    if (auto bad = flags.unknown({"listen", "max-seconds", "proxy-protocol"}); !bad.empty())
        die("unknown flag --{}", bad[0]);
    gProxyHeader = flags.num("proxy-protocol", 0) != 0;
    raiseOpenFiles();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });

    auto at = parseLoopback(flags.str("listen", ""));
    if (!at) die("--listen: want 127.x.y.z:port");
    gEpoll = epoll_create1(EPOLL_CLOEXEC);
    auto buffer = std::make_unique<char[]>(kBufferSize);
    gBuffer = buffer.get();
    {
        std::vector<char> bytes(kBulkChunk);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        gSourceFile = memoryFile(bytes);
    }
    gListener.Fd = openListener(*at);
    watch(gListener, EPOLLIN, EPOLL_CTL_ADD);

    const uint64_t deadline = nowNs() + static_cast<uint64_t>(flags.num("max-seconds", 3600) * 1e9);
    epoll_event events[512];
    while (!gStop && nowNs() < deadline) {
        int n = epoll_wait(gEpoll, events, 512, 200);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == &gListener) {
                onAcceptable();
                continue;
            }
            bool alive = true;
            if (events[i].events & EPOLLOUT) alive = onWritable(*c);
            if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && c->Pending.empty())
                alive = onReadable(*c);
            if (!alive) closeConn(c);
        }
    }
    fmt::print(stderr,
               "{{\"accepted\":{},\"closed\":{},\"badHandshakes\":{},\"shortHandshakes\":{},\"echo\":{},"
               "\"sink\":{},\"source\":{},\"bytesIn\":{},\"bytesOut\":{}}}\n",
               gCount.Accepted, gCount.Closed, gCount.BadHandshakes, gCount.ShortHandshakes, gCount.Echo,
               gCount.Sink, gCount.Source, gCount.BytesIn, gCount.BytesOut);
    return 0;
}
