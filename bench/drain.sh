#!/usr/bin/env bash
# What the drain waiter costs while it waits: its CPU time per second
# (utime+stime of /proc/PID/stat, and the scheduler's own count of
# /proc/PID/schedstat, which is not rounded to clock ticks) over a few
# seconds of waiting at its default interval (200 ms), for the /proc way
# (quelvane-drain PID) and the systemd host's way (quelvane-drain --cgroup
# --public-file, the kernel's socket diagnostics), first with nothing else
# in the network namespace, then with 20,000 connections of other processes
# (both ends, 40,000 sockets) open beside the watched one.
#
#   bench/drain.sh [--reps N] [--seconds S] [--unrelated N]
#
# Root. Runs in network, mount and PID namespaces of its own, where the
# watched "generation" is a small process holding a few loopback
# connections in a cgroup2 group of the script's own (made under the
# machine's cgroup2 file system, removed at the end), and the unrelated
# connections are spread over a few processes in another group: each may
# hold 20,000 descriptors at most. Both waiters and the generation run as
# an unprivileged user, as the units do. Prints each run and the medians.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="${QUELVANE_BENCH_BUILD:-$repo/build/bench}"  # a build tree of your own: QUELVANE_BENCH_BUILD=
reps=3
seconds=10
unrelated=20000
args=("$@")
while [[ $# -gt 0 ]]; do
    case "$1" in
        --reps) reps="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        --unrelated) unrelated="$2"; shift ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "drain.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $(id -u) -eq 0 ]] || { echo "drain.sh: needs root (namespaces, cgroup2 groups)" >&2; exit 1; }

