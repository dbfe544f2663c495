#!/usr/bin/env bash
# What the systemd unit's rule costs: one quelvane (Release, from
# build/bench) on the private port that quelvane-generation picks, and the
# connection rate (64 clients, 32 bytes echoed, as in run.sh's "rate")
# measured alternately without the rule, straight to the private port, and
# through the rule that quelvane-generation writes, on the public port. The
# rule is a NAT rule: while it is loaded the kernel tracks every connection
# (both legs of each relayed one), which is the cost measured here.
#
#   bench/behind_rule.sh [--reps N] [--seconds S]
#
# Root (nftables); loopback only. Prints each run's figures, the tracking
# table's fill after it, and the medians. Tracked connections stay in the
# table for two minutes after they close (TIME_WAIT): at these rates a few
# runs are what the default table of 262,144 entries holds.
# The table it loads is the service's own (inet quelvane): not on a host
# where the service runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
tools="$build/tools"
reps=3
seconds=3
while [[ $# -gt 0 ]]; do
    case "$1" in
        --reps) reps="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
        *) echo "behind_rule.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $(id -u) -eq 0 ]] || { echo "behind_rule.sh: needs root (nftables)" >&2; exit 1; }
if nft list table inet quelvane >/dev/null 2>&1; then
    echo "behind_rule.sh: the table inet quelvane exists (is the service running here?)" >&2
    exit 1
fi

[[ -f "$build/build.ninja" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
ninja -C "$build" -j2 quelvane quelvane-generation >/dev/null
[[ -f "$tools/build.ninja" ]] || cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$tools" -j2 >/dev/null

work=$(mktemp -d /tmp/qv-rule-XXXXXX)
pids=()
unload() { printf 'table inet quelvane {}\ndelete table inet quelvane\n' | nft -f -; }  # whether loaded or not
cleanup() {
    unload || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "behind_rule.sh: nothing listens on $1" >&2
    exit 1
}

backend=$(free_port)
public=$(free_port)
"$tools/qv-bench-backend" --listen "127.0.0.1:$backend" --max-seconds 3600 2>/dev/null &
pids+=($!)
wait_port "$backend"
printf '{"listen": "127.0.0.1:%s", "default": "127.0.0.1:%s"}\n' "$public" "$backend" >"$work/config.json"
private=$("$build/quelvane-generation" "$work/config.json" "$work" bench)
"$build/quelvane" "$work/bench.json" 2>/dev/null &
pids+=($!)
wait_port "$private"

rate() {  # port -> the load tool's JSON line
    "$tools/qv-bench-load" rate --target "127.0.0.1:$1" --conns 64 --payload 32 --warmup 1 --seconds "$seconds"
}
for ((i = 1; i <= reps; i++)); do
    unload
    sleep 1
    echo "without $(rate "$private")" | tee -a "$work/runs"
    nft -f "$work/bench.nft"
    sleep 1
    echo "through $(rate "$public")" | tee -a "$work/runs"
    echo "  tracked connections: $(cat /proc/sys/net/netfilter/nf_conntrack_count) of $(cat /proc/sys/net/netfilter/nf_conntrack_max)"
done
python3 - "$work/runs" <<'PY'
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    way, _, text = line.partition(" ")
    r = json.loads(text)
    assert not r["failures"], line
    runs.setdefault(way, []).append(r)
for way, rs in runs.items():
    print(f"{way} the rule: {statistics.median(r['rate'] for r in rs):,.0f} conn/s, "
          f"p50 {statistics.median(r['p50us'] for r in rs):.0f} µs, p99 {statistics.median(r['p99us'] for r in rs):.0f} µs "
          f"(median of {len(rs)})")
PY
