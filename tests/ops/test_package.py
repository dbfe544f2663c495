"""The Debian package: CPack builds it from the build tree, dpkg-deb unpacks it
into a temporary root (nothing is installed on this machine), and the binary
from the package runs on the example configuration from the package."""

import json
import os
import re
import socket
import threading

import pytest

from conftest import (BUILD_DIR, CPACK, SOURCE_DIR, connect, expected_summary, free_port, handshake, load_json,
                      manual_phrases, render_manual, run, start)

UNITS = "usr/lib/systemd/system"
EXAMPLE = "usr/share/quelvane/examples/config.json"
MANPAGE = "usr/share/man/man8/quelvane.8.gz"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(path of the .deb, root it was unpacked into)"""
    out = tmp_path_factory.mktemp("package")
    r = run([CPACK, "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", out])
    assert r.returncode == 0, r.stdout + r.stderr
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, f"expected one package in {out}: {debs}"
    root = out / "root"
    r = run(["dpkg-deb", "-x", debs[0], root])
    assert r.returncode == 0, r.stderr
    return debs[0], root


def field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def owning_package(path):
    """The Debian package that owns a library file, trying the paths under
    which a merged-/usr system may have recorded it."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for p in candidates:
        r = run(["dpkg-query", "-S", p])
        if r.returncode == 0:
            return r.stdout.split(":")[0].strip()
    return None


# The package is named as Debian expects, holds the installed files (the
# drain waiter and the service's helpers too), and its Depends line names
# nftables, which the unit's rule needs, and the package of every library the
# binaries load.
def test_package_name_files_and_dependencies(package):
    deb, root = package
    version = re.search(r"project\(quelvane VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert deb.name == f"quelvane_{version}_{arch}.deb"
    assert field(deb, "Package") == "quelvane"
    assert field(deb, "Version") == version

    binary = root / "usr/bin/quelvane"
    assert os.access(binary, os.X_OK)
    units = [f"{UNITS}/{u}" for u in ("quelvane.service", "quelvane@.service", "quelvane-drain@.service")]
    for rel in (*units, EXAMPLE, MANPAGE, "usr/lib/quelvane/generations"):
        assert (root / rel).is_file(), f"{rel} missing from the package"
    assert (root / EXAMPLE).read_bytes() == (SOURCE_DIR / "examples/config.json").read_bytes()
    exec_lines = [l for u in units for l in (root / u).read_text().splitlines() if l.startswith("Exec")]
    assert exec_lines == ["ExecStart=/usr/lib/quelvane/generations start",
                          "ExecReload=/usr/lib/quelvane/generations reload",
                          "ExecStopPost=/usr/lib/quelvane/generations stop",
                          "ExecStart=/usr/bin/quelvane /run/quelvane/%i.json",
                          "ExecStart=/usr/lib/quelvane/generations retire %i"]

    depends = field(deb, "Depends")
    depended = {d.strip().split()[0] for d in re.split(r"[,|]", depends)}
    # c-ares's runtime package is libc-ares2 on Debian 12, libcares2 on 13.
    assert "nftables" in depended, depends
    for lib in ("libfmt", "libutf8proc", "libc-?ares"):
        assert any(re.fullmatch(rf"{lib}\d+", d) for d in depended), f"{lib} missing from Depends: {depends}"

    drain = root / "usr/bin/quelvane-drain"
    assert os.access(drain, os.X_OK)
    usage = run([drain, "--no-such-option"])
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quelvane-drain"), usage.stderr

    helper = root / "usr/lib/quelvane/quelvane-generation"
    usage = run([helper])
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quelvane-generation"), usage.stderr

    for exe in (binary, drain, helper):
        ldd = run(["ldd", exe]).stdout
        assert "not found" not in ldd, ldd
        libs = re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M)
        assert libs, ldd
        for soname, path in libs:
            owner = owning_package(path)
            assert owner, f"no package owns {path}"
            assert owner in depended, f"{soname} comes from {owner}, which Depends does not name: {depends}"


