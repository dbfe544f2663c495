#!/usr/bin/env bash
# A bounded soak on loopback: builds a Release quelvane, runs a mixed load
# through it for the given minutes (default 10), checks every byte by hash,
# samples RSS and descriptors, prints a summary and plots the samples to
# build/soak/soak.png. Not part of the test suite.
#   scripts/soak.sh [minutes]
set -euo pipefail
minutes="${1:-10}"
[[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "usage: $0 [minutes]" >&2; exit 2; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="$repo/build/soak"
mkdir -p "$out"

scripts_dir="$repo/scripts"
"$scripts_dir/install-deps.sh"
if ! command -v gnuplot >/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends gnuplot-nox
fi

cmake -S "$repo" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
ninja -C "$out/build" -j2 quelvane >/dev/null

# Whatever happens, nothing of the soak outlives this script.
soak_pid=""
cleanup() {
  if [[ -n "$soak_pid" ]] && kill -0 "$soak_pid" 2>/dev/null; then
    kill -- "-$soak_pid" 2>/dev/null || kill "$soak_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

echo "soak: ${minutes} min through $out/build/quelvane (loopback only)"
# A process group of its own, so that the trap can end the tool and the
# quelvane it started together; a hard limit on top of the tool's own.
limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 120 }')
set +e
setsid timeout --kill-after=10 "$limit" python3 "$scripts_dir/soak.py" "$out/build/quelvane" "$minutes" "$out" &
soak_pid=$!
wait "$soak_pid"
status=$?
set -e
soak_pid=""

if [[ -s "$out/samples.csv" ]]; then
  gnuplot <<GNUPLOT
set terminal pngcairo size 1200,600 noenhanced
set output "$out/soak.png"
set datafile separator ","
set title "quelvane soak: RSS and open descriptors"
set xlabel "seconds"
set ylabel "RSS (MiB)"
set y2label "descriptors"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key outside bottom center horizontal
set grid
plot "$out/samples.csv" using 1:(\$2/1024) skip 1 with lines lw 2 title "RSS (MiB)" axes x1y1, \
     "" using 1:3 skip 1 with lines lw 2 title "descriptors" axes x1y2, \
     "" using 1:4 skip 1 with lines title "sockets" axes x1y2, \
     "" using 1:5 skip 1 with lines title "pipe ends" axes x1y2
GNUPLOT
  echo "  plot:        $out/soak.png"
fi
exit "$status"
