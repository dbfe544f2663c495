#pragma once
// The load generator's scenarios and the helpers they share. Each scenario
// reads its flags, runs bounded in count and time, prints one JSON line with
// its figures on stdout and returns the exit status (0 unless it could not
// run at all; failed connections are figures, not exit statuses).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"

namespace qvbench {

int runRate(const Flags& flags);
int runStream(const Flags& flags);
int runPingPong(const Flags& flags);
int runIdlePairs(const Flags& flags);
int runCapture(const Flags& flags);
int runBurst(const Flags& flags);

// One JSON object on one line, keys in the order added.
class JsonLine {
public:
    JsonLine& num(const char* key, double value);
    JsonLine& integer(const char* key, long long value);
    JsonLine& text(const char* key, const std::string& value);
    void print() const;  // to stdout, with a newline, flushed

private:
    std::string body_;
    void key(const char* k);
};

// Counts failures by kind ("connect: Connection refused") for the report.
class Failures {
public:
    void add(const std::string& kind) { ++counts_[kind]; }
    void merge(const Failures& other) {
        for (auto& [k, v] : other.counts_) counts_[k] += v;
    }
    void addErrno(const char* what, int err);
    long long total() const;
    std::string summary() const;  // "kind=count; kind=count"

private:
    std::map<std::string, long long> counts_;
};

// Starts a non-blocking connect from src (port chosen at connect time) to
// dst. Returns the socket, or -errno when socket/bind/connect failed at once.
int startConnect(const sockaddr_in& src, const sockaddr_in& dst);

// The same in two steps, for scenarios that keep the connect apart: a
// non-blocking socket bound to src (or -errno), then its connect to dst
// (0, or -errno; the socket stays open either way).
int prepareSocket(const sockaddr_in& src);
int startPrepared(int fd, const sockaddr_in& dst);

// The socket's pending error after a non-blocking connect (0: connected).
int connectError(int fd);

// Connects and waits at most timeoutMs; returns a blocking socket or -errno.
int connectWait(const sockaddr_in& src, const sockaddr_in& dst, int timeoutMs);

// Sends all of data on a blocking socket; false on error.
bool sendAll(int fd, const void* data, size_t size);

// Resident memory and open descriptors of processes, summed: each watched
// pid and, with children, every process whose parent it is (nginx's workers).
struct Usage {
    long long RssKb = 0;
    long long Fds = 0;
    int Processes = 0;
};
std::vector<pid_t> parsePids(const std::string& list);
Usage usageOf(const std::vector<pid_t>& pids, bool children);

void sleepSeconds(double s);

// One epoll set, owned by a scenario; keys are the scenario's slot numbers.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    void add(int fd, uint32_t events, uint64_t key);
    void modify(int fd, uint32_t events, uint64_t key);
    // Waits at most timeoutMs; returns how many events() are filled.
    int wait(int timeoutMs);
    // The same with a finer timeout, for scenarios that keep a schedule.
    int waitNs(uint64_t timeoutNs);
    const epoll_event& event(int i) const { return events_[i]; }

private:
    int fd_;
    epoll_event events_[512];
};

// A payload of n bytes that never starts like a mode word; seed varies it.
std::vector<uint8_t> payload(size_t n, unsigned seed = 0);

// Target, sources and the loopback check shared by every scenario.
struct Common {
    sockaddr_in Target{};
    std::vector<sockaddr_in> Sources;
};
Common commonFlags(const Flags& flags);

}  // namespace qvbench
