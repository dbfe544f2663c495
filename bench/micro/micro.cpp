// Micro-benchmarks of what every connection goes through: decoding the
// handshake, finding the route, quoting the server address for a log line
// and formatting that line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#if QUELVANE_MICRO_URING
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "config/config.hpp"
#include "forward/routes.hpp"
#include "platform/log.hpp"
#include "platform/sockopt.hpp"
#include "platform/quote.hpp"
#include "protocol/decode.hpp"
#include "support/handshake_bytes.hpp"

namespace quelvane {
namespace {

// A status-request handshake of a current client: version 765, the server
// address as typed, port 25565, next state 1.
std::vector<uint8_t> typicalHandshake() { return test::handshake("mc.example.com"); }

void BM_DecodeHandshake(benchmark::State& state) {
    const auto packet = typicalHandshake();
    for (auto _ : state) {
        HandshakeStep step = decodeHandshake(packet);
        benchmark::DoNotOptimize(step);
    }
    state.SetLabel("whole packet in one read");
}
BENCHMARK(BM_DecodeHandshake);

// The capture decodes from the start after every read: a handshake that came
// in three reads (1 byte, up to the middle of the address, the rest) costs
// three decodings, two of which end in NeedMore.
void BM_DecodeHandshakeSplit(benchmark::State& state) {
    const auto packet = typicalHandshake();
    const std::span<const uint8_t> all(packet);
    const size_t cuts[] = {1, packet.size() / 2, packet.size()};
    for (auto _ : state) {
        for (size_t n : cuts) {
            HandshakeStep step = decodeHandshake(all.first(n));
            benchmark::DoNotOptimize(step);
        }
    }
    state.SetLabel("three reads, per handshake");
}
BENCHMARK(BM_DecodeHandshakeSplit);

struct Table {
    Config Cfg;
    std::unique_ptr<RouteTable> Routes;
    std::vector<std::string> Hits, Misses;
};

// Tables are built once per size and kept: a million routes take a while.
const Table& tableOf(size_t n) {
    static std::map<size_t, std::unique_ptr<Table>> tables;
    auto& t = tables[n];
    if (t) return *t;
    t = std::make_unique<Table>();
    t->Cfg.Default = "10.0.0.1:25565";
    t->Cfg.Routes.reserve(n);
    for (size_t i = 0; i < n; ++i)
        t->Cfg.Routes.push_back({fmt::format("s{}.play.example.com", i), fmt::format("10.0.{}.1:25565", i % 250)});
    t->Routes = std::make_unique<RouteTable>(t->Cfg);
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (int i = 0; i < 4096; ++i) {
        t->Hits.push_back(t->Cfg.Routes[pick(rng)].ServerAddress);
        t->Misses.push_back(fmt::format("x{}.play.example.com", pick(rng)));
    }
    return *t;
}

// Addresses drawn at random from the table (or just outside it), so that a
// large table is not served from one warm cache line.
void routeLookup(benchmark::State& state, bool hit) {
    const Table& t = tableOf(static_cast<size_t>(state.range(0)));
    const auto& keys = hit ? t.Hits : t.Misses;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.Routes->backendFor(keys[i++ & 4095]));
    }
}
void BM_RouteLookupHit(benchmark::State& state) { routeLookup(state, true); }
void BM_RouteLookupMiss(benchmark::State& state) { routeLookup(state, false); }
BENCHMARK(BM_RouteLookupHit)->Arg(1)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_RouteLookupMiss)->Arg(1)->Arg(1000)->Arg(1000000);

void BM_QuoteHostName(benchmark::State& state) {
    const std::string host = "mc.example.com";
    for (auto _ : state) benchmark::DoNotOptimize(quote(host));
}
BENCHMARK(BM_QuoteHostName);

// A modded client appends a marker with zero bytes, which quoting escapes.
void BM_QuoteHostNameWithMarker(benchmark::State& state) {
    const std::string host("mc.example.com\0FML3\0", 20);
    for (auto _ : state) benchmark::DoNotOptimize(quote(host));
}
BENCHMARK(BM_QuoteHostNameWithMarker);