# The package installs on this machine's Debian release: apt finds a package
# for every name in its Depends line, in a version that satisfies it (a
# simulation; nothing is installed).
def test_installs_on_this_release(package):
    deb, _ = package
    r = run(["apt-get", "install", "--simulate", "--no-install-recommends", deb.resolve()])
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"^Inst quelvane |^quelvane is already the newest version", r.stdout, re.M), r.stdout


# The maintainer scripts are in the package and are valid shell.
def test_maintainer_scripts(package, tmp_path):
    deb, _ = package
    r = run(["dpkg-deb", "-e", deb, tmp_path / "control"])
    assert r.returncode == 0, r.stderr
    for name in ("postinst", "prerm", "postrm"):
        script = tmp_path / "control" / name
        assert script.is_file() and os.access(script, os.X_OK), f"{name} missing or not executable"
        r = run(["sh", "-n", script])
        assert r.returncode == 0, r.stderr


# The manual page in the package is a page man can show.
def test_packaged_manual_renders(package):
    _, root = package
    status, text, warnings = render_manual(root / MANPAGE)
    assert status == 0, warnings
    assert "quelvane - TCP front door" in manual_phrases(text)


# The installed binary accepts the installed example as it is: it logs the
# summary that the example describes. The example listens on 127.0.0.1:25565,
# which this test holds (or another process already holds) meanwhile, so the
# run ends in the listen error right after the summary and never serves.
def test_installed_example_is_accepted(package):
    _, root = package
    config = load_json(root / EXAMPLE)
    expected = expected_summary(config)
    host, _, port = config["listen"].rpartition(":")
    holder = socket.socket()
    try:
        try:
            holder.bind((host, int(port)))
            holder.listen(1)
        except OSError:
            pass  # already held by someone else: the outcome is the same
        proc = start(root / "usr/bin/quelvane", root / EXAMPLE)
        try:
            assert proc.wait_exit(10) == 1
            assert proc.messages == expected + [
                f"listen: listen tcp {config['listen']}: bind: Address already in use"]
        finally:
            proc.stop()
    finally:
        holder.close()


# The installed binary serves: on a copy of the example whose listen port and
# backends point at this test's loopback ports, a client naming the first
# route reaches the backend with its handshake intact, and the reply comes
# back.
def test_installed_binary_routes_a_client(package, tmp_path):
    _, root = package
    config = load_json(root / EXAMPLE)
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(1)
    backend.settimeout(10)
    backend_addr = f"127.0.0.1:{backend.getsockname()[1]}"
    config["listen"] = f"127.0.0.1:{free_port()}"
    for r in config["routes"]:
        r["backend"] = backend_addr
    config["default"] = backend_addr
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    address = config["routes"][0]["serverAddress"]
    hello = handshake(address)
    received = bytearray()

    def serve_once():
        conn, _ = backend.accept()
        with conn:
            conn.settimeout(10)
            while len(received) < len(hello):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                received.extend(chunk)
            conn.sendall(b"pong")

    server = threading.Thread(target=serve_once, daemon=True)
    server.start()
    proc = start(root / "usr/bin/quelvane", path)
    try:
        expected = expected_summary(config)
        proc.read_lines(len(expected), timeout=5)
        assert proc.messages == expected
        port = int(config["listen"].rsplit(":", 1)[1])
        with connect(port) as client:
            client.sendall(hello)
            reply = b""
            while len(reply) < 4:
                chunk = client.recv(16)
                if not chunk:
                    break
                reply += chunk
        server.join(10)
        assert reply == b"pong"
        assert bytes(received) == hello
        proc.read_lines(len(expected) + 1, timeout=5)
        assert re.fullmatch(rf'\[127\.0\.0\.1:\d+\] routing "{re.escape(address)}" -> {re.escape(backend_addr)}',
                            proc.messages[len(expected)])
    finally:
        proc.stop()
        backend.close()
