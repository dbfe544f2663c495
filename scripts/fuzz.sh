#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan+UBSan) in build/fuzz
# and runs each for the given number of seconds (default 60) on a copy of its
# seed corpus, so the checked-in corpus never grows by itself. Prints the
# executions per target; fails when any target finds a crash or a broken
# invariant, and keeps the input under build/fuzz/crashes/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]   targets: handshake config quote
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $# -gt 0 ]] && shift
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(handshake config quote)

build=build/fuzz  # the fuzz preset's (CMakePresets.json)
# A tree configured from tests/fuzz alone, as before the preset, is configured anew.
grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt" 2>/dev/null ||
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
if ! out=$({ cmake --preset fuzz && cmake --build --preset fuzz -- -j2; } 2>&1); then
  echo "$out"
  echo "building the fuzz targets failed"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for t in "${targets[@]}"; do
  cp -r "tests/fuzz/corpus/$t" "$work/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$crashes"
  dict=()
  [[ -f "tests/fuzz/$t.dict" ]] && dict=(-dict="tests/fuzz/$t.dict")
  status=0
  "$build/fuzz_$t" "$work/$t" "${dict[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$work/$t.log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  seeds=$(find "tests/fuzz/corpus/$t" -type f | wc -l)
  grown=$(find "$work/$t" -type f | wc -l)
  printf '%-10s %12s executions in %ss, corpus %s -> %s inputs\n' "$t" "${execs:-?}" "$seconds" "$seeds" "$grown"
  if [[ $status -ne 0 ]]; then
    failed+=("$t")
    echo "--- $t failed (exit $status); the end of its log:"
    grep -v '^#\|^INFO:' "$work/$t.log" | tail -40
    echo "--- input kept in $crashes/; once the fault is fixed, add it to tests/fuzz/corpus/$t/ as a regression case"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
