#!/usr/bin/env bash
# What one routed connection costs quelvane in system calls and heap
# allocations, counted over a known number of connection-rate cycles (each:
# connect, handshake plus 32 bytes, the echo, close) through quelvane to the
# bench backend, on loopback.
#
#   bench/syscalls.sh [--cycles 2000] [--conns 64] [--perf SECONDS] [--quelvane PATH]
#                     [--cpus 0-1] [--load-cpus LIST]
#
# quelvane runs pinned to --cpus (taskset -c form; its loops follow them),
# the backend and load generator on --load-cpus (by default the other CPUs).
# System calls: `strace -c -f` attached to every thread of a warmed-up
# quelvane for exactly the measured cycles. Allocations: quelvane runs with
# the counting library preloaded (build/bench/tools/libqvb-alloc-count.so),
# which snapshots its counters on SIGUSR2 before and after the cycles.
# --perf S also profiles S seconds of the connection-rate load with
# `perf record -g` and prints the top of the report. Builds what it needs
# (build/bench, build/bench/tools); all it starts is ended when it exits.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
tools="$build/tools"
cycles=2000
conns=64
perf_seconds=0
quelvane=""
cpus=0-1
load_cpus=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --cycles) cycles="$2"; shift ;;
        --conns) conns="$2"; shift ;;
        --perf) perf_seconds="$2"; shift ;;
        --quelvane) quelvane="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --load-cpus) load_cpus="$2"; shift ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "syscalls.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
command -v strace >/dev/null || { echo "syscalls.sh: needs strace (apt-get install strace)" >&2; exit 1; }
# quelvane on --cpus; the load side on --load-cpus, by default the other CPUs
# this script may use (the same ones on a machine with no others).
load_cpus=${load_cpus:-$(python3 "$here/other_cpus.py" "$cpus")}

if [[ -z "$quelvane" ]]; then
    [[ -f "$build/build.ninja" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
    ninja -C "$build" -j2 quelvane >/dev/null
    quelvane="$build/quelvane"
fi
[[ -f "$tools/build.ninja" ]] || cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$tools" -j2 >/dev/null

work=$(mktemp -d /tmp/qv-syscalls-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import driver; print(driver.free_port())' "$here"; }
wait_listen() {
    local port=$1 hex
    hex=$(printf '%04X' "$port")
    for _ in $(seq 200); do
        grep -q "0100007F:$hex 00000000:0000 0A" /proc/net/tcp && return 0
        sleep 0.05
    done
    echo "syscalls.sh: nothing listens on 127.0.0.1:$port" >&2
    exit 1
}

backend_port=$(free_port)
taskset -c "$load_cpus" "$tools/qv-bench-backend" --listen "127.0.0.1:$backend_port" 2>/dev/null &
pids+=($!)
wait_listen "$backend_port"

# Starts quelvane (with any environment given as arguments) and sets qv_pid.
start_quelvane() {
    local port
    port=$(free_port)
    printf '{"listen":"127.0.0.1:%s","routes":[{"serverAddress":"bench.test","backend":"127.0.0.1:%s"}]}\n' \
        "$port" "$backend_port" > "$work/quelvane-$port.json"
    taskset -c "$cpus" env "$@" "$quelvane" "$work/quelvane-$port.json" 2>/dev/null &
    qv_pid=$!
    pids+=("$qv_pid")
    qv_port=$port
    wait_listen "$port"
}

load_cycles() {  # cycles → one JSON line
    taskset -c "$load_cpus" "$tools/qv-bench-load" rate --target "127.0.0.1:$qv_port" --conns "$conns" --payload 32 \
        --cycles "$1"
}
check_cycles() {  # JSON line → fails unless every cycle completed
    python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r["cycles"]==int(sys.argv[2]) and r["failures"]==0 else 1)' "$1" "$2" ||
        { echo "syscalls.sh: not every cycle completed: $1" >&2; exit 1; }
}

echo "== system calls per routed connection ($cycles cycles, $conns at once, strace -c -f; quelvane on CPUs $cpus, load on $load_cpus) =="
start_quelvane
load_cycles 200 >/dev/null  # threads, pools and caches set up before counting
taskset -c "$load_cpus" strace -c -f -q -p "$qv_pid" -o "$work/strace.txt" 2>/dev/null &
strace_pid=$!
pids+=("$strace_pid")
sleep 1  # attached to every thread
t0=$(date +%s.%N)
result=$(load_cycles "$cycles")
t1=$(date +%s.%N)
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
check_cycles "$result" "$cycles"
python3 - "$here" "$work/strace.txt" "$cycles" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import driver
calls, errors, total = driver.parse_strace(sys.argv[2])
n = int(sys.argv[3])
print(f"{'system call':<18}{'per conn':>10}{'errors/conn':>13}")
for name in sorted(calls, key=lambda k: (calls[k], errors[k], k), reverse=True):
    print(f"{name:<18}{calls[name] / n:>10.2f}{errors[name] / n:>13.2f}")
if total:
    print(f"{'total':<18}{total[0] / n:>10.2f}{total[1] / n:>13.2f}")
EOF
echo "(under strace: $cycles cycles in $(python3 -c "print(f'{$t1-$t0:.1f}')") s)"
kill -TERM "$qv_pid"; wait "$qv_pid" 2>/dev/null || true

echo
echo "== heap allocations per routed connection ($cycles cycles) =="
start_quelvane LD_PRELOAD="$tools/libqvb-alloc-count.so" QVB_ALLOC_OUT="$work/allocs.txt"
load_cycles 200 >/dev/null
sleep 0.3
kill -USR2 "$qv_pid"
sleep 0.3
result=$(load_cycles "$cycles")
sleep 0.5  # the last closes are handled
kill -USR2 "$qv_pid"
sleep 0.3
check_cycles "$result" "$cycles"
python3 - "$work/allocs.txt" "$cycles" <<'EOF'
import sys
lines = [dict(kv.split("=") for kv in l.split()) for l in open(sys.argv[1]) if l.strip()]
if len(lines) < 2:
    sys.exit("syscalls.sh: the allocation counter wrote no snapshots")
a, b, n = lines[-2], lines[-1], int(sys.argv[2])
d = {k: int(b[k]) - int(a[k]) for k in a}
print(f"allocations per conn: {d['allocs'] / n:.2f}")
print(f"frees per conn:       {d['frees'] / n:.2f}")
print(f"bytes per conn:       {d['bytes'] / n:,.0f}")
EOF
kill -TERM "$qv_pid"; wait "$qv_pid" 2>/dev/null || true

if [[ "$perf_seconds" != 0 ]]; then
    command -v perf >/dev/null || { echo "syscalls.sh: --perf needs perf (apt-get install linux-perf)" >&2; exit 1; }
    echo
    echo "== perf: $perf_seconds s of connection-rate load =="
    start_quelvane
    taskset -c "$load_cpus" "$tools/qv-bench-load" rate --target "127.0.0.1:$qv_port" --conns "$conns" --warmup 0.5 \
        --seconds "$perf_seconds" > "$work/rate.json" &
    load_pid=$!
    pids+=("$load_pid")
    sleep 0.5
    perf record -q -g -o "$work/perf.data" -p "$qv_pid" -- sleep "$perf_seconds" 2>/dev/null
    wait "$load_pid" || true
    cat "$work/rate.json"
    perf report -i "$work/perf.data" --stdio --no-children --percent-limit 1.5 -g none 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -40
fi
