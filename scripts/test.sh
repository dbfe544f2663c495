#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: unit
# and end-to-end tests, the real game-client test and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
# The real game-client test runs on npm packages pinned by its lockfile.
if [[ -f tests/client/package-lock.json ]]; then
  (cd tests/client && npm ci --no-audit --no-fund --loglevel=error)
fi
# The manifest check validates against the schemas of an npm package (pinned).
[[ -f tests/ops/package-lock.json ]] && (cd tests/ops && npm ci --no-audit --no-fund --loglevel=error)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j2 "$@"
