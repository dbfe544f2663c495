// qv-bench-dns: the name server behind the benchmark targets that name their
// backend, and the counter of what they ask it.
//
//   qv-bench-dns --listen 127.0.0.X:53 --answer NAME=IPV4[,NAME=IPV4...] [--ttl 0] [--max-seconds S]
//
// UDP only, one thread, one socket, batches of datagrams in and out
// (recvmmsg/sendmmsg). A question of class IN for a NAME of --answer (case
// does not matter) gets its address as an A record with the given TTL, and
// NOERROR with no records (no data) for any other type; any other name gets
// NXDOMAIN. Every question is counted by type and name. On SIGUSR1 it prints
// the counts as one JSON line on stdout, flushed; on SIGTERM/SIGINT or after
// --max-seconds it prints them once more, marked final, and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

using namespace qvbench;

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kDatagram = 1500;  // a question is far smaller; anything longer is cut
constexpr size_t kMaxKeys = 64;     // distinct type+name counters; the rest count as "other"
constexpr uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIn = 1;
constexpr uint8_t kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4;

struct Counts {
    unsigned long long Queries = 0, Answered = 0, NoData = 0, NxDomain = 0, Malformed = 0;
    std::map<std::string, unsigned long long> ByQuery;  // "A name" -> count
} gCount;

std::map<std::string, in_addr, std::less<>> gAnswers;  // lower-case name, no final dot
uint32_t gTtl = 0;

// One name in presentation form, lower case: letters, digits, '-' and '_'
// as they are, every other byte as \DDD. Advances at past the name; false
// when it is not a plain uncompressed name inside the datagram.
bool readName(const uint8_t* msg, size_t size, size_t& at, std::string& name) {
    name.clear();
    for (;;) {
        if (at >= size) return false;
        size_t len = msg[at++];
        if (len == 0) return true;
        if (len > 63 || at + len > size) return false;  // compression has no place in a question
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = msg[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
                name += static_cast<char>(c);
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\%03u", c);
                name += esc;
            }
        }
        at += len;
        if (name.size() > 1024) return false;
    }
}

std::string typeName(uint16_t type) {
    if (type == kTypeA) return "A";
    if (type == kTypeAAAA) return "AAAA";
    return "TYPE" + std::to_string(type);
}

void count(const std::string& key) {
    auto it = gCount.ByQuery.find(key);
    if (it != gCount.ByQuery.end()) ++it->second;
    else if (gCount.ByQuery.size() < kMaxKeys) gCount.ByQuery.emplace(key, 1);
    else ++gCount.ByQuery["other"];
}

void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Builds the reply to the query in msg[0..size) in out; returns its size,
// or 0 when nothing is to be sent (a reply, or too short for a header).
size_t answer(const uint8_t* msg, size_t size, uint8_t* out) {
    if (size < 12 || (msg[2] & 0x80)) return 0;  // not a query
    ++gCount.Queries;
    const uint8_t opcode = (msg[2] >> 3) & 0x0f;
    size_t at = 12;
    std::string name;
    uint8_t rcode = kNoError;
    bool address = false;
    if (opcode != 0) {
        rcode = kNotImp;
    } else if (get16(msg + 4) != 1 || !readName(msg, size, at, name) || at + 4 > size) {
        rcode = kFormErr;
    } else {
        const uint16_t type = get16(msg + at), klass = get16(msg + at + 2);
        at += 4;
        count(typeName(type) + " " + name);
        auto it = gAnswers.find(name);
        if (klass != kClassIn || it == gAnswers.end()) {
            rcode = kNxDomain;
        } else {
            address = type == kTypeA;
        }
    }
    if (rcode != kNoError) {
        ++(rcode == kNxDomain ? gCount.NxDomain : gCount.Malformed);
        if (rcode != kNxDomain) at = 12;  // no question echoed back
    } else {
        ++(address ? gCount.Answered : gCount.NoData);
    }
    std::memcpy(out, msg, at);  // id, flags, question
    out[2] = static_cast<uint8_t>(0x80 | (msg[2] & 0x79) | 0x04);  // QR, opcode and RD kept, AA
    out[3] = static_cast<uint8_t>(0x80 | rcode);                   // RA
    put16(out + 4, at > 12 ? 1 : 0);
    put16(out + 6, address ? 1 : 0);
    put16(out + 8, 0);
    put16(out + 10, 0);
    size_t n = at;
    if (address) {
        const uint8_t record[] = {0xc0, 12,  // the name of the question
                                  0, kTypeA, 0, kClassIn,
                                  static_cast<uint8_t>(gTtl >> 24), static_cast<uint8_t>(gTtl >> 16),
                                  static_cast<uint8_t>(gTtl >> 8), static_cast<uint8_t>(gTtl), 0, 4};
        std::memcpy(out + n, record, sizeof record);
        n += sizeof record;
        std::memcpy(out + n, &gAnswers.find(name)->second, 4);
        n += 4;
    }
    return n;
}

