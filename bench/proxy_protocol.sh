#!/usr/bin/env bash
# The connection rate through quelvane with the PROXY protocol header on and
# off: two quelvanes on the same CPUs, one whose route has "proxyProtocol":
# true (to a bench backend that skips the header) and one without the key
# (to a plain bench backend), measured in turn --rounds times, the order
# swapped every round, on loopback. Prints each run, the medians of the rate
# and of the CPU time per connection (utime+stime of quelvane over the run's
# whole length, divided by the cycles completed), and on/off ratios.
#
#   bench/proxy_protocol.sh [--rounds 5] [--seconds 5] [--warmup 1] [--conns 64] [--threads 2]
#                           [--cpus 0-1] [--load-cpus LIST] [--quelvane PATH] [--build DIR]
#
# quelvane runs pinned to --cpus (taskset -c form; its loops follow them),
# the backends and the load generator on --load-cpus (by default the other
# CPUs). Builds what it needs (Release, in --build, default build/bench);
# all it starts is ended when it exits. Fails when a backend saw a handshake
# that was not byte for byte the one sent (after the header, when on).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
rounds=5
seconds=5
warmup=1
conns=64
threads=2
quelvane=""
cpus=0-1
load_cpus=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --rounds) rounds="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        --warmup) warmup="$2"; shift ;;
        --conns) conns="$2"; shift ;;
        --threads) threads="$2"; shift ;;
        --quelvane) quelvane="$2"; shift ;;
        --build) build="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --load-cpus) load_cpus="$2"; shift ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "proxy_protocol.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
tools="$build/tools"
load_cpus=${load_cpus:-$(python3 "$here/other_cpus.py" "$cpus")}

if [[ -z "$quelvane" ]]; then
    [[ -f "$build/build.ninja" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
    ninja -C "$build" -j2 quelvane >/dev/null
    quelvane="$build/quelvane"
fi
[[ -f "$tools/build.ninja" ]] || cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$tools" -j2 >/dev/null

work=$(mktemp -d /tmp/qv-proxy-protocol-XXXXXX)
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
    echo "proxy_protocol.sh: nothing listens on 127.0.0.1:$port" >&2
    exit 1
}

declare -A backend_pid qv_pid qv_port
for mode in off on; do
    port=$(free_port)
    flag=0
    [[ $mode == on ]] && flag=1
    taskset -c "$load_cpus" "$tools/qv-bench-backend" --listen "127.0.0.1:$port" --proxy-protocol "$flag" \
        2>"$work/backend-$mode.json" &
    backend_pid[$mode]=$!
    pids+=($!)
    wait_listen "$port"
    key=""
    [[ $mode == on ]] && key=',"proxyProtocol":true'
    listen=$(free_port)
    printf '{"listen":"127.0.0.1:%s","routes":[{"serverAddress":"bench.test","backend":"127.0.0.1:%s"%s}]}\n' \
        "$listen" "$port" "$key" > "$work/quelvane-$mode.json"
    # One log line per routed connection: kept out of the figures' way.
    taskset -c "$cpus" "$quelvane" "$work/quelvane-$mode.json" 2>/dev/null &
    qv_pid[$mode]=$!
    pids+=($!)
    qv_port[$mode]=$listen
    wait_listen "$listen"
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
run_one() {  # mode → one JSON line with the CPU time per connection added
    local mode=$1 before after line
    before=$(cpu_ticks "${qv_pid[$mode]}")
    line=$(taskset -c "$load_cpus" "$tools/qv-bench-load" rate --target "127.0.0.1:${qv_port[$mode]}" \
        --conns "$conns" --threads "$threads" --payload 32 --seconds "$seconds" --warmup "$warmup")
    after=$(cpu_ticks "${qv_pid[$mode]}")
    python3 -c 'import json, os, sys
r = json.loads(sys.argv[1]); hz = os.sysconf("SC_CLK_TCK")
# The CPU time covers warm-up and window alike; so do the cycles counted here.
total = r["rate"] * (r["seconds"] + float(sys.argv[5]))
r["cpuUsPerConn"] = (int(sys.argv[3]) - int(sys.argv[2])) / hz * 1e6 / total if total else 0
r["mode"] = sys.argv[4]
print(json.dumps(r))' "$line" "$before" "$after" "$mode" "$warmup"
}

echo "== connection rate, PROXY protocol header on and off ($rounds rounds of ${seconds}s, $conns clients," \
     "$threads load threads; quelvane on CPUs $cpus, load on $load_cpus) =="
: > "$work/runs.jsonl"
for ((r = 0; r < rounds; r++)); do
    order=(off on)
    ((r % 2)) && order=(on off)
    for mode in "${order[@]}"; do
        line=$(run_one "$mode")
        echo "$line" >> "$work/runs.jsonl"
        python3 -c 'import json, sys; r = json.loads(sys.argv[1])
print("round {} {:>3}: {:9.0f} conn/s  {:6.1f} us CPU/conn  p50 {:.0f} us  p99 {:.0f} us  failures {}".format(
      int(sys.argv[2]) + 1, r["mode"], r["rate"], r["cpuUsPerConn"], r["p50us"], r["p99us"], r["failures"]))' \
            "$line" "$r"
    done
done

for mode in off on; do kill -TERM "${backend_pid[$mode]}"; wait "${backend_pid[$mode]}" 2>/dev/null || true; done
python3 - "$work" <<'EOF'
import json, statistics, sys
work = sys.argv[1]
runs = [json.loads(l) for l in open(f"{work}/runs.jsonl")]
med = {m: {k: statistics.median(r[k] for r in runs if r["mode"] == m) for k in ("rate", "cpuUsPerConn")}
       for m in ("off", "on")}
for m in ("off", "on"):
    print(f"median {m:>3}: {med[m]['rate']:9.0f} conn/s  {med[m]['cpuUsPerConn']:6.1f} us CPU/conn")
print(f"on/off: rate {med['on']['rate'] / med['off']['rate']:.3f}x, "
      f"CPU per connection {med['on']['cpuUsPerConn'] / med['off']['cpuUsPerConn']:.3f}x")
bad = False
for m in ("off", "on"):
    b = json.loads(open(f"{work}/backend-{m}.json").read().strip().splitlines()[-1])
    print(f"backend {m}: accepted {b['accepted']}, bad handshakes {b['badHandshakes']}, short {b['shortHandshakes']}")
    bad |= b["badHandshakes"] > 0
failures = sum(r["failures"] for r in runs)
if failures:
    print(f"{failures} cycles failed")
sys.exit(1 if bad else 0)
EOF
