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
                      manual_phrases, parse_log, render_manual, run, start)

UNITS = "usr/lib/systemd/system"
EXAMPLE = "usr/share/quelvane/examples/config.json"
MANPAGE = "usr/share/man/man8/quelvane.8.gz"
STEER_PROGRAM = "usr/lib/quelvane/steer.bpf.o"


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


def needed_libraries(exe):
    """{soname: path} of the libraries that an executable names itself
    (ELF NEEDED), where the loader finds them; what those load in turn is
    their own packages' concern."""
    dynamic = run(["readelf", "-d", "--wide", exe])
    assert dynamic.returncode == 0, dynamic.stderr
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)
    ldd = run(["ldd", exe]).stdout
    assert "not found" not in ldd, ldd
    found = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
    assert needed and set(needed) <= found.keys(), (needed, ldd)
    return {soname: found[soname] for soname in needed}


def elf_sections(path):
    """The section names of an ELF object, as readelf lists them."""
    r = run(["readelf", "-S", "--wide", path])
    assert r.returncode == 0, r.stderr
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", r.stdout, re.M)


# The package is named as Debian expects and holds the installed files: the
# drain waiter, the service's helpers, and the steering's socket-lookup
# program beside the helper that loads it from its own folder. Its Depends
# line names the package of every library that each of its programs loads
# itself (libbpf's for the steering helper), and no longer nftables.
def test_package_name_files_and_dependencies(package):
    deb, root = package
    version = re.search(r"project\(quelvane VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert deb.name == f"quelvane_{version}_{arch}.deb"
    assert field(deb, "Package") == "quelvane"
    assert field(deb, "Version") == version

    binary = root / "usr/bin/quelvane"
    assert os.access(binary, os.X_OK)
    units = [f"{UNITS}/{u}" for u in ("quelvane.service", "quelvane-port.service", "quelvane@.service",
                                      "quelvane-drain@.service", "quelvane-fallback@.service")]
    for rel in (*units, EXAMPLE, MANPAGE, "usr/lib/quelvane/generations", STEER_PROGRAM):
        assert (root / rel).is_file(), f"{rel} missing from the package"
    assert (root / EXAMPLE).read_bytes() == (SOURCE_DIR / "examples/config.json").read_bytes()
    exec_lines = [l for u in units for l in (root / u).read_text().splitlines() if l.startswith("Exec")]
    assert exec_lines == ["ExecStartPre=/usr/lib/quelvane/generations hold",
                          "ExecStart=+/usr/lib/quelvane/quelvane-steer load /run/quelvane /run/quelvane-port/public",
                          "ExecStart=/usr/lib/quelvane/generations start",
                          "ExecReload=-+/usr/lib/quelvane/quelvane-steer load /run/quelvane",
                          "ExecReload=/usr/lib/quelvane/generations reload",
                          "ExecStopPost=+/usr/lib/quelvane/quelvane-steer remove /run/quelvane",
                          "ExecStopPost=/usr/lib/quelvane/generations stop",
                          "ExecStart=/usr/lib/quelvane/quelvane-generation --hold /etc/quelvane/config.json "
                          "/run/quelvane-port",
                          "ExecStart=/usr/bin/quelvane -",
                          "ExecStartPost=+/usr/lib/quelvane/quelvane-steer attach /run/quelvane %i $MAINPID",
                          "ExecStopPost=+/usr/lib/quelvane/quelvane-steer detach %i",
                          "ExecStart=/usr/bin/quelvane-drain --min-wait 2 --timeout ${QUELVANE_DRAIN_TIMEOUT} "
                          "--cgroup quelvane@%i.service --public-file -",
                          "ExecStopPost=+/usr/lib/quelvane/generations retired %i",
                          "ExecStart=+/usr/lib/quelvane/generations failed %i"]
    for line in exec_lines:
        program = line.split("=", 1)[1].lstrip("+-").split()[0]
        assert os.access(root / program.lstrip("/"), os.X_OK), f"{line}: not in the package"

    depends = field(deb, "Depends")
    depended = {d.strip().split()[0] for d in re.split(r"[,|]", depends)}
    assert "nftables" not in depended, depends
    # c-ares's runtime package is libc-ares2 on Debian 12, libcares2 on 13.
    for lib in ("libfmt", "libutf8proc", "libc-?ares", "libbpf"):
        assert any(re.fullmatch(rf"{lib}\d+", d) for d in depended), f"{lib} missing from Depends: {depends}"

    drain = root / "usr/bin/quelvane-drain"
    assert os.access(drain, os.X_OK)
    usage = run([drain, "--no-such-option"])
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quelvane-drain"), usage.stderr

    helper = root / "usr/lib/quelvane/quelvane-generation"
    usage = run([helper])
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quelvane-generation"), usage.stderr

    steer = root / "usr/lib/quelvane/quelvane-steer"
    usage = run([steer])
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quelvane-steer"), usage.stderr

    for exe in (binary, drain, helper, steer):
        for soname, path in needed_libraries(exe).items():
            owner = owning_package(path)
            assert owner, f"no package owns {path}"
            assert owner in depended, f"{exe.name}: {soname} comes from {owner}, which Depends does not name: {depends}"
    assert "libbpf.so.1" in needed_libraries(steer)


# The socket-lookup program is packaged as the compiler made it for the BPF
# target: an eBPF object that still has its type information (.BTF), which
# the kernel needs to check its maps when the helper loads it, and its
# program section.
def test_packaged_socket_lookup_program(package):
    _, root = package
    program = root / STEER_PROGRAM
    r = run(["file", "-b", program])
    assert r.returncode == 0 and "eBPF" in r.stdout and "relocatable" in r.stdout, r.stdout + r.stderr
    sections = elf_sections(program)
    assert ".BTF" in sections and ".maps" in sections, sections
    assert "sk_lookup" in sections, sections


# The service's preparation of a generation, as packaged: it prints the
# public address as numbers (a host name looked up), and writes the
# generation's configuration (the same routes, on the same address with a
# port of the kernel's choosing) and that address, both readable by root
# alone. A configuration that does not load fails with quelvane's own line
# and leaves no file.
def test_packaged_generation_helper(package, tmp_path):
    _, root = package
    helper = root / "usr/lib/quelvane/quelvane-generation"
    port = free_port()
    config = {"listen": f"localhost:{port}", "routes": [{"serverAddress": "a.example", "backend": "127.0.0.1:1"}],
              "default": "127.0.0.1:2"}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    r = run([helper, path, run_dir, "7"])
    assert r.returncode == 0, r.stderr
    public = r.stdout.strip()
    assert public in (f"127.0.0.1:{port}", f"[::1]:{port}"), r.stdout
    assert sorted(p.name for p in run_dir.iterdir()) == ["7.json", "7.public"]
    for name in ("7.json", "7.public"):
        assert (run_dir / name).stat().st_mode & 0o777 == 0o600, name
    assert (run_dir / "7.public").read_text() == public + "\n"
    written = load_json(run_dir / "7.json")
    assert written["listen"] == public.rsplit(":", 1)[0] + ":0", written
    assert written["routes"] == config["routes"] and written["default"] == config["default"], written

    path.write_text('{"listen": 5}')
    r = run([helper, path, run_dir, "8"])
    assert r.returncode == 1, r.stderr
    assert parse_log(r.stderr)[-1].startswith("parse config: line 1, column "), r.stderr
    assert not (run_dir / "8.json").exists() and not (run_dir / "8.public").exists()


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


# The package's quelvane-check, on the example and on files that quelvane
# would take with a key ignored, or not take at all: the summary and the
# ignored keys on standard output, quelvane's own fatal line on standard
# error, and an exit status for each (0 nothing ignored, 1 a key ignored,
# 2 the file does not load).
def test_installed_check_tells_what_quelvane_would_do(package, tmp_path):
    _, root = package
    check = root / "usr/bin/quelvane-check"
    example = root / EXAMPLE
    r = run([check, example])
    assert (r.returncode, r.stdout.splitlines(), r.stderr) == (0, expected_summary(load_json(example)), "")

    # A port that this test holds, where quelvane's own start ends.
    holder = socket.create_server(("127.0.0.1", 0))
    listen = f"127.0.0.1:{holder.getsockname()[1]}"
    summary = [f"quelvane starting on {listen}", "routes:", "  a -> b:1"]
    typo = tmp_path / "typo.json"
    typo.write_text(f'{{\n  "listen": "{listen}",\n  "rotues": [],\n  "routes": [{{"serverAddress": "a", '
                    '"backend": "b:1", "weight": 2}]\n}\n')
    findings = ['unknown key "rotues" at line 3, column 3: did you mean "routes"?',
                'unknown key "weight" at line 4, column 55']
    r = run([check, typo])
    assert (r.returncode, r.stdout.splitlines(), r.stderr) == (
        1, [*summary, *findings], "")
    r = run([check, "-q", typo])
    assert (r.returncode, r.stdout.splitlines(), r.stderr) == (1, findings, "")
    # quelvane itself takes the file as it always has: the same summary, and
    # no word about the keys.
    proc = start(root / "usr/bin/quelvane", typo)
    try:
        assert proc.wait_exit(10) == 1
        assert proc.messages == [*summary, f"listen: listen tcp {listen}: bind: Address already in use"]
    finally:
        proc.stop()
        holder.close()

    broken = tmp_path / "broken.json"
    broken.write_text('{\n  "listen": "127.0.0.1:25565",\n}\n')
    for args, error in (([broken], 'parse config: line 3, column 1: a trailing comma before "}": JSON allows none; '
                                   'remove it'),
                        ([tmp_path / "missing.json"], f"read config {tmp_path}/missing.json: No such file or directory"),
                        (["--no-such-option", typo], "quelvane-check: unknown option --no-such-option")):
        r = run([check, *args])
        assert r.returncode == 2 and r.stdout == "" and r.stderr.splitlines()[0] == error, (args, r)
