// qv-bench-load: the client side of every benchmark scenario.
//
//   qv-bench-load rate     --target A [--conns 64] [--threads 1] [--payload 32] [--seconds S] [--warmup S]
//                          [--cycles N] [--timeout-ms MS] [--mark-pid PID]
//   qv-bench-load stream   --target A --dir up|down [--conns 1] [--threads 1] [--seconds S] [--warmup S]
//   qv-bench-load pingpong --target A [--size 64] [--seconds S] [--count N] [--warmup-count N]
//   qv-bench-load idle     --target A --pairs N [--watch PIDS] [--hold S] [--settle S] [--inflight N]
//   qv-bench-load capture  --target A --clients N [--watch PIDS] [--partial BYTES] [--settle S]
//   qv-bench-load burst    --target A [--clients 5000] [--window-ms 100] [--payload 32] [--timeout-ms MS]
//
// Every connection starts with the same handshake (common.hpp); the backend
// checks and swallows it. Common flags: --sources K spreads client source
// addresses over 127.0.0.1..127.0.0.K (default 8); --watch-children 1 adds
// the children of the watched pids to the memory and descriptor counts.
// Targets must be loopback addresses. Each scenario prints one JSON line.
#include <csignal>
#include <cstring>

#include "load.hpp"

using namespace qvbench;

int main(int argc, char** argv) {
    if (argc < 2) die("usage: qv-bench-load rate|stream|pingpong|idle|capture|burst --target 127.0.0.1:PORT ...");
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFiles();
    Flags flags(argc, argv, 2);
    const std::string_view what = argv[1];
    if (what == "rate") return runRate(flags);
    if (what == "stream") return runStream(flags);
    if (what == "pingpong") return runPingPong(flags);
    if (what == "idle") return runIdlePairs(flags);
    if (what == "capture") return runCapture(flags);
    if (what == "burst") return runBurst(flags);
    die("unknown scenario {}", argv[1]);
}