if [[ -z "${QV_DRAIN_NAMESPACE:-}" ]]; then
    [[ -f "$build/build.ninja" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
    ninja -C "$build" -j2 quelvane-drain >/dev/null
    QV_DRAIN_NAMESPACE="$(readlink /proc/self/ns/net)" \
        exec unshare --net --mount --propagation private --pid --fork --mount-proc -- "$BASH" "$here/drain.sh" "${args[@]}"
fi

# From here on, in the namespaces: never in the machine's own.
if [[ $$ -ne 1 || $(readlink /proc/self/ns/net) == "$QV_DRAIN_NAMESPACE" ]]; then
    echo "drain.sh: not in namespaces of its own" >&2
    exit 1
fi
ip link set lo up
unified=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2" && $4 == "/") print $5; break } }' \
    /proc/self/mountinfo | head -n 1)
[[ -n "$unified" ]] || { echo "drain.sh: no cgroup2 file system mounted" >&2; exit 1; }
groups="$unified/qv-bench-drain-$(date +%s%N)"
work=$(mktemp -d /tmp/qv-bench-drain-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for g in generation other drain; do
        [[ -d "$groups/$g" ]] || continue
        for _ in $(seq 100); do [[ -s "$groups/$g/cgroup.procs" ]] || break; sleep 0.05; done
        rmdir "$groups/$g" 2>/dev/null || true
    done
    rmdir "$groups" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$groups" "$groups/generation" "$groups/other" "$groups/drain"
cp "$build/quelvane-drain" "$work/"
echo "[::]:25565" >"$work/public"
chmod 644 "$work/public"

# Runs "$@" as the unprivileged user, in group $1 (shifted off) from its
# start. It execs all the way, so that a job started with it has the
# command's own process id in $!.
in_group() {
    local group=$1
    shift
    exec sh -c 'echo $$ >"$0/cgroup.procs" && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"' \
        "$groups/$group" "$@"
}

# A process holding $1 loopback connections, both ends, to a listener of
# its own (on 0.0.0.0:$2 when given, as a generation's public port);
# prints "ready" once they are open, and holds them until it is killed.
holder='
import socket, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
l = socket.create_server(("0.0.0.0" if port else "127.0.0.1", port), backlog=4096)
target = ("127.0.0.1", l.getsockname()[1])
ends = []
for _ in range(n):
    ends.append(socket.create_connection(target))
    ends.append(l.accept()[0])
print("ready", flush=True)
while True:
    time.sleep(3600)
'
start_holder() {  # group connections port; sets $held to its process id
    local fifo="$work/ready.$RANDOM" line=""
    mkfifo "$fifo"
    in_group "$1" /usr/bin/python3 -c "$holder" "$2" "$3" >"$fifo" &
    held=$!
    pids+=("$held")
    read -r -t 120 line <"$fifo" || true
    rm -f "$fifo"
    [[ $line == ready ]] || { echo "drain.sh: a holder of $2 connections did not start" >&2; exit 1; }
}

ulimit -n 20000  # the hard limit here; each holder stays under it
start_holder generation 2 25565
generation=$held

# "utime+stime ticks" and "run time ns" of process $1.
cpu_of() {
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) }  # the command may hold spaces
    read -r -a f <<<"$stat"
    read -r run _ <"/proc/$1/schedstat"
    echo "$((f[11] + f[12])) $run"
}

tick=$(getconf CLK_TCK)
measure() {  # way unrelated
    local w
    if [[ $1 == proc ]]; then
        in_group drain "$work/quelvane-drain" --timeout 3600 "$generation" 2>"$work/waiter.err" &
    else
        in_group drain "$work/quelvane-drain" --timeout 3600 --cgroup generation --public-file "$work/public" \
            2>"$work/waiter.err" &
    fi
    w=$!
    sleep 1  # past its start-up and first readings
    if ! kill -0 "$w" 2>/dev/null; then
        echo "drain.sh: the $1 waiter stopped early: $(cat "$work/waiter.err")" >&2
        exit 1
    fi
    read -r ticks0 ns0 < <(cpu_of "$w")
    sleep "$seconds"
    read -r ticks1 ns1 < <(cpu_of "$w")
    kill "$w"
    wait "$w" 2>/dev/null || true
    grep -Eq "waiting for (4 connections to end|2 players to leave)" "$work/waiter.err" ||
        { echo "drain.sh: the $1 waiter did not count the generation's 4: $(cat "$work/waiter.err")" >&2; exit 1; }
    printf '%s %s %s %s\n' "$1" "$2" \
        "$(awk -v t="$((ticks1 - ticks0))" -v hz="$tick" -v s="$seconds" 'BEGIN { printf "%.2f", t * 1000 / hz / s }')" \
        "$(awk -v n="$((ns1 - ns0))" -v s="$seconds" 'BEGIN { printf "%.3f", n / 1e6 / s }')" | tee -a "$work/runs"
}

printf '%-6s %9s %22s %22s\n' way unrelated "utime+stime ms/s" "schedstat ms/s"
round() {  # unrelated
    for ((i = 1; i <= reps; i++)); do
        if ((i % 2)); then measure proc "$1"; measure netlink "$1"; else measure netlink "$1"; measure proc "$1"; fi
    done
}
round 0
per=5000
for ((left = unrelated; left > 0; left -= per)); do
    start_holder other $((left < per ? left : per)) 0
done
established=$(ss -Htn state established | wc -l)
echo "(unrelated connections open: $unrelated, established sockets in the namespace: $established)"
round "$unrelated"

python3 - "$work/runs" <<'PY'
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
print("medians, CPU milliseconds per second of waiting:")
for way, label in (("proc", "/proc (PID)"), ("netlink", "socket diagnostics (--cgroup)")):
    for unrelated in sorted({int(r[1]) for r in runs}):
        rs = [r for r in runs if r[0] == way and int(r[1]) == unrelated]
        print(f"  {label:31} {unrelated:>6} unrelated: {statistics.median(float(r[2]) for r in rs):8.2f} (stat) "
              f"{statistics.median(float(r[3]) for r in rs):9.3f} (schedstat), {len(rs)} runs")
PY
