#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: unit
# and end-to-end tests, the real game-client test, the deployments run for
# real (container image, booted unit, replicas behind a load-balancing rule;
# as root), the plain suites again built and run on Debian 13 (in a root made
# with debootstrap, as root), the same suites under AddressSanitizer+UBSan and
# ThreadSanitizer, the arm64 cross build with its unit tests and a relay under
# emulation, and a short fuzzing run. The builds are the presets of
# CMakePresets.json.
#
#   scripts/test.sh [ctest arguments]            everything
#   scripts/test.sh --quick [ctest arguments]    the plain build's suites only,
#                                                without the deployments (label
#                                                "system"), the Debian 13 stage,
#                                                sanitizers or fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
# Each stage's time, printed at the end: what the run spends where.
stage_names=()
stage_seconds=()
stage_started=$SECONDS
stage() {  # stage NAME: the stage that has just ended
  stage_names+=("$1")
  stage_seconds+=($((SECONDS - stage_started)))
  stage_started=$SECONDS
}
print_stages() {
  local i
  echo "--- stage times (s):"
  for i in "${!stage_names[@]}"; do
    printf '%6d  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
  done
  printf '%6d  %s\n' "$SECONDS" "in all"
}
if [[ "${1:-}" == "--quick" ]]; then
  quick=1
  shift
fi
scripts/install-deps.sh --test
# The real game-client test runs on npm packages pinned by its lockfile.
if [[ -f tests/client/package-lock.json ]]; then
  (cd tests/client && npm ci --no-audit --no-fund --loglevel=error)
fi
# The manifest check validates against the schemas of an npm package (pinned).
[[ -f tests/ops/package-lock.json ]] && (cd tests/ops && npm ci --no-audit --no-fund --loglevel=error)
stage "install"
cmake --preset test >/dev/null
cmake --build --preset test
stage "build"
if ((quick)); then
  exec ctest --test-dir build/test --output-on-failure -j2 -LE system "$@"
fi
rm -rf build/test/ops-figures
ctest --test-dir build/test --output-on-failure -j2 "$@" || { stage "suites (failed)"; print_stages; exit 1; }
stage "unit, end-to-end and deployment suites"
failed=()
# What the deployment suites measured (image size, build, boot and stop
# times, the spread over replicas).
cat build/test/ops-figures/*.txt 2>/dev/null || true

# The other Debian release: the plain suites built (GCC 14, warnings as
# errors) and run inside a Debian 13 root that scripts/install-deps.sh --test
# equips, cached between runs in /var/cache/quelvane-test/.
/usr/bin/python3 tests/ops/release_stage.py trixie "$@" || failed+=(debian13)
stage "Debian 13"

# The same suites under sanitizers: AddressSanitizer with UndefinedBehavior-
# Sanitizer, then ThreadSanitizer (the packaging checks are left out: they
# test files, not memory or threads). Each report goes to a file, because a
# quelvane process that an end-to-end test started and stopped would not fail
# the test by itself; any report fails the run.
sanitized() {  # sanitized <preset: asan or tsan> [ctest args]
  local preset=$1 dir=build/$1
  shift
  # The presets build with the optimisation of the shipped build, as some
  # faults only show once code is inlined, but with assertions on; -g1 (line
  # tables, inlined frames) gives the same stacks as -g and compiles about a
  # third faster.
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" || return 1
  local reports="$PWD/$dir/sanitizer-reports" status=0
  rm -rf "$reports" && mkdir -p "$reports"
  local common="halt_on_error=1:abort_on_error=1:log_path=$reports/report"
  # Newer kernels randomise more address bits than the sanitizers' memory
  # layout allows ("unexpected memory mapping"); without randomisation they run.
  local launch=()
  if (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) > 28)); then
    launch=(setarch "$(uname -m)" -R)
  fi
  ASAN_OPTIONS="$common:detect_leaks=1" UBSAN_OPTIONS="$common:print_stacktrace=1" \
    TSAN_OPTIONS="$common:second_deadlock_stack=1" \
    "${launch[@]}" ctest --test-dir "$dir" --output-on-failure -j2 -E '^ops_' "$@" || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    echo "--- $preset reports ($reports):"
    cat "$reports"/report.*
    status=1
  fi
  return $status
}
# The asan preset adds -Wno-maybe-uninitialized: GCC 12 with ASan
# instrumentation warns of uninitialised members inside libstdc++'s <regex>
# (a test uses it); the plain build keeps the warning. UndefinedBehavior-
# Sanitizer runs without its check of dynamic types (see CMakeLists.txt).
sanitized asan "$@" || failed+=(asan)
stage "AddressSanitizer"
sanitized tsan "$@" || failed+=(tsan)
stage "ThreadSanitizer"

# The arm64 cross build (preset arm64) in a cached Debian 12 tree with the
# cross compilers and the arm64 libraries, never on this machine's own dpkg;
# its unit tests, and quelvane relaying on loopback, under qemu-user.
PYTHONDONTWRITEBYTECODE=1 QUELVANE_BUILD_DIR="$PWD/build/test" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs tests/ops/test_arm64.py || failed+=(arm64)
cat build/test/ops-figures/arm64.txt 2>/dev/null || true
stage "arm64"

# Each fuzz target for a short, bounded time on a copy of its seed corpus.
scripts/fuzz.sh 20 || failed+=(fuzz)
stage "fuzzing"
print_stages

if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