void BM_FormatLogLine(benchmark::State& state) {
    const std::string message = "[127.0.0.1:54321] \"mc.example.com\" -> 10.0.0.5:25565";
    for (auto _ : state) benchmark::DoNotOptimize(formatLogLine(message, 1700000000));
}
BENCHMARK(BM_FormatLogLine);

// What one routing line costs the loop that logs it: formatting it, quoting
// the address and handing the line to the log's writer thread, which writes
// to /dev/null on another core meanwhile (its cost is not in the figure).
void BM_LogRoutingLine(benchmark::State& state) {
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    setLogFd(devNull);
    const std::string who = "127.0.0.1:54321", address = "mc.example.com", backend = "10.0.0.5:25565";
    for (auto _ : state) logf("[{}] routing {} -> {}", who, quote(address), backend);
    flushLog();
    setLogFd(2);
    ::close(devNull);
}
BENCHMARK(BM_LogRoutingLine)->Threads(1)->Threads(2);

// What the backend socket's options cost a dial: five setsockopt calls
// (Nagle off, keep-alive and its three timings), against the bare socket.
void BM_BackendSocket(benchmark::State& state) {
    const bool withOptions = state.range(0) != 0;
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (withOptions) benchmark::DoNotOptimize(setConnectionOptions(fd));
        ::close(fd);
    }
    state.SetLabel(withOptions ? "socket, 5 options, close" : "socket, close");
}
BENCHMARK(BM_BackendSocket)->Arg(0)->Arg(1);

#if QUELVANE_MICRO_URING
// The same five options set by one io_uring submission (socket commands,
// Linux 6.7 and later), to see what batching them would save a dial. The
// fields are written by hand: the installed headers predate the command.
void BM_BackendSocketUring(benchmark::State& state) {
    constexpr uint32_t kSetSockOpt = 3;  // SOCKET_URING_OP_SETSOCKOPT
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return state.SkipWithError("io_uring refused");
    struct Option {
        int level, name, value;
    };
    const Option options[] = {{IPPROTO_TCP, TCP_NODELAY, 1}, {SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, TCP_KEEPIDLE, 15}, {IPPROTO_TCP, TCP_KEEPINTVL, 15},
                              {IPPROTO_TCP, TCP_KEEPCNT, 9}};
    // Sets the options on fd; false if a command failed.
    auto setAll = [&](int fd) {
        for (const Option& o : options) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            io_uring_prep_rw(IORING_OP_URING_CMD, sqe, fd, nullptr, 0, 0);
            sqe->cmd_op = kSetSockOpt;
            sqe->addr = static_cast<uint64_t>(static_cast<uint32_t>(o.level)) |
                        static_cast<uint64_t>(static_cast<uint32_t>(o.name)) << 32;
            sqe->addr3 = reinterpret_cast<uint64_t>(&o.value);
            sqe->file_index = sizeof o.value;  // the option's length
        }
        io_uring_submit_and_wait(&ring, 5);
        bool ok = true;
        for (int i = 0; i < 5; ++i) {
            io_uring_cqe* cqe = nullptr;
            io_uring_wait_cqe(&ring, &cqe);
            ok = ok && cqe->res >= 0;
            io_uring_cqe_seen(&ring, cqe);
        }
        return ok;
    };
    // The commands must really set the options.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int idle = 0;
    socklen_t len = sizeof idle;
    bool set = setAll(probe) && ::getsockopt(probe, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) == 0 && idle == 15;
    ::close(probe);
    if (!set) {
        io_uring_queue_exit(&ring);
        return state.SkipWithError("socket commands refused or without effect");
    }
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (!setAll(fd)) state.SkipWithError("a socket command failed");
        ::close(fd);
    }
    io_uring_queue_exit(&ring);
    state.SetLabel("socket, 5 options in one submission, close");
}
BENCHMARK(BM_BackendSocketUring);
#endif

}  // namespace
}  // namespace quelvane

BENCHMARK_MAIN();
