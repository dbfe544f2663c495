"""The systemd units. systemd does not run here, so the units are checked with
systemd-analyze on copies installed by `cmake --install --prefix` into a
temporary tree (whose Exec lines name the programs installed beside them),
and the program itself and the drain waiter are traced to show that they
stay within the system calls and address families that the units running
them allow. (The units at work, booted: test_boot.py.)"""

import json
import os
import re
import shutil
import signal
import socket
import threading
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, CMAKE, SOURCE_DIR, connect, expected_summary, free_port, handshake, record_figures,
                      run, start)

UNITS = ("quelvane.service", "quelvane-port.service", "quelvane@.service", "quelvane-drain@.service",
         "quelvane-fallback@.service")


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


def exec_lines(unit_text):
    """(directive, value) of every Exec line, in the unit's order."""
    return [tuple(l.split("=", 1)) for l in unit_text.splitlines() if l.startswith("Exec")]


def program_of(exec_value):
    """The program an Exec value runs, without systemd's prefixes ("+" runs
    it with full privileges, "-" ignores its failure, and the like)."""
    return exec_value.lstrip("+-@:!").split()[0]


# The installed units verify without a single message, and every Exec line,
# the "+" ones that run as root included, names a program of the same
# installation: a line that the installation did not rewrite would name one
# under /usr, which is not there. The lines hand over what the other side
# reads: quelvane reads the credential that systemd makes of the
# configuration in the service's runtime folder, the steering is given that
# folder, and root stops the service's steering before its generations. A
# unit with a misspelt key or a bad value does draw messages, so the check
# can fail.
def test_unit_verifies(installed, tmp_path):
    texts = {}
    for name in UNITS:
        status, output = verify(unit_of(installed, name), installed)
        assert status == 0 and output == "", (name, output)
        texts[name] = unit_of(installed, name).read_text()
    for name, text in texts.items():
        lines = exec_lines(text)
        assert lines, name
        for directive, value in lines:
            program = program_of(value)
            assert program.startswith(f"{installed}/") and os.access(program, os.X_OK), (name, directive, value)

    helper = f"{installed}/lib/quelvane/generations"
    steer = f"{installed}/lib/quelvane/quelvane-steer"
    assert exec_lines(texts["quelvane.service"]) == [
        ("ExecStartPre", f"{helper} hold"),
        ("ExecStart", f"+{steer} load /run/quelvane /run/quelvane-port/public"), ("ExecStart", f"{helper} start"),
        ("ExecReload", f"-+{steer} load /run/quelvane"), ("ExecReload", f"{helper} reload"),
        ("ExecStopPost", f"+{steer} remove /run/quelvane"), ("ExecStopPost", f"{helper} stop")]
    assert exec_lines(texts["quelvane-port.service"]) == [
        ("ExecStart", f"{installed}/lib/quelvane/quelvane-generation --hold /etc/quelvane/config.json "
                      "/run/quelvane-port")]
    assert directives(texts["quelvane-port.service"], "PartOf") == ["quelvane.service"]
    assert "quelvane-port.service" in directives(texts["quelvane.service"], "Requires")[0].split()
    assert directives(texts["quelvane.service"], "RuntimeDirectory") == ["quelvane"]

    generation = texts["quelvane@.service"]
    # The configuration on standard input, not as a credential: each
    # credential is a mount that every later sandboxed start takes apart.
    assert directives(generation, "LoadCredential") == []
    assert directives(generation, "StandardInput") == ["file:/run/quelvane/%i.json"]
    assert exec_lines(generation) == [
        ("ExecStart", f"{installed}/bin/quelvane -"),
        ("ExecStartPost", f"+{steer} attach /run/quelvane %i $MAINPID"),
        ("ExecStopPost", f"+{steer} detach %i")]
    # The waiter's address on standard input, not as a credential: each
    # credential is a mount that every later sandboxed start takes apart.
    waiter = texts["quelvane-drain@.service"]
    assert directives(waiter, "LoadCredential") == []
    assert directives(waiter, "StandardInput") == ["file:/run/quelvane/%i.public"]
    assert exec_lines(waiter) == [
        ("ExecStart", f"{installed}/bin/quelvane-drain --min-wait 2 --timeout ${{QUELVANE_DRAIN_TIMEOUT}} "
                      "--cgroup quelvane@%i.service --public-file -"),
        ("ExecStopPost", f"+{helper} retired %i")]
    assert exec_lines(texts["quelvane-fallback@.service"]) == [("ExecStart", f"+{helper} failed %i")]
    assert directives(generation, "OnFailure") == ["quelvane-fallback@%i.service"]
    assert os.access(f"{installed}/lib/quelvane/quelvane-generation", os.X_OK)
    assert (installed / "lib" / "quelvane" / "steer.bpf.o").is_file(), "the steering's program is not beside it"

    broken = tmp_path / "quelvane@.service"
    text = generation.replace("PrivateTmp=yes", "PrivateTempDir=yes").replace(
        "Restart=on-failure", "Restart=sometimes")
    broken.write_text(text)
    status, output = verify(broken, installed)
    assert "PrivateTempDir" in output and "sometimes" in output, output


