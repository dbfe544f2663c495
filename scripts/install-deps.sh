#!/usr/bin/env bash
# Installs the Debian packages that building and packaging need (and, with
# --test, everything the tests need too). Does nothing when they are all
# present already.
#
#   scripts/install-deps.sh          build the program and its Debian package
#   scripts/install-deps.sh --test   and run every test
set -euo pipefail

# clang compiles the systemd host's socket-lookup program for the BPF target
# (also the fuzzing builds' compiler); libbpf-dev is what its helper loads
# that program with.
# scdoc makes the manual page; dpkg-dev (dpkg-shlibdeps) and file find the
# libraries that the package's Depends line names.
build=(g++ cmake ninja-build pkg-config libfmt-dev rapidjson-dev libutf8proc-dev libc-ares-dev
       clang libbpf-dev
       scdoc dpkg-dev file)
test=(libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-dev python3 python3-pytest
      iproute2 util-linux
      man-db systemd yamllint python3-yaml strace mount
      # Real readers of the PROXY protocol header, for its end-to-end tests.
      haproxy nginx-light libnginx-mod-stream
      # The deployments run for real: the image is built by Debian's Docker
      # on a base made with debootstrap, the unit boots in systemd-nspawn,
      # replicas sit behind nftables rules (and the README's firewall is
      # loaded with this release's nft).
      docker.io debootstrap nftables tar gzip)

want=("${build[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test[@]}")
  # Node.js may come from another repository whose package already carries
  # npm and conflicts with Debian's; only ask for what is not on the PATH.
  command -v node >/dev/null || want+=(nodejs)
  command -v npm >/dev/null || want+=(npm)
  # Renders the manifests offline (kubectl kustomize); any kubectl will do.
  command -v kubectl >/dev/null || want+=(kubernetes-client)
  # systemd-nspawn comes with systemd-container, which requires the very
  # version of systemd: pin it to the installed one, so that installing it
  # never upgrades the machine's systemd.
  systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
  want+=("systemd-container${systemd_version:+=$systemd_version}")
fi

missing=()
for p in "${want[@]}"; do  # NAME or NAME=VERSION
  status=$(dpkg-query -W -f='${Status} ${Version}' "${p%%=*}" 2>/dev/null || true)
  [[ "$status" == "install ok installed "* ]] && [[ "$p" != *=* || "${status##* }" == "${p#*=}" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
