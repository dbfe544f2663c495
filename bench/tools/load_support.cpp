/*
 * Gives the load scenarios their common ground: one-line JSON results, failure counts, TCP
 * connects from chosen source addresses, process usage read from /proc, and a thin epoll wrapper.
 * A connect is built in layers: prepareSocket binds, startPrepared begins the connect,
 * startConnect joins the two, and connectWait also waits for the outcome and makes the socket
 * blocking. The functions that return a descriptor give a negated errno on failure, whereas
 * connectError returns a positive one. Poller hands setup errors to die but reports a failed wait
 * as no events, so callers simply loop and look at the clock again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "load.hpp"

#ifndef IP_BIND_ADDRESS_NO_PORT
// Used only where the system headers lack the name; the number is the Linux kernel's own for this
// option.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace qvbench {

// An empty body_ means this is the first member, which also opens the object; print adds the
// closing brace. Two integers a and b give {"a":1,"b":2}. Keys are not escaped, so they must be
// plain names.
void JsonLine::key(const char* k) {
    body_ += body_.empty() ? "{\"" : ",\"";
    body_ += k;
    body_ += "\":";
}

JsonLine& JsonLine::num(const char* k, double value) {
    key(k);
    // JSON has no NaN or infinity, and either would make the line unparseable.
    if (!std::isfinite(value)) value = 0;
    fmt::format_to(std::back_inserter(body_), "{:.6g}", value);
    return *this;
}

JsonLine& JsonLine::integer(const char* k, long long value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::text(const char* k, const std::string& value) {
    key(k);
    body_ += '"';
    // Quotes and backslashes get a backslash in front. Control bytes below 0x20 may not stand raw
    // in a JSON string and are dropped, so a newline cannot split the line.
    for (char c : value) {
        if (c == '"' || c == '\\') body_ += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        body_ += c;
    }
    body_ += '"';
    return *this;
}

void JsonLine::print() const {
    // With no members the result is {}. The flush lets a program reading through a pipe see the
    // line at once.
    fmt::print("{}}}\n", body_.empty() ? "{" : body_);
    std::fflush(stdout);
}

// The error text becomes part of the kind, so a refused connect and a timed-out one are counted
// apart.
void Failures::addErrno(const char* what, int err) { add(std::string(what) + ": " + std::strerror(err)); }

long long Failures::total() const {
    long long n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
}

// Yields text such as "connect: Connection refused=3; timeout=1", or an empty string when nothing
// failed.
std::string Failures::summary() const {
    std::string out;
    for (auto& [k, v] : counts_) {
        if (!out.empty()) out += "; ";
        out += k + "=" + std::to_string(v);
    }
    return out;
}

// Returns a bound, unconnected, non-blocking socket that the caller must close, or a negated
// errno.
int prepareSocket(const sockaddr_in& src) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int one = 1;
    // The port is picked at connect time, per destination: many more
    // four-tuples than binding a port per source address would allow.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would distort the round-trip times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
        // Saved first, because close may change errno.
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// 0 means the connect has begun, not that it succeeded: once the socket is writable, connectError
// tells the outcome. On failure the descriptor stays open and the caller closes it.
int startPrepared(int fd, const sockaddr_in& dst) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) return -errno;
    return 0;
}

int startConnect(const sockaddr_in& src, const sockaddr_in& dst) {
    int fd = prepareSocket(src);
    if (fd < 0) return fd;
    if (int err = startPrepared(fd, dst); err != 0) {
        close(fd);
        return err;
    }
    return fd;
}

int connectError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the result has to be used from this one call.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int connectWait(const sockaddr_in& src, const sockaddr_in& dst, int timeoutMs) {
    int fd = startConnect(src, dst);
    if (fd < 0) return fd;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, timeoutMs);
    int err = r == 1 ? connectError(fd) : ETIMEDOUT;
    if (err != 0) {
        close(fd);
        return -err;
    }
    // Callers go on with sendAll and plain recv, which expect to block.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// For blocking sockets: on a non-blocking one a full send buffer returns false with part of the
// data already sent. MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a fatal
// SIGPIPE.
bool sendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// For "12,34" the first pass stops at the comma and steps over it, the second ends the string. An
// empty list gives no pids, and "12x" dies at the x.
std::vector<pid_t> parsePids(const std::string& list) {
    std::vector<pid_t> out;
    const char* p = list.c_str();
    while (*p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) die("bad pid list: {}", list);
        out.push_back(static_cast<pid_t>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

namespace {

// Stays -1 when the process is gone or its status has no VmRSS line, as with kernel threads.
long long rssKbOf(pid_t pid) {
    FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "re");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atoll(line + 6);
    std::fclose(f);
    return kb;
}

long long fdsOf(pid_t pid) {
    DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (!d) return -1;
    long long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The last ')' is the one that counts, since the name may contain one too: "42 (a) b) S 7" gives
// 7.
pid_t parentOf(pid_t pid) {
    FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "re");
    if (!f) return -1;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces, so start after ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) return -1;
    char state;
    int ppid;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

}  // namespace

// With children set, adds the direct children of the listed pids, one level deep, by asking each
// process in /proc for its parent.
Usage usageOf(const std::vector<pid_t>& pids, bool children) {
    std::vector<pid_t> all = pids;
    if (children) {
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            // Skips the names that are not pids, such as "self" or "meminfo".
            if (*end != '\0' || v <= 0) continue;
            pid_t parent = parentOf(static_cast<pid_t>(v));
            for (pid_t p : pids)
                if (parent == p) all.push_back(static_cast<pid_t>(v));
        }
        if (d) closedir(d);
    }
    Usage u;
    for (pid_t p : all) {
        long long rss = rssKbOf(p), fds = fdsOf(p);
        // A process that exited or cannot be read is left out entirely, so the sums and Processes
        // cover the same set.
        if (rss < 0 || fds < 0) continue;
        u.RssKb += rss;
        u.Fds += fds;
        ++u.Processes;
    }
    return u;
}

void sleepSeconds(double s) {
    if (s <= 0) return;
    // 2.25 becomes 2 seconds and 250000000 nanoseconds. An interrupted nanosleep writes the
    // remaining time back into ts, so the loop sleeps only the rest.
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - std::floor(s)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) die("epoll_create1: {}", std::strerror(errno));
}

Poller::~Poller() { close(fd_); }

void Poller::add(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl add: {}", std::strerror(errno));
}

// The kernel replaces the stored key along with the event mask, so the key must be passed again.
void Poller::modify(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0) die("epoll_ctl mod: {}", std::strerror(errno));
}

int Poller::wait(int timeoutMs) {
    // At most 512 events come back per call; sockets beyond that stay ready for the next one. An
    // interrupted wait counts as 0 events.
    int n = epoll_wait(fd_, events_, 512, timeoutMs);
    return n < 0 ? 0 : n;
}

int Poller::waitNs(uint64_t timeoutNs) {
    // 1500000000 splits into 1 second and 500000000 nanoseconds; the nanosecond part must stay
    // below one second.
    timespec ts{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
    int n = epoll_pwait2(fd_, events_, 512, &ts, nullptr);
    return n < 0 ? 0 : n;
}

std::vector<uint8_t> payload(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    // Repeats the alphabet from the seed's letter: seed 0 starts "abc", seed 25 starts "zab".
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>('a' + (i + seed) % 26);
    return out;
}

Common commonFlags(const Flags& flags) {
    Common c;
    auto t = parseLoopback(flags.str("target", ""));
    if (!t) die("--target: want 127.x.y.z:port");
    c.Target = *t;
    c.Sources = sourceAddresses(static_cast<int>(flags.num("sources", 8)));
    return c;
}

}  // namespace qvbench
