#!/usr/bin/env bash
# Where quelvane's threads wait for each other: per-thread context switches
# (voluntary and involuntary) and CPU time per routed connection, under the
# connection-rate load of run.sh's "rate" (64 clients, 32 bytes echoed), read
# from /proc/PID/task/*/ before and after each run.
#
#   bench/threads.sh [--base PATH] [--rounds N] [--seconds S] [--log pipe|null]
#                    [--cpus 0-1] [--load-cpus LIST]
#
# quelvane runs pinned to --cpus (taskset -c form; its loops follow them),
# the backend and load generator on --load-cpus (by default the other CPUs).
# Root. Runs in a network namespace of its own (its own loopback, so its
# fixed ports meet no other suite). quelvane is the Release build in
# build/bench (made by run.sh); --base PATH adds a second binary, run
# alternately with it, first in odd rounds and second in even ones, so that a
# drift of the machine weighs on both alike. The log goes to a pipe that a
# reader empties as it comes (the journal, a container runtime), or with
# --log null to /dev/null. Prints each run and then the medians per thread:
# the first loop (the main thread), the other loops together, the log writer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
tools="$build/tools"

args=("$@")
base="" rounds=3 seconds=5 logto=pipe cpus=0-1 load_cpus=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --base) base="$2"; shift ;;
        --rounds) rounds="$2"; shift ;;
        --seconds) seconds="$2"; shift ;;
        --log) logto="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --load-cpus) load_cpus="$2"; shift ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "threads.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[[ "$logto" == pipe || "$logto" == null ]] || { echo "threads.sh: --log is pipe or null" >&2; exit 2; }
# quelvane on --cpus; the load side on --load-cpus, by default the other CPUs
# this script may use (the same ones on a machine with no others).
load_cpus=${load_cpus:-$(python3 "$here/other_cpus.py" "$cpus")}
for f in "$build/quelvane" "$tools/qv-bench-load" "$tools/qv-bench-backend" ${base:+"$base"}; do
    [[ -x "$f" ]] || { echo "threads.sh: $f missing (bench/run.sh builds it)" >&2; exit 1; }
done

if [[ -z "${QV_THREADS_INSIDE:-}" ]]; then
    [[ $EUID -eq 0 ]] || { echo "threads.sh: run it as root (a network namespace of its own)" >&2; exit 1; }
    exec unshare --net env QV_THREADS_INSIDE=1 "$0" "${args[@]}"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

taskset -c "$load_cpus" "$tools/qv-bench-backend" --listen 127.0.0.1:25590 --max-seconds 7200 2>/dev/null &
pids+=($!)
port=25591
echo "{\"listen\":\"127.0.0.1:$port\",\"default\":\"127.0.0.1:25590\"}" >"$work/config.json"

# One line per thread: role, voluntary and involuntary switches, CPU ticks.
# Threads are told apart by name (quelvane-log, quelvane-loopN); a build from
# before they were named has them in the order they start: the main loop, the
# log writer (which starts with the first line logged), then the other loops.
snapshot() {
    local pid=$1 n=0 t name role
    for t in $(ls "/proc/$pid/task" | sort -n); do
        name=$(cat "/proc/$pid/task/$t/comm")
        if [[ $t == "$pid" ]]; then role=loop0
        elif [[ $name == quelvane-log ]]; then role=log
        elif [[ $name == quelvane-loop* ]]; then role=loops
        elif [[ $n -eq 1 ]]; then role=log
        else role=loops
        fi
        n=$((n + 1))
        awk -v r="$role" '/^voluntary_ctxt/{v=$2} /^nonvoluntary_ctxt/{nv=$2} END{printf "%s %s %s ", r, v, nv}' \
            "/proc/$pid/task/$t/status"
        awk '{print $14 + $15}' "/proc/$pid/task/$t/stat"
    done
}

