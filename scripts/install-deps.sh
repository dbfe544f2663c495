#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --test, testing) needs.
# Does nothing when they are all present already.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config libasio-dev libfmt-dev rapidjson-dev libutf8proc-dev libc-ares-dev)
test=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 python3-pytest
      iproute2 util-linux
      scdoc man-db dpkg-dev file systemd yamllint python3-yaml strace mount)

want=("${build[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test[@]}")
  # Node.js may come from another repository whose package already carries
  # npm and conflicts with Debian's; only ask for what is not on the PATH.
  command -v node >/dev/null || want+=(nodejs)
  command -v npm >/dev/null || want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