# The highest overall exposure (of 10, as systemd-analyze security rates it)
# that each unit may have. quelvane.service runs as root, for systemctl and
# for the root-only configuration copies, but keeps only CAP_NET_BIND_SERVICE
# of root's capabilities: it measures 2.1 with systemd 252 and 257.
EXPOSURE_LIMITS = {"quelvane.service": 2.5, "quelvane-port.service": 2.5, "quelvane@.service": 2.0,
                   "quelvane-drain@.service": 2.0, "quelvane-fallback@.service": 2.5}


def exposure(unit):
    """systemd-analyze security's overall exposure of a unit file."""
    r = run(["systemd-analyze", "security", "--offline=yes", unit], env={**os.environ, "LC_ALL": "C.UTF-8"})
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d)\b", r.stdout)
    assert m, r.stdout + r.stderr
    return float(m.group(1))


def within_limit(unit, limit):
    """Whether systemd-analyze security passes the unit at `limit`."""
    r = run(["systemd-analyze", "security", "--offline=yes", f"--threshold={round(limit * 10)}", unit])
    return r.returncode == 0


# Each unit stays within its exposure limit, and its figure is recorded. The
# limits guard what matters: the same unit without its capability bounding
# set (root's full set for quelvane.service, the unit's user's for the
# others) exceeds its limit.
def test_unit_exposure(installed, tmp_path):
    figures = {}
    for name, limit in EXPOSURE_LIMITS.items():
        unit = unit_of(installed, name)
        figures[f"{name} exposure (of 10)"] = exposure(unit)
        assert within_limit(unit, limit), f"{name}: exposure {exposure(unit)} above {limit}"

        loose = tmp_path / name
        loose.write_text("".join(l for l in unit.read_text().splitlines(keepends=True)
                                 if not l.startswith("CapabilityBoundingSet=")))
        assert not within_limit(loose, limit), f"{name} without a capability bounding set passed its limit"
    record_figures("unit", figures)


# What the units that run unprivileged code must have. The generation: a
# restart on failure, a dynamic user of its own for each generation, a high
# open-file limit, only the Internet address families. The waiter runs as
# the same user as the generation it waits for and sees only that user's
# processes: without a PID it watches every quelvane it can see, which is
# then that generation's alone. The service itself keeps the root-only
# files of its runtime folder from everyone else and has no capability;
# the unit that holds the public port may bind one below 1024, no more.
def test_unit_restrictions(installed):
    text = unit_of(installed).read_text()
    assert directives(text, "Restart") == ["on-failure"]
    assert directives(text, "DynamicUser") == ["yes"]
    assert directives(text, "User") == ["quelvane-%i"]
    assert int(directives(text, "LimitNOFILE")[-1]) >= 65536
    assert directives(text, "RestrictAddressFamilies") == ["AF_INET AF_INET6"]
    for d in ("NoNewPrivileges", "PrivateTmp"):
        assert directives(text, d) == ["yes"], d
    assert directives(text, "ProtectSystem") == ["strict"]

    waiter = unit_of(installed, "quelvane-drain@.service").read_text()
    assert directives(waiter, "User") == directives(text, "User")
    assert directives(waiter, "DynamicUser") == ["yes"]
    assert directives(waiter, "ProtectProc") == ["invisible"]

    front = unit_of(installed, "quelvane.service").read_text()
    assert directives(front, "CapabilityBoundingSet") == [""]
    assert directives(front, "RuntimeDirectoryMode") == ["0700"]
    port = unit_of(installed, "quelvane-port.service").read_text()
    assert directives(port, "CapabilityBoundingSet") == ["CAP_NET_BIND_SERVICE"]
    assert directives(port, "RuntimeDirectoryMode") == ["0700"]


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


