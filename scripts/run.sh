#!/usr/bin/env bash
# Installs what the build needs, builds a Release binary and runs it on a
# configuration file (the example one unless another is given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVANE_TESTS=OFF -DQUELVANE_BENCH=OFF >/dev/null
cmake --build build/release --target quelvane
exec build/release/quelvane "${1:-examples/config.json}"
