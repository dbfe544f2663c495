"""The arm64 build, run under emulation.

A Debian 12 tree (debootstrap from the repository apt uses, cached between
runs) holds Debian's cross compilers, qemu-user and the arm64 builds of the
libraries (multiarch: `dpkg --add-architecture arm64` inside the tree, never
on this machine). In it, run with systemd-nspawn on this source tree (bound
at the same path), `cmake --preset arm64` cross-builds the project into
build/arm64; the unit tests then run under qemu-aarch64 (`ctest --preset
arm64`), and so does quelvane itself, relaying a few MB each way between a
client and a backend of this test on loopback (the container shares this
machine's network).

arm64 differs from x86-64 where portable C++ may not: `char` is unsigned,
unaligned access and memory ordering are stricter, page sizes may differ.
The relay's payloads hold every byte value, and the routed server address
is not ASCII.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import SOURCE_DIR, connect, expected_summary, free_port, handshake_for, login_start, record_figures, start
from debian_base import tarball
from footprint import WORK_DIR, sh

RELEASE = "bookworm"
TRIPLET = "aarch64-linux-gnu"
BUILD = SOURCE_DIR / "build" / "arm64"
QEMU = ("qemu-aarch64-static", "-L", "/")

# Packages of this machine's architecture (debootstrap installs them) and
# the target's libraries (installed once the tree has the arm64 architecture).
# The socket-lookup program is compiled by this machine's clang for the BPF
# target, whatever the host: with the kernel headers of the target's
# multiarch folder and libbpf's, as the steering helper that links libbpf is.
NATIVE = [f"g++-{TRIPLET}", f"gcc-{TRIPLET}", "cmake", "ninja-build", "pkg-config", "rapidjson-dev",
          "qemu-user-static", "clang"]
ARM64 = ["libfmt-dev", "libc-ares-dev", "libutf8proc-dev", "libgtest-dev", "libbpf-dev", "linux-libc-dev"]
# Also: the loopback names that a Debian installation has in /etc/hosts (a
# unit test resolves "localhost"), and qemu for arm64 only (the package
# brings every architecture's).
SETUP = f"""
dpkg --add-architecture arm64
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends {' '.join(p + ':arm64' for p in ARM64)}
apt-get clean
rm -rf /var/lib/apt/lists/*
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > /etc/hosts
find /usr/bin -name 'qemu-*' ! -name qemu-aarch64-static -delete
"""

PAYLOAD = 4 << 20  # bytes each way
figures = {}


class Tree:
    """The unpacked Debian tree and commands run in it on this source tree."""

    def __init__(self, path):
        self.path = path

    def command(self, *cmd, binds=()):
        """systemd-nspawn running `cmd` in the tree, this source tree (and
        each folder of `binds`) mounted at its own path, standard streams
        passed through."""
        mounts = [f"--bind={SOURCE_DIR}", *(f"--bind-ro={b}" for b in binds)]
        return ["systemd-nspawn", "--register=no", "--keep-unit", "--quiet", "--pipe", "-D", str(self.path), *mounts,
                f"--chdir={SOURCE_DIR}", "--", *map(str, cmd)]

    def run(self, *cmd, timeout=600, check=True):
        return sh(*self.command(*cmd), timeout=timeout, check=check)


@pytest.fixture(scope="module")
def tree(footprint):
    for tool in ("systemd-nspawn", "debootstrap", "unshare"):
        assert shutil.which(tool), f"{tool} missing (scripts/install-deps.sh --test)"
    path, seconds = tarball(RELEASE, include=NATIVE, setup=SETUP, slim=True)
    figures["cross tree (debootstrap, cached between runs) s"] = round(seconds, 1)
    root = WORK_DIR / f"{footprint.owner}.arm64"
    footprint.add_dir(root)
    root.mkdir(parents=True)
    started = time.monotonic()
    sh("tar", "--numeric-owner", "-xzf", path, "-C", root, timeout=300)
    figures["unpack s"] = round(time.monotonic() - started, 1)
    # systemd-nspawn --keep-unit puts itself and the container into two
    # control groups below its own.
    from footprint import own_cgroup
    for group in ("supervisor", "payload"):
        footprint.add_cgroup_if_absent(f"{own_cgroup().rstrip('/')}/{group}")
    yield Tree(root)
    record_figures("arm64", figures)


@pytest.fixture(scope="module")
def built(tree):
    started = time.monotonic()
    tree.run("cmake", "--preset", "arm64", timeout=300)
    tree.run("cmake", "--build", "--preset", "arm64", timeout=1800)
    figures["configure and build s"] = round(time.monotonic() - started, 1)
    return tree


def elf_machine(path):
    """(ELF class, machine) of an executable: (2, 183) is 64-bit AArch64."""
    head = path.read_bytes()[:20]
    assert head[:4] == b"\x7fELF", f"{path} is no ELF file"
    return head[4], int.from_bytes(head[18:20], "little")


# The toolchain file is in force: what was built is arm64 code, and so not
# something that merely ran because it was built for this machine, the
# service's helpers included; the socket-lookup program is eBPF, for the
# kernel to check and compile on any machine. The steering helper loads its
# arm64 libbpf under emulation and answers an empty command line.
def test_build_is_arm64(built):
    for binary in (BUILD / "quelvane", BUILD / "quelvane-drain", BUILD / "quelvane-generation",
                   BUILD / "quelvane-steer", BUILD / "tests" / "quelvane_unit_tests"):
        assert elf_machine(binary) == (2, 183), binary
    assert elf_machine(BUILD / "steer.bpf.o") == (2, 247)  # EM_BPF
    r = built.run(*QEMU, BUILD / "quelvane-steer", check=False)
    assert r.returncode == 2 and r.stderr.startswith("usage: quelvane-steer"), (r.returncode, r.stderr)


# Every unit test passes under qemu-aarch64, at the first run.
def test_unit_tests_pass_under_emulation(built):
    started = time.monotonic()
    r = built.run("ctest", "--preset", "arm64", "--timeout", "120", timeout=900,
                  check=False)
    figures["unit tests under qemu s"] = round(time.monotonic() - started, 1)
    out = r.stdout + r.stderr
    # ctest's output less the lines of tests that passed: what failed, and why.
    failures = "\n".join(l for l in out.splitlines() if " Passed " not in l and not l.lstrip().startswith("Start "))
    assert r.returncode == 0, failures[-8000:]
    listed = sh(*built.command(*QEMU, BUILD / "tests" / "quelvane_unit_tests", "--gtest_list_tests")).stdout
    count = sum(1 for line in listed.splitlines() if line.startswith("  "))
    assert count > 0 and f"100% tests passed, 0 tests failed out of {count}" in out, failures[-8000:]
    figures["unit tests passed"] = count


def pump(sock, data, errors):
    try:
        sock.sendall(data)
    except OSError as e:
        errors.append(e)


def drain(sock, into, errors):
    """Reads until end of stream into the bytearray `into`."""
    try:
        while chunk := sock.recv(1 << 16):
            into += chunk
    except OSError as e:
        errors.append(e)


# The arm64 quelvane routes a client whose server address is not ASCII and
# relays 4 MiB of every byte value each way at once, unchanged, then passes
# the client's end of stream to the backend and the backend's back.
def test_relays_both_ways_under_emulation(built, tmp_path):
    address = "caf\u00e9.example.com"
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    backend = f"127.0.0.1:{listener.getsockname()[1]}"
    config = {"listen": f"127.0.0.1:{free_port()}", "routes": [{"serverAddress": address, "backend": backend}]}
    (tmp_path / "config.json").write_text(json.dumps(config))

    up = bytes(range(256)) + os.urandom(PAYLOAD - 256)
    down = bytes(range(255, -1, -1)) + os.urandom(PAYLOAD - 256)
    opening = handshake_for(address, 2) + login_start("arm64")

    proc = start(BUILD / "quelvane", tmp_path / "config.json",
                 wrapper=built.command(*QEMU, binds=[tmp_path]))
    try:
        expected = expected_summary(config)
        proc.read_lines(len(expected), timeout=30)
        assert proc.messages == expected
        started = time.monotonic()
        with connect(int(config["listen"].rsplit(":", 1)[1]), timeout=30) as client, listener:
            client.settimeout(60)
            errors, to_backend, to_client = [], bytearray(), bytearray()
            sender = threading.Thread(target=pump, args=(client, opening + up, errors))
            sender.start()
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(60)
                threads = [sender,
                           threading.Thread(target=pump, args=(peer, down, errors)),
                           threading.Thread(target=drain, args=(peer, to_backend, errors)),
                           threading.Thread(target=drain, args=(client, to_client, errors))]
                for t in threads[1:]:
                    t.start()
                threads[0].join(60)
                threads[1].join(60)
                assert not errors, errors
                client.shutdown(socket.SHUT_WR)
                threads[2].join(60)  # the backend sees the client's end of stream
                peer.shutdown(socket.SHUT_WR)
                threads[3].join(60)  # and the client the backend's
                assert not any(t.is_alive() for t in threads), "the relay stalled"
                assert not errors, errors
        figures["relay 2 x 4 MiB under qemu s"] = round(time.monotonic() - started, 2)
        assert len(to_backend) == len(opening) + PAYLOAD and len(to_client) == PAYLOAD
        assert bytes(to_backend[:len(opening)]) == opening
        assert hashlib.sha256(to_backend[len(opening):]).digest() == hashlib.sha256(up).digest()
        assert hashlib.sha256(to_client).digest() == hashlib.sha256(down).digest()
        proc.read_lines(len(expected) + 1, timeout=10)
        assert len(proc.messages) == len(expected) + 1, proc.messages
        assert proc.messages[-1].endswith(f'routing "{address}" -> {backend}'), proc.messages[-1]
        assert proc.proc.poll() is None, "quelvane exited"
    finally:
        # Ending systemd-nspawn ends the container, and quelvane in it; what
        # it says about that on standard error is no log line of quelvane's.
        proc.proc.terminate()
        try:
            proc.proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.proc.kill()
            proc.proc.wait(10)
        proc.proc.stderr.close()