def traced(trace):
    """(system calls made, address families of the sockets made) in an
    strace -f log."""
    calls, made = set(), set()
    for line in trace.read_text().splitlines():
        m = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)", line)
        if m:
            calls.add(m.group(1))
        made.update(re.findall(r"\bsocket(?:pair)?\((AF_[A-Z0-9]+)", line))
    return calls, made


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


def unit_filters(installed, *unit):
    """The system calls and address families that an installed unit allows,
    for a run under strace."""
    assert shutil.which("strace"), "strace is not installed (scripts/install-deps.sh --test)"
    text = unit_of(installed, *unit).read_text()
    return allowed_syscalls(text), set(directives(text, "RestrictAddressFamilies")[-1].split())


# Under strace, start-up, one client routed to a backend named by a host name
# (looked up in /etc/hosts), the relay both ways, a client without a
# handshake and a refused dial use only system calls that the unit's
# SystemCallFilter allows and create sockets only of the families that
# RestrictAddressFamilies allows. (systemd enforces these with seccomp; a call
# outside them would fail with EPERM in production.)
def test_program_stays_within_the_unit_filters(installed, tmp_path):
    allowed, families = unit_filters(installed)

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

    calls, made = traced(trace)
    assert {"accept4", "connect", "setsockopt"} <= calls, sorted(calls)  # the trace saw the work
    assert calls - allowed == set(), f"system calls outside SystemCallFilter: {sorted(calls - allowed)}"
    assert made and made <= families, f"socket families {sorted(made)}, allowed {sorted(families)}"


def cgroup2_root():
    """Where the cgroup v2 hierarchy is mounted (unified or hybrid layout)."""
    for line in open("/proc/self/mountinfo"):
        left, _, right = line.partition(" - ")
        if right.split()[0] == "cgroup2":
            return Path(left.split()[4])
    pytest.skip("no cgroup v2 hierarchy here")


# The waiter, under strace and as its unit runs it (the generation's control
# group, the public address's file), watches a quelvane that relays one
# player until its time-out passes, and uses only system calls that its
# unit's SystemCallFilter allows and no socket of a family that its
# RestrictAddressFamilies refuses.
def test_waiter_stays_within_its_unit_filters(installed, tmp_path):
    allowed, families = unit_filters(installed, "quelvane-drain@.service")

    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(1)
    backend.settimeout(10)
    listen = f"127.0.0.1:{free_port()}"
    config = {"listen": listen,
              "routes": [{"serverAddress": "a.example", "backend": f"127.0.0.1:{backend.getsockname()[1]}"}]}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    public = tmp_path / "public"
    public.write_text(listen + "\n")
    trace = tmp_path / "trace.txt"
    group = cgroup2_root() / f"qv-unit-{os.getpid()}" / "quelvane@1.service"
    group.mkdir(parents=True)
    q = start(installed / "bin" / "quelvane", path)
    try:
        (group / "cgroup.procs").write_text(str(q.proc.pid))
        q.read_lines(len(expected_summary(config)), timeout=10)
        with connect(int(listen.rsplit(":", 1)[1])) as client:
            client.sendall(handshake("a.example"))
            peer, _ = backend.accept()
            with peer:
                r = run([shutil.which("strace"), "-f", "-qq", "-o", trace, installed / "bin" / "quelvane-drain",
                         "--min-wait", "0", "--interval", "50", "--timeout", "1", "--cgroup",
                         f"/{group.parent.name}/{group.name}", "--public-file", public], timeout=30)
    finally:
        q.stop()
        backend.close()
        group.rmdir()
        group.parent.rmdir()
    assert r.returncode == 1 and "still there after 1 s" in r.stderr, (r.returncode, r.stderr)

    calls, made = traced(trace)
    # The trace saw the work: the kernel's socket tables read over netlink.
    assert "AF_NETLINK" in made and calls & {"recvmsg", "recvfrom"}, (sorted(calls), made)
    assert calls - allowed == set(), f"system calls outside SystemCallFilter: {sorted(calls - allowed)}"
    assert made <= families, f"socket families {sorted(made)}, allowed {sorted(families)}"
