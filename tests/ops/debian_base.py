"""Debian root file systems made with debootstrap from the package repository
that apt on this machine already uses, kept as tarballs in a cache between
runs (/var/cache/quelvane-test/, or $QUELVANE_TEST_CACHE).

The container test imports one as the base image; the boot test unpacks one
with systemd in it. The repository is read from apt's own configuration at run
time, so nothing here names a host.
"""

import fcntl
import hashlib
import os
import re
import shutil
import time
from pathlib import Path

from footprint import remove_tree, sh

CACHE_DIR = Path(os.environ.get("QUELVANE_TEST_CACHE") or "/var/cache/quelvane-test")
# A cached tree older than this is made again, so that it does not fall far
# behind the repository's security updates.
MAX_AGE = 7 * 24 * 3600

# What Debian's own slim container images leave out: documentation (but the
# copyright files), manual pages, translations. Also written to dpkg's
# configuration inside, so packages installed later leave them out as well.
SLIM_DPKG_CFG = """\
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
"""


def host_codename():
    text = Path("/etc/os-release").read_text()
    m = re.search(r"^VERSION_CODENAME=(\S+)$", text, re.M)
    assert m, "/etc/os-release names no release"
    return m.group(1).strip('"')


def apt_sources():
    """[(uri, suite)] of the Debian binary-package repositories that apt
    uses for the main component, from apt's own view of its sources."""
    r = sh("apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT) $(TARGET_OF)")
    found = []
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] == "main" and parts[3] == "deb" and tuple(parts[:2]) not in found:
            found.append((parts[0], parts[1]))
    return found


def mirror_and_sources(release):
    """The repository to debootstrap `release` from (the one that serves this
    machine's own release) and the sources.list for the new tree: every
    suite of this machine's release (updates, security) renamed to
    `release`."""
    codename = host_codename()
    sources = apt_sources()
    main = [uri for uri, suite in sources if suite == codename]
    assert main, f"apt uses no repository for {codename} main (apt-get update first?): {sources}"
    lines = []
    for uri, suite in sources:
        if suite == codename or suite.startswith(codename + "-"):
            lines.append(f"deb {uri} {release}{suite[len(codename):]} main")
    return main[0], "\n".join(lines) + "\n"


def pack(tree, path, work, timeout):
    """Packs `tree` into the gzip'd tarball `path`, by way of `work`, so that
    `path` never holds half a tarball."""
    tmp = work / "packed.tar.gz"
    sh("sh", "-c", f"tar --numeric-owner --xattrs -C '{tree}' -c . | gzip -1 > '{tmp}'", timeout=timeout)
    tmp.replace(path)


def tarball(release, include=(), slim=False, setup="", log=print):
    """The path of a gzip'd tarball of a `debootstrap --variant=minbase
    release` tree with the packages `include` added, then the shell script
    `setup` run inside it (chroot, with /proc; for what debootstrap cannot
    do, such as packages of another architecture) and, with slim, without
    documentation, made now or taken from the cache. Returns (path, seconds
    spent making it, 0 when it came from the cache)."""
    include = sorted(set(include))
    key = hashlib.sha256(repr((release, include, slim) + ((setup,) if setup else ())).encode()).hexdigest()[:12]
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    path = CACHE_DIR / f"{release}-minbase-{key}.tar.gz"
    with open(CACHE_DIR / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # two suites may want the same tree at once
        if path.is_file() and time.time() - path.stat().st_mtime < MAX_AGE:
            log(f"debootstrap {release}: cached {path}")
            return path, 0.0
        started = time.monotonic()
        mirror, sources = mirror_and_sources(release)
        work = CACHE_DIR / f".work-{os.getpid()}"
        remove_tree(work)
        try:
            tree = work / "root"
            cmd = ["debootstrap", "--variant=minbase"]
            if include:
                cmd.append("--include=" + ",".join(include))
            r = sh(*cmd, release, tree, mirror, check=False, timeout=900)
            assert r.returncode == 0, f"debootstrap {release} from {mirror} failed:\n{r.stdout[-3000:]}{r.stderr[-3000:]}"
            (tree / "etc/apt/sources.list").write_text(sources)
            if setup:
                # A mount namespace of its own: /proc inside goes away with it.
                r = sh("unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
                       'mount -t proc proc "$1/proc"; exec chroot "$1" sh -ec "$2"', "setup", tree, setup,
                       check=False, timeout=1200)
                assert r.returncode == 0, f"setting up {release}: exit {r.returncode}\n{r.stdout[-3000:]}{r.stderr[-3000:]}"
            for deb in (tree / "var/cache/apt/archives").glob("*.deb"):
                deb.unlink()
            if slim:
                (tree / "etc/dpkg/dpkg.cfg.d/slim").write_text(SLIM_DPKG_CFG)
                for sub in ("usr/share/man", "usr/share/groff", "usr/share/info", "usr/share/locale",
                            "usr/share/lintian", "usr/share/linda"):
                    shutil.rmtree(tree / sub, ignore_errors=True)
                for doc in (tree / "usr/share/doc").glob("*/*"):
                    if doc.name != "copyright":
                        shutil.rmtree(doc) if doc.is_dir() and not doc.is_symlink() else doc.unlink()
            pack(tree, path, work, timeout=600)
        finally:
            remove_tree(work)
        for old in CACHE_DIR.glob(f"{release}-minbase-*.tar.gz"):
            if old != path and time.time() - old.stat().st_mtime >= MAX_AGE:
                old.unlink()
        seconds = time.monotonic() - started
        log(f"debootstrap {release}: made {path} in {seconds:.0f} s")
        return path, seconds
