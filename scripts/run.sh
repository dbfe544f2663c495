#!/usr/bin/env bash
# Installs what the build needs, builds a Release binary and runs it on a
# configuration file: the README's try-it (examples/try-it.json, which
# listens on 127.0.0.1 only) unless another is given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null  # build/release (CMakePresets.json)
cmake --build --preset release --target quelvane
exec build/release/quelvane "${1:-examples/try-it.json}"
