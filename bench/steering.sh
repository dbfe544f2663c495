#!/usr/bin/env bash
# What the systemd unit's steering costs: one quelvane (Release, from
# build/bench) run as a generation, on the port of the kernel's choosing that
# quelvane-generation gives it, and the connection rate (64 clients, 32 bytes
# echoed, as in run.sh's "rate") measured alternately straight to that port
# and through the steering, to the public port that quelvane-steer sends to
# its socket. Nothing is translated or tracked; the cost measured is the
# socket-lookup program, which the kernel runs for every new connection.
#
#   bench/steering.sh [--reps N] [--seconds S]
#
# Root. Runs in network, mount and PID namespaces of its own: its own
# loopback, its own bpf file system for the pins, so that it leaves nothing
# attached, pinned or mounted, and may run where the service runs. Prints
# each run's figures and the ratio of each rep, the medians and the ratios.
#
# quelvane-steer works in the mount namespace of process 1, where what it
# mounts and pins outlives it. In the PID namespace, process 1 is this
# script, in its own mount namespace: the helper stays there, and so do the
# bpf file system and the pins.
#
# The straight runs are made with the program detached (quelvane-steer
# remove), the steered ones with it loaded and attached again
# (quelvane-steer load, attach),
# the same process serving both. The program refuses connections made
# straight to a generation's port, so the straight runs could otherwise only
# go to a second quelvane that is not steered to; but the program runs for
# every new TCP connection in the namespace, not only those to the public
# port (quelvane's own connections to the backend too), and that baseline
# would pay for it as well and leave only the socket assignment to compare.
# Detached, the straight runs are a host without the steering, and the
# difference is all of it. Which way goes first alternates from one rep to
# the next, so that a drift of the machine weighs on both alike; the median
# of the reps' ratios, each of two runs made seconds apart, is the steadier
# figure on a machine whose load changes meanwhile.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="${QUELVANE_BENCH_BUILD:-$repo/build/bench}"  # a build tree of your own: QUELVANE_BENCH_BUILD=
tools="$build/tools"
reps=5
seconds=3
args=("$@")
while [[ $# -gt 0 ]]; do
    case "$1" in
        --reps) reps="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
        *) echo "steering.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $(id -u) -eq 0 ]] || { echo "steering.sh: needs root (namespaces, the socket-lookup program)" >&2; exit 1; }

