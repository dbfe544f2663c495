"""The systemd units. systemd does not run here, so the units are checked with
systemd-analyze on copies installed by `cmake --install --prefix` into a
temporary tree (whose Exec lines name the programs installed beside them),
and the program itself is traced to show that it stays within the system
calls and address families that the unit running it allows. (The units at
work, booted: test_boot.py.)"""

import json
import os
import re
import shutil
import signal
import socket
import threading

import pytest

from conftest import BUILD_DIR, CMAKE, SOURCE_DIR, connect, expected_summary, free_port, handshake, run, start

UNITS = ("quelvane.service", "quelvane@.service", "quelvane-drain@.service")


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The prefix of a fresh `cmake --install` of this build."""
    prefix = tmp_path_factory.mktemp("install") / "usr"
    r = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
    assert r.returncode == 0, r.stdout + r.stderr
    return prefix


def unit_of(prefix, name="quelvane@.service"):
    """An installed unit; by default the one that runs quelvane."""
    return prefix / "lib" / "systemd" / "system" / name


def verify(unit, prefix):
    """systemd-analyze verify; MANPATH lets it find the installed manual page
    that Documentation= names. Returns (status, everything it printed)."""
    env = {**os.environ, "MANPATH": str(prefix / "share" / "man")}
    r = run(["systemd-analyze", "verify", unit], env=env)
    return r.returncode, (r.stdout + r.stderr).strip()


def directives(unit_text, name):
    return [l.split("=", 1)[1] for l in unit_text.splitlines() if l.startswith(name + "=")]


# The installed units verify without a single message, and their Exec lines
# name the programs of the same installation: quelvane on the configuration
# written for its generation, the service's helper for the rest. A unit with
# a misspelt key or a bad value does draw messages, so the check can fail.
def test_unit_verifies(installed, tmp_path):
    for name in UNITS:
        status, output = verify(unit_of(installed, name), installed)
        assert status == 0 and output == "", (name, output)
    unit = unit_of(installed)
    assert directives(unit.read_text(), "ExecStart") == [f"{installed}/bin/quelvane /run/quelvane/%i.json"]
    helper = f"{installed}/lib/quelvane/generations"
    front = unit_of(installed, "quelvane.service").read_text()
    assert [directives(front, d) for d in ("ExecStart", "ExecReload", "ExecStopPost")] == [
        [f"{helper} start"], [f"{helper} reload"], [f"{helper} stop"]]
    assert directives(unit_of(installed, "quelvane-drain@.service").read_text(), "ExecStart") == [f"{helper} retire %i"]
    assert os.access(helper, os.X_OK) and os.access(f"{installed}/lib/quelvane/quelvane-generation", os.X_OK)

    broken = tmp_path / "quelvane@.service"
    text = unit.read_text().replace("PrivateTmp=yes", "PrivateTempDir=yes").replace(
        "Restart=on-failure", "Restart=sometimes")
    broken.write_text(text)
    status, output = verify(broken, installed)
    assert "PrivateTempDir" in output and "sometimes" in output, output


# What the unit that runs quelvane must have: a restart on failure, a dynamic user, a high
# open-file limit, only the Internet address families, and an overall
# exposure that systemd rates at most 2.0 of 10 (an unsandboxed copy of the
# same unit fails that threshold).
def test_unit_restrictions(installed, tmp_path):
    unit = unit_of(installed)
    text = unit.read_text()
    assert directives(text, "Restart") == ["on-failure"]
    assert directives(text, "DynamicUser") == ["yes"]
    assert int(directives(text, "LimitNOFILE")[-1]) >= 65536
    assert directives(text, "RestrictAddressFamilies") == ["AF_INET AF_INET6"]
    for d in ("NoNewPrivileges", "PrivateTmp"):
        assert directives(text, d) == ["yes"], d
    assert directives(text, "ProtectSystem") == ["strict"]

    r = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", unit])
    assert r.returncode == 0, r.stdout + r.stderr

    bare = tmp_path / "quelvane@.service"
    bare.write_text(f"[Service]\nExecStart={installed}/bin/quelvane /run/quelvane/%i.json\n")
    r = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", bare])
    assert r.returncode != 0, "an unsandboxed unit passed the exposure threshold"


def syscall_groups():
    """Every @group of systemd-analyze syscall-filter with its members (nested
    groups still named by @)."""
    r = run(["systemd-analyze", "syscall-filter"])
    assert r.returncode == 0, r.stderr
    groups, current = {}, None
    for line in r.stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
    return groups


def expand(name, groups):
    if not name.startswith("@"):
        return {name}
    out = set()
    for member in groups[name]:
        out |= expand(member, groups)
    return out


def allowed_syscalls(unit_text):
    """The allow list that the unit's SystemCallFilter= lines give: the first
    line without ~ sets it, each line with ~ takes calls out of it."""
    groups = syscall_groups()
    allowed = None
    for value in directives(unit_text, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand(item, groups)
        if deny:
            assert allowed is not None, "a deny list alone is not handled here"
            allowed -= names
        else:
            allowed = names if allowed is None else allowed | names
    assert allowed, "the unit has no SystemCallFilter allow list"
    return allowed


def stop_traced(trace):
    """Ends the traced quelvane itself: strace, when terminated, detaches
    and leaves its tracee running. Its pid heads the trace."""
    first = trace.read_text().split(maxsplit=1)[:1] if trace.exists() else []
    if first and first[0].isdigit():
        pid = int(first[0])
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"quelvane" in f.read():
                    os.kill(pid, signal.SIGTERM)
        except (FileNotFoundError, ProcessLookupError):
            pass


# Under strace, start-up, one client routed to a backend named by a host name
# (looked up in /etc/hosts), the relay both ways, a client without a
# handshake and a refused dial use only system calls that the unit's
# SystemCallFilter allows and create sockets only of the families that
# RestrictAddressFamilies allows. (systemd enforces these with seccomp; a call
# outside them would fail with EPERM in production.)
def test_program_stays_within_the_unit_filters(installed, tmp_path):
    assert shutil.which("strace"), "strace is not installed (scripts/install-deps.sh --test)"
    text = unit_of(installed).read_text()
    allowed = allowed_syscalls(text)
    families = set(directives(text, "RestrictAddressFamilies")[-1].split())

    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(4)
    backend.settimeout(10)
    backend_port = backend.getsockname()[1]
    port = free_port()
    config = {
        "listen": f"127.0.0.1:{port}",
        "routes": [
            {"serverAddress": "named.example", "backend": f"localhost:{backend_port}"},
            {"serverAddress": "refused.example", "backend": f"127.0.0.1:{free_port()}"},
        ],
    }
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    trace = tmp_path / "trace.txt"

    hello = handshake("named.example")

    def echo_once():
        conn, _ = backend.accept()
        with conn:
            conn.settimeout(10)
            data = b""
            while len(data) < len(hello):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.sendall(b"echo:" + data)

    server = threading.Thread(target=echo_once, daemon=True)
    server.start()
    q = start(installed / "bin" / "quelvane", path, wrapper=(shutil.which("strace"), "-f", "-qq", "-o", trace))
    try:
        summary = expected_summary(config)
        q.read_lines(len(summary), timeout=10)
        assert q.messages == summary
        with connect(port) as c:
            c.sendall(hello)
            reply = b""
            while not reply.endswith(hello):
                chunk = c.recv(4096)
                if not chunk:
                    break
                reply += chunk
        assert reply == b"echo:" + hello
        with connect(port) as c:
            c.sendall(handshake("refused.example"))
            assert c.recv(16) == b""
        with connect(port):
            pass  # no handshake: dropped, there is no default
        q.read_lines(len(summary) + 4, timeout=10)
        assert any("no default backend, dropping" in m for m in q.messages), q.messages
        assert any("dial 127.0.0.1:" in m for m in q.messages), q.messages
    finally:
        stop_traced(trace)
        q.stop()
        backend.close()
        server.join(5)

    calls, made = set(), set()
    for line in trace.read_text().splitlines():
        m = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)", line)
        if m:
            calls.add(m.group(1))
        made.update(re.findall(r"\bsocket(?:pair)?\((AF_[A-Z0-9]+)", line))
    assert {"accept4", "connect", "setsockopt"} <= calls, sorted(calls)  # the trace saw the work
    assert calls - allowed == set(), f"system calls outside SystemCallFilter: {sorted(calls - allowed)}"
    assert made and made <= families, f"socket families {sorted(made)}, allowed {sorted(families)}"
