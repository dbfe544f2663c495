#!/usr/bin/python3
"""Builds quelvane and runs its plain suites (`ctest -LE system`) on another
Debian release than this machine's, inside a root file system of it:

    /usr/bin/python3 tests/ops/release_stage.py trixie [ctest arguments]

The root is the minbase tree of debian_base.tarball(release) with the build
and test dependencies installed by the project's own
scripts/install-deps.sh --test, kept as a tarball in the same cache and made
again when that script changes or after a week. Each run unpacks a fresh copy
into a tmpfs, copies the working tree into it (without build trees and Git's
data, with the npm packages of the tests), runs install-deps.sh --test there
again (nothing to do unless the release gained a package), and builds with
the release's own compiler, every warning an error.

The root is entered with chroot in mount and PID namespaces of its own: /proc
new, /sys and /dev from the machine, the machine's network as it is (the
tests use loopback only). The tmpfs and the mounts go with the namespaces,
and every process still running in the root ends with the stage. A failing
run's root is copied to build/<release>/root, to look into.

Must run as root. Exits 0 when the build and every suite passed, 1 otherwise.
"""

import fcntl
import hashlib
import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from debian_base import CACHE_DIR, MAX_AGE, pack, tarball  # noqa: E402
from footprint import remove_tree, sh  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
INSTALL_DEPS = SOURCE_DIR / "scripts" / "install-deps.sh"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Every plain suite runs in the root as on this machine, the ones that run
# quelvane as `nobody` under the kernel's default pipe budget too: they set
# and restore fs.pipe-user-pages-soft, which the root shares with this machine
# (scripts/test.sh runs the stage after this machine's own suites, never beside
# them), and the root has its own `nobody`.

# What a daemon's package would start while it is installed into the root.
POLICY_RC = "#!/bin/sh\n# Nothing starts while the test root is prepared or used.\nexit 101\n"


def enter(root, script, timeout, setup="", after=""):
    """Runs `script` (sh) as root inside `root`; returns its exit status.
    `setup` runs first in the new namespaces, outside the root (the root may
    be a tmpfs that it fills), and `after` last, with the status in $status."""
    mounts = f"""
set -e
root={shlex.quote(str(root))}
{setup}
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
status=0
chroot "$root" /usr/bin/env -i PATH={PATH} HOME=/root LANG=C.UTF-8 TERM=dumb /bin/sh -ec "$1" || status=$?
{after}
exit $status
"""
    cmd = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
           "sh", "-c", mounts, "sh", script]
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        print(f"stage: timed out after {timeout} s", flush=True)
        return 124


def unpack(tar, root):
    remove_tree(root)
    root.mkdir(parents=True)
    sh("tar", "--numeric-owner", "--xattrs", "-xzf", tar, "-C", root, timeout=600)
    # Name resolution for apt and npm, as this machine has it.
    resolv = root / "etc/resolv.conf"
    if resolv.is_symlink() or resolv.exists():
        resolv.unlink()
    resolv.write_text(Path("/etc/resolv.conf").read_text())


def prepared(release):
    """The cached tarball of the release's root with the test dependencies in
    it, made now if need be."""
    base, _ = tarball(release)
    key = hashlib.sha256(base.name.encode() + INSTALL_DEPS.read_bytes()).hexdigest()[:12]
    path = CACHE_DIR / f"{release}-stage-{key}.tar.gz"
    with open(CACHE_DIR / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if path.is_file() and time.time() - path.stat().st_mtime < MAX_AGE \
                and path.stat().st_mtime >= base.stat().st_mtime:
            print(f"stage {release}: cached {path}", flush=True)
            return path
        started = time.monotonic()
        work = CACHE_DIR / f".stage-{os.getpid()}"
        try:
            root = work / "root"
            unpack(base, root)
            policy = root / "usr/sbin/policy-rc.d"
            policy.write_text(POLICY_RC)
            policy.chmod(0o755)
            (root / "tmp/install-deps.sh").write_bytes(INSTALL_DEPS.read_bytes())
            status = enter(root, "bash /tmp/install-deps.sh --test && apt-get clean && rm /tmp/install-deps.sh", 1800)
            assert status == 0, f"scripts/install-deps.sh --test failed in {release} ({status})"
            (root / "etc/resolv.conf").unlink()
            pack(root, path, work, timeout=900)
        finally:
            remove_tree(work)
        for old in CACHE_DIR.glob(f"{release}-stage-*.tar.gz"):
            if old != path:
                old.unlink()
        print(f"stage {release}: made {path} in {time.monotonic() - started:.0f} s", flush=True)
        return path


def npm_packages():
    """The npm packages of the tests (JavaScript only, pinned by their
    lockfiles), installed here when they are missing, as scripts/test.sh
    does: npm in the root need not reach the registry the way this machine's
    npm is set up to, so they are copied in with the working tree."""
    for lock in (SOURCE_DIR / "tests").glob("*/package-lock.json"):
        if not (lock.parent / "node_modules").is_dir():
            sh("npm", "ci", "--no-audit", "--no-fund", "--loglevel=error", cwd=lock.parent, timeout=600)


def fresh_root(tarball):
    """Shell lines that fill the tmpfs at $root with the unpacked `tarball`,
    this machine's name resolution (for apt) and, in /src, the working tree
    as it is, without build trees or Git's data."""
    q = shlex.quote
    return f"""
mount -t tmpfs -o mode=755 tmpfs "$root"
tar --numeric-owner --xattrs -xzf {q(str(tarball))} -C "$root"
rm -f "$root/etc/resolv.conf" && cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir "$root/src"
tar -C {q(str(SOURCE_DIR))} -c --exclude=./.git --exclude='./build*' --exclude=./fuzz/out . \
  | tar -C "$root/src" -x --no-same-owner
"""


def keep_on_failure(kept):
    """Shell lines that copy the root at $root to `kept` when $status is not 0."""
    return f"""
if [ $status -ne 0 ]; then
  mkdir -p {shlex.quote(str(kept))} && cp -ax "$root/." {shlex.quote(str(kept))}
fi
"""


def main(argv):
    assert argv, "usage: release_stage.py RELEASE [ctest arguments]"
    assert os.geteuid() == 0, "the stage makes and enters a root file system: run it as root"
    release, ctest_args = argv[0], argv[1:]
    started = time.monotonic()
    path = prepared(release)
    npm_packages()
    # The root is a tmpfs in the stage's own mount namespace: it goes when
    # the stage ends, at once. A failed run's root is copied to `kept`.
    kept = SOURCE_DIR / "build" / release / "root"
    mountpoint = SOURCE_DIR / "build" / release / "mnt"
    remove_tree(kept)
    mountpoint.mkdir(parents=True, exist_ok=True)
    ctest = ["ctest", "--test-dir", "/build", "--output-on-failure", "-j2", "-LE", "system", *ctest_args]
    script = f"""
cd /src
. /etc/os-release && echo "stage: $PRETTY_NAME, $(g++ --version | head -n1), root ready in $(($(date +%s) - {int(time.time())})) s"
scripts/install-deps.sh --test
cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DQUELVANE_BENCH=OFF >/dev/null
cmake --build /build
{shlex.join(ctest)}
"""
    status = enter(mountpoint, script, 2400, setup=fresh_root(path), after=keep_on_failure(kept))
    print(f"stage {release}: {'passed' if status == 0 else f'failed ({status}); its root is kept in {kept}'} in "
          f"{time.monotonic() - started:.0f} s", flush=True)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