run() {  # run LABEL BINARY: one run, one line of figures on stdout
    local label=$1 binary=$2 q
    if [[ $logto == pipe ]]; then
        taskset -c "$cpus" "$binary" "$work/config.json" 2> >(cat >/dev/null) &
    else
        taskset -c "$cpus" "$binary" "$work/config.json" 2>/dev/null &
    fi
    q=$!
    pids+=("$q")
    for _ in $(seq 100); do
        grep -q "$(printf '0100007F:%04X 00000000:0000 0A' "$port")" /proc/net/tcp && break  # listening
        sleep 0.05
    done
    # A second of load first, so that both binaries are measured warm.
    taskset -c "$load_cpus" "$tools/qv-bench-load" rate --target "127.0.0.1:$port" --conns 64 --payload 32 --warmup 0 --seconds 1 >/dev/null
    snapshot "$q" >"$work/before"
    taskset -c "$load_cpus" "$tools/qv-bench-load" rate --target "127.0.0.1:$port" --conns 64 --payload 32 --warmup 0 \
        --seconds "$seconds" >"$work/load.json"
    snapshot "$q" >"$work/after"
    kill "$q"
    wait "$q" 2>/dev/null || true
    python3 - "$label" "$work/before" "$work/after" "$work/load.json" "$(getconf CLK_TCK)" <<'EOF'
import json, sys
label, before, after, load, hz = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def sums(path):
    out = {}
    for line in open(path):
        role, v, nv, cpu = line.split()
        acc = out.setdefault(role, [0, 0, 0])
        for i, x in enumerate((v, nv, cpu)):
            acc[i] += int(x)
    return out
a, b = sums(before), sums(after)
cycles = json.load(open(load))["cycles"]
row = {"label": label, "cycles": cycles}
for role in ("loop0", "loops", "log"):
    d = [b.get(role, [0, 0, 0])[i] - a.get(role, [0, 0, 0])[i] for i in range(3)]
    row[role] = [d[0] / cycles, d[1] / cycles, d[2] * 1e6 / hz / cycles]
print(json.dumps(row))
EOF
}

for r in $(seq "$rounds"); do
    order=(new)
    [[ -n "$base" ]] && { if (( r % 2 )); then order=(new base); else order=(base new); fi; }
    for which in "${order[@]}"; do
        if [[ $which == new ]]; then run quelvane "$build/quelvane"; else run base "$base"; fi
        sleep 1
    done
done | tee "$work/runs" | python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    parts = ["{} {:.3f}/{:.3f}/{:.1f}".format(k, *r[k]) for k in ("loop0", "loops", "log")]
    print("{:9} {:7,} conns  {}".format(r["label"], r["cycles"], "  ".join(parts)), file=sys.stderr)
'

python3 - "$work/runs" "$seconds" "$logto" <<'EOF'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
seconds, logto = float(sys.argv[2]), sys.argv[3]
labels = [l for l in ("base", "quelvane") if any(r["label"] == l for r in runs)]
names = {"loop0": "first loop (main thread)", "loops": "other loops", "log": "log writer"}
print("| per routed connection | " + " | ".join(labels) + " |")
print("|---|" + "---|" * len(labels))
med = lambda xs: statistics.median(xs) if xs else float("nan")
def cell(label, f):
    return med([f(r) for r in runs if r["label"] == label])
print("| connections per second | " + " | ".join(f"{cell(l, lambda r: r['cycles'] / seconds):,.0f}" for l in labels) + " |")
for role in ("loop0", "loops", "log"):
    for i, what in enumerate(("voluntary switches", "involuntary switches", "CPU µs")):
        fmt = "{:.1f}" if i == 2 else "{:.3f}"
        print(f"| {names[role]}: {what} | " + " | ".join(fmt.format(cell(l, lambda r: r[role][i])) for l in labels) + " |")
print("| all threads: switches | " + " | ".join(
    f"{cell(l, lambda r: sum(r[k][0] + r[k][1] for k in ('loop0', 'loops', 'log'))):.3f}" for l in labels) + " |")
print("| all threads: CPU µs | " + " | ".join(
    f"{cell(l, lambda r: sum(r[k][2] for k in ('loop0', 'loops', 'log'))):.1f}" for l in labels) + " |")
where = "a pipe read as it comes" if logto == "pipe" else "/dev/null"
print(f"\n{len(runs)} runs of {seconds:g} s, 64 clients; medians per binary; the log to {where}.")
EOF
