#!/usr/bin/env bash
# Benchmarks quelvane against a direct connection, HAProxy and nginx (stream)
# on this machine, over loopback only, and writes bench/results/latest.{json,md,png}.
#
#   bench/run.sh [--quick] [--reps N] [--no-install] [--no-readme]
#                [--targets direct,haproxy,nginx,quelvane,quelvane-hosts,quelvane-dns]
#                [--scenarios rate,up1,down1,up8,down8,pingpong,burst,cost,idle5000,idle9500,capture]
#                [--quelvane PATH] [--results DIR] [--haproxy-splice forced|auto]
#                [--rate-conns N]
#
# Installs what it needs with apt-get (as root), builds quelvane (Release, in
# build/bench) and the load tools (build/bench/tools), then runs every
# scenario against every target, interleaved, median of --reps (3). --quick
# runs in about three and a half minutes with short windows and one round of
# the held-connection scenarios. "cost" counts what a routed connection costs
# each proxy (system calls under strace, context switches, CPU time; heap
# allocations for the quelvanes). quelvane-hosts and quelvane-dns are quelvane
# with its backend given by name, found in a hosts file or asked of the bench
# name server, in mount namespaces of their own (root only); they run rate
# and cost and are compared with quelvane. --rate-conns sets how many clients
# cycle at once in "rate" and "cost" (64); the rate rows include the share of
# the machine left idle meanwhile, which tells a proxy that makes its clients
# wait from one that needs more CPU. Unless --no-readme, the README's
# bench-table block is rewritten with the table and chart. Everything it
# starts is ended when it exits.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
tools="$build/tools"

install=1
readme=1
quelvane=""
results="$here/results"
pass=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --quick) pass+=(--quick) ;;
        --no-install) install=0 ;;
        --no-readme) readme=0 ;;
        --reps|--targets|--scenarios|--haproxy-splice|--rate-conns) pass+=("$1" "$2"); shift ;;
        --quelvane) quelvane="$2"; shift ;;
        --results) results="$2"; shift ;;
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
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
    command -v gnuplot >/dev/null || need+=(gnuplot-nox)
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

if [[ -z "$quelvane" ]]; then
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
[[ $readme -eq 1 ]] && args+=(--readme "$repo/README.md")
python3 "$here/driver.py" "${args[@]}" "${pass[@]}" &
driver_pid=$!
wait "$driver_pid"