if [[ -z "${QV_STEERING_NAMESPACE:-}" ]]; then
    [[ -f "$build/build.ninja" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
    ninja -C "$build" -j2 quelvane quelvane-generation quelvane-steer >/dev/null
    [[ -f "$tools/build.ninja" ]] || cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$tools" -j2 >/dev/null
    QV_STEERING_NAMESPACE="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)" \
        exec unshare --net --mount --propagation private --pid --fork --mount-proc -- "$BASH" "$here/steering.sh" "${args[@]}"
fi

# From here on, in the namespaces: never in the machine's own.
read -r outer_net outer_mnt <<<"$QV_STEERING_NAMESPACE"
if [[ $$ -ne 1 || $(readlink /proc/1/ns/mnt) != "$(readlink /proc/self/ns/mnt)" ||
      $(readlink /proc/self/ns/net) == "$outer_net" || $(readlink /proc/self/ns/mnt) == "$outer_mnt" ]]; then
    echo "steering.sh: not in namespaces of its own" >&2
    exit 1
fi
ip link set lo up
mount -t bpf -o mode=0700 bpf /sys/fs/bpf  # this namespace's alone: the pins go with it

work=$(mktemp -d /tmp/qv-steering-XXXXXX)
pids=()
group=""
steer() { "$build/quelvane-steer" "$@"; }
cleanup() {
    steer remove || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rmdir "$group" "${group%/*}" 2>/dev/null || true
    umount "$work/cgroup" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "steering.sh: nothing listens on $1" >&2
    exit 1
}
# The port that process $1 listens on.
listening_port() {
    local port
    for _ in $(seq 100); do
        port=$(ss -Hltnp | awk -v p="pid=$1," 'index($0, p) && !done { n = split($4, a, ":"); print a[n]; done = 1 }')
        [[ -n "$port" ]] && { echo "$port"; return 0; }
        sleep 0.05
    done
    echo "steering.sh: process $1 does not listen" >&2
    exit 1
}

backend=25575
public=25565
"$tools/qv-bench-backend" --listen "127.0.0.1:$backend" --max-seconds 3600 2>/dev/null &
pids+=($!)
wait_port "$backend"
printf '{"listen": "127.0.0.1:%s", "default": "127.0.0.1:%s"}\n' "$public" "$backend" >"$work/config.json"
"$build/quelvane-generation" "$work/config.json" "$work" 1 >/dev/null
echo 1 >"$work/current"
"$build/quelvane" "$work/1.json" 2>/dev/null &
quelvane=$!
pids+=("$quelvane")
private=$(listening_port "$quelvane")
# The steering takes a socket only from a process of the generation's unit:
# a control group of that name, in a cgroup2 mount of this namespace's own.
mkdir "$work/cgroup"
mount -t cgroup2 none "$work/cgroup"
group="$work/cgroup/qv-steering-$RANDOM/quelvane@1.service"
mkdir -p "$group"
echo "$quelvane" >"$group/cgroup.procs"
# The attach runs in that group, as the unit's own start does: the steering
# looks for the generation's group beside its own.
attach_from_the_unit() { (echo "$BASHPID" >"$group/cgroup.procs" && exec "$build/quelvane-steer" attach "$work" 1 "$quelvane"); }
echo "127.0.0.1:$public" >"$work/public"
steer load "$work" "$work/public"

rate() {  # port -> the load tool's JSON line
    "$tools/qv-bench-load" rate --target "127.0.0.1:$1" --conns 64 --payload 32 --warmup 1 --seconds "$seconds"
}
run() {  # straight|steered
    local line
    if [[ $1 == straight ]]; then
        steer remove
        sleep 1
        line=$(rate "$private")
    else
        if ! line=$(steer load "$work" "$work/public" 2>&1 && attach_from_the_unit 2>&1); then
            echo "$line" >&2
            exit 1
        fi
        sleep 1
        line=$(rate "$public")
    fi
    echo "$1 $line" | tee -a "$work/runs"
    if [[ $line != *'"failures":0,'* ]]; then
        echo "steering.sh: failed connections in the $1 run" >&2
        exit 1
    fi
}
for ((i = 1; i <= reps; i++)); do
    if ((i % 2)); then run straight; run steered; else run steered; run straight; fi
    tail -n 2 "$work/runs" | python3 -c '
import json, sys
r = {}
for line in sys.stdin:
    way, _, text = line.partition(" ")
    r[way] = json.loads(text)["rate"]
print("  steered/straight: %.3fx" % (r["steered"] / r["straight"]))'
done
python3 - "$work/runs" <<'PY'
import json, statistics, sys
runs = [line.partition(" ") for line in open(sys.argv[1])]
runs = [(way, json.loads(text)) for way, _, text in runs]
rate = {}
for way, label in (("straight", "straight to its port"), ("steered", "through the steering")):
    rs = [r for w, r in runs if w == way]
    rate[way] = statistics.median(r["rate"] for r in rs)
    print(f"{label}: {rate[way]:,.0f} conn/s, "
          f"p50 {statistics.median(r['p50us'] for r in rs):.0f} µs, p99 {statistics.median(r['p99us'] for r in rs):.0f} µs "
          f"(median of {len(rs)})")
reps = [dict(runs[i:i + 2]) for i in range(0, len(runs), 2)]  # a rep's two runs, next to each other
print(f"through the steering / straight: {rate['steered'] / rate['straight']:.3f}x the medians, "
      f"{statistics.median(r['steered']['rate'] / r['straight']['rate'] for r in reps):.3f}x the median of the reps' ratios")
PY