std::string jsonText(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

void report(unsigned long long seq, bool final) {
    std::string byQuery;
    for (auto& [key, n] : gCount.ByQuery) byQuery += fmt::format("{}{}:{}", byQuery.empty() ? "" : ",", jsonText(key), n);
    fmt::print("{{\"seq\":{},\"final\":{},\"queries\":{},\"answered\":{},\"noData\":{},\"nxDomain\":{},"
               "\"malformed\":{},\"byQuery\":{{{}}}}}\n",
               seq, final, gCount.Queries, gCount.Answered, gCount.NoData, gCount.NxDomain, gCount.Malformed, byQuery);
    std::fflush(stdout);
}

void parseAnswers(const std::string& list) {
    size_t from = 0;
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t eq = item.find('=');
        in_addr addr{};
        if (eq == std::string::npos || eq == 0 || inet_pton(AF_INET, item.c_str() + eq + 1, &addr) != 1)
            die("--answer: want NAME=IPV4, got {}", item);
        std::string name = item.substr(0, eq);
        if (name.back() == '.') name.pop_back();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        gAnswers[name] = addr;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv, 1);
    if (auto bad = flags.unknown({"listen", "answer", "ttl", "max-seconds"}); !bad.empty())
        die("unknown flag --{}", bad[0]);
    auto at = parseLoopback(flags.str("listen", ""));
    if (!at) die("--listen: want 127.x.y.z:port");
    parseAnswers(flags.str("answer", ""));
    gTtl = static_cast<uint32_t>(flags.num("ttl", 0));

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sigFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0) die("bind: {}", strerror(errno));

    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int watched : {fd, sigFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = watched;
        epoll_ctl(ep, EPOLL_CTL_ADD, watched, &ev);
    }

    static uint8_t in[kBatch][kDatagram], out[kBatch][kDatagram];
    sockaddr_in from[kBatch];
    iovec inIov[kBatch], outIov[kBatch];
    mmsghdr inMsg[kBatch], outMsg[kBatch];
    unsigned long long seq = 0;
    bool stop = false;
    const uint64_t deadline = nowNs() + static_cast<uint64_t>(flags.num("max-seconds", 3600) * 1e9);
    while (!stop && nowNs() < deadline) {
        epoll_event events[2];
        int n = epoll_wait(ep, events, 2, 200);
        for (int e = 0; e < n; ++e) {
            if (events[e].data.fd == sigFd) {
                signalfd_siginfo si;
                while (read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                    if (si.ssi_signo == SIGUSR1) report(++seq, false);
                    else stop = true;
                }
                continue;
            }
            for (;;) {
                for (size_t i = 0; i < kBatch; ++i) {
                    inIov[i] = {in[i], kDatagram};
                    inMsg[i] = {};
                    inMsg[i].msg_hdr.msg_iov = &inIov[i];
                    inMsg[i].msg_hdr.msg_iovlen = 1;
                    inMsg[i].msg_hdr.msg_name = &from[i];
                    inMsg[i].msg_hdr.msg_namelen = sizeof from[i];
                }
                int got = recvmmsg(fd, inMsg, kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                unsigned replies = 0;
                for (int i = 0; i < got; ++i) {
                    size_t size = answer(in[i], inMsg[i].msg_len, out[replies]);
                    if (size == 0) continue;
                    outIov[replies] = {out[replies], size};
                    outMsg[replies] = {};
                    outMsg[replies].msg_hdr.msg_iov = &outIov[replies];
                    outMsg[replies].msg_hdr.msg_iovlen = 1;
                    outMsg[replies].msg_hdr.msg_name = &from[i];
                    outMsg[replies].msg_hdr.msg_namelen = inMsg[i].msg_hdr.msg_namelen;
                    ++replies;
                }
                for (unsigned sent = 0; sent < replies;) {
                    int k = sendmmsg(fd, outMsg + sent, replies - sent, 0);
                    if (k <= 0) break;  // a reply lost on loopback: the asker retries, and it counts again
                    sent += static_cast<unsigned>(k);
                }
                if (static_cast<size_t>(got) < kBatch) break;
            }
        }
    }
    report(++seq, true);
    return 0;
}
