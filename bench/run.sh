#!/usr/bin/env bash
# Benchmarks quelvane against a direct connection, HAProxy and nginx (stream)
# on this machine, over loopback only, and writes bench/results/latest.{json,md,png}.
#
#   bench/run.sh [--quick|--medium] [--reps N] [--no-install] [--no-readme]
#                [--cpus LIST]... [--load-cpus LIST] [--load-threads N] [--backends N]
#                [--targets direct,haproxy,nginx,nginx-same,quelvane,quelvane-hosts,quelvane-dns]
#                [--scenarios rate,up1,down1,up8,down8,up64,down64,pingpong,burst,cost,idle5000,idle9500,capture]
#                [--quelvane PATH | --commit REV] [--base-commit REV] [--build DIR] [--results DIR]
#                [--haproxy-splice forced|auto]
#                [--rate-conns N]
#
# Installs what it needs with apt-get (as root), builds quelvane (Release, in
# build/bench, or --build DIR) and the load tools (DIR/tools), then runs every
# scenario against every target, interleaved, median of --reps (3). Every
# proxy runs pinned to the CPU set --cpus (taskset -c form, default 0-1, which
# fits a 2-CPU machine), HAProxy with nbthread and nginx with
# worker_processes equal to its size; quelvane sizes its loops by it. Repeat
# --cpus (--cpus 10-11 --cpus 10-13) for a run at several sizes, which adds a
# scaling table (larger set over smaller). The load generator (--load-threads
# threads, default one per load CPU up to 8) and --backends backend processes
# run on --load-cpus, by default the CPUs no proxy set has (all of them on a
# machine with no others). --quick runs with short windows and one round of
# the held-connection scenarios; --medium with 3 s windows. --commit REV
# measures exactly that commit: its tree (git archive) is built in
# DIR/at-REV, so that edits in the working tree do not reach the figures.
# --base-commit REV builds another commit the same way and adds it as the
# target quelvane-base (before and after, side by side in one run). "cost" counts what a routed connection costs
# each proxy (system calls under strace, context switches, CPU time; heap
# allocations for the quelvanes). quelvane-hosts and quelvane-dns are quelvane
# with its backend given by name, found in a hosts file or asked of the bench
# name server, in mount namespaces of their own (root only); they run rate
# and cost and are compared with quelvane. --rate-conns sets how many clients
# cycle at once in "rate" and "cost" (64); the rate rows include the share of
# the machine left idle meanwhile, which tells a proxy that makes its clients
# wait from one that needs more CPU. Unless --no-readme, bench/README.md's
# bench-table block is rewritten with the tables and chart. Everything it
# starts is ended when it exits.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
tools="$build/tools"

install=1
readme=1
quelvane=""
commit=""
base_commit=""
results="$here/results"
pass=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --quick|--medium) pass+=("$1") ;;
        --cpus|--load-cpus|--load-threads|--backends) pass+=("$1" "$2"); shift ;;
        --build) build="$2"; tools="$build/tools"; shift ;;
        --no-install) install=0 ;;
        --no-readme) readme=0 ;;
        --reps|--targets|--scenarios|--haproxy-splice|--rate-conns) pass+=("$1" "$2"); shift ;;
        --quelvane) quelvane="$2"; shift ;;
        --commit) commit="$2"; shift ;;
        --base-commit) base_commit="$2"; shift ;;
        --results) results="$2"; shift ;;
        -h|--help) sed -n '2,33p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

say() { echo "[bench $(date +%H:%M:%S)] $*" >&2; }

driver_pid=""
policy_made=""
cleanup() {
    if [[ -n "$driver_pid" ]] && kill -0 "$driver_pid" 2>/dev/null; then
        kill -TERM "$driver_pid" 2>/dev/null || true
        wait "$driver_pid" 2>/dev/null || true
    fi
    if [[ -n "$policy_made" ]]; then rm -f /usr/sbin/policy-rc.d; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

install_packages() {
    local need=()
    command -v haproxy >/dev/null || need+=(haproxy)
    if ! command -v nginx >/dev/null; then need+=(nginx-light); fi
    [[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || need+=(libnginx-mod-stream)
    python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
    command -v python3 >/dev/null || need+=(python3)
    command -v cmake >/dev/null || need+=(cmake)
    command -v ninja >/dev/null || need+=(ninja-build)
    command -v strace >/dev/null || need+=(strace)
    if [[ ${#need[@]} -eq 0 ]]; then return; fi
    if [[ $(id -u) -ne 0 ]]; then
        echo "run.sh: missing ${need[*]}; install them (apt-get install ${need[*]}) or run as root" >&2
        exit 1
    fi
    say "installing ${need[*]}"
    # The packages must not start system services (nginx on port 80): a
    # policy denies it for the time of the install, unless one exists.
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        policy_made=1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
    if [[ -n "$policy_made" ]]; then rm -f /usr/sbin/policy-rc.d; policy_made=""; fi
}

[[ $install -eq 1 ]] && install_packages
[[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || { echo "run.sh: nginx stream module missing" >&2; exit 1; }

# Builds one commit's tree (git archive) in $build/at-REV; sets built and rev.
build_commit() {
    rev=$(git -C "$repo" rev-parse --short=12 "$1^{commit}")
    local src="$build/src-$rev" out="$build/at-$rev"
    if [[ ! -x "$out/quelvane" ]]; then
        say "building quelvane at $rev (Release) in $out"
        rm -rf "$src" && mkdir -p "$src"
        git -C "$repo" archive "$rev" | tar -x -C "$src"
        cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
        ninja -C "$out" -j4 quelvane >/dev/null
    fi
    built="$out/quelvane"
}
if [[ -n "$base_commit" ]]; then
    build_commit "$base_commit"
    pass+=(--base "$built" --base-commit "$rev")
fi
if [[ -n "$commit" ]]; then
    build_commit "$commit"
    quelvane="$built"
    pass+=(--commit "$rev")
elif [[ -z "$quelvane" ]]; then
    say "building quelvane (Release) in $build"
    if [[ ! -f "$build/build.ninja" ]]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
    fi
    ninja -C "$build" -j2 quelvane >/dev/null
    quelvane="$build/quelvane"
fi
say "building the load tools in $tools"
if [[ ! -f "$tools/build.ninja" ]]; then
    cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$tools" -j2 >/dev/null

args=(--tools "$tools" --quelvane "$quelvane" --results "$results")
[[ $readme -eq 1 ]] && args+=(--readme "$here/README.md")
# Debian's python3 has python3-matplotlib; another one on PATH may not.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
"$python" "$here/driver.py" "${args[@]}" "${pass[@]}" &
driver_pid=$!
wait "$driver_pid"
