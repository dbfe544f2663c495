"""The systemd units, booted for real.

A Debian tree with systemd in it (debootstrap from the repository apt uses,
cached between runs, with the packages the package depends on) gets the
project's .deb installed and the unit enabled, and boots in systemd-nspawn
(`--register=no --keep-unit`: no machine manager and no systemd on the host).
The container shares the host's network, so quelvane inside listens on a
loopback port and its backends are loopback listeners of this test; it may
change the network (CAP_NET_ADMIN), so the service's nftables table is made
in the host's own and this test sees it there.

What this machine cannot show: the open-file limit. The unit asks for
LimitNOFILE=1048576, but every process here is capped at a hard limit of
20,000 that root cannot raise, and so is the container; the test checks that
quelvane gets the lower of the two.
"""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, CPACK, connect, free_port, handshake_for, record_figures, recv_exact,
                      status_request)
from debian_base import host_codename, tarball
from footprint import WORK_DIR, own_cgroup, sh

UNIT_NOFILE = 1048576
figures = {}


def package_depends(deb):
    """The package names of the .deb's Depends line (first alternatives)."""
    depends = sh("dpkg-deb", "-f", deb, "Depends").stdout
    return [alt.split("|")[0].split("(")[0].strip() for alt in depends.split(",") if alt.strip()]


class Machine:
    """A booted systemd-nspawn container and commands run inside it."""

    def __init__(self, tree, nspawn, leader):
        self.tree, self.nspawn, self.leader = tree, nspawn, leader

    def run(self, *cmd, check=True, timeout=60):
        return sh("nsenter", "-t", self.leader, "-a", *cmd, check=check, timeout=timeout)

    def host_pid(self, pid):
        """The host's pid of the container's process `pid`."""
        ns = Path(f"/proc/{self.leader}/ns/pid").readlink()
        for proc in Path("/proc").iterdir():
            try:
                if proc.name.isdigit() and (proc / "ns/pid").readlink() == ns:
                    nspid = next(l for l in (proc / "status").read_text().splitlines() if l.startswith("NSpid:"))
                    if nspid.split()[-1] == str(pid):
                        return int(proc.name)
            except OSError:  # gone meanwhile, or not ours to look at
                continue
        raise AssertionError(f"no process {pid} in the container")

    def show(self, *props, unit="quelvane.service"):
        out = self.run("systemctl", "show", unit, *[f"-p{p}" for p in props]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def generation(self):
        """The unit of the generation that takes new connections."""
        return f"quelvane@{self.run('cat', '/run/quelvane/current').stdout.strip()}.service"

    def state(self, unit):
        return self.show("ActiveState", unit=unit)["ActiveState"]

    def journal_cursor(self):
        out = self.run("journalctl", "-q", "-n", "0", "--show-cursor").stdout
        return re.search(r"-- cursor: (\S+)", out).group(1)

    def journal(self, after=None, unit="quelvane.service"):
        """A unit's messages (without the journal's own prefix); quelvane's
        own are those of quelvane@*.service."""
        args = ["journalctl", "-q", "-u", unit, "-o", "cat", "--no-pager"]
        if after:
            args.append(f"--after-cursor={after}")
        return self.run(*args).stdout.splitlines()

    def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
            time.sleep(0.1)


@pytest.fixture(scope="module")
def machine(footprint, tmp_path_factory):
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        assert shutil.which(tool), f"{tool} missing (scripts/install-deps.sh --test)"
    out = tmp_path_factory.mktemp("package")
    r = sh(CPACK, "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", out, check=False, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = out.glob("*.deb")

    path, seconds = tarball(host_codename(), include=["systemd", "systemd-sysv", "dbus", *package_depends(deb)])
    figures["systemd tree (debootstrap, cached between runs) s"] = round(seconds, 1)
    tree = WORK_DIR / f"{footprint.owner}.machine"
    footprint.add_dir(tree)
    footprint.add_nft_table("inet", "quelvane")
    tree.mkdir(parents=True)
    sh("tar", "--numeric-owner", "-xzf", path, "-C", tree, timeout=300)
    shutil.copy(deb, tree / "tmp" / deb.name)
    sh("chroot", tree, "dpkg", "-i", f"/tmp/{deb.name}")
    sh("chroot", tree, "systemctl", "enable", "quelvane.service")

    port, backend_port = free_port(), free_port()
    config = {"listen": f"127.0.0.1:{port}",
              "routes": [{"serverAddress": "boot.example.com", "backend": f"127.0.0.1:{backend_port}"}]}
    conf = tree / "etc/quelvane/config.json"
    conf.parent.mkdir(mode=0o755, exist_ok=True)
    conf.write_text(json.dumps(config))
    conf.chmod(0o644)

    # systemd-nspawn --keep-unit puts itself and the container into two
    # control groups below its own.
    for group in ("supervisor", "payload"):
        footprint.add_cgroup_if_absent(f"{own_cgroup().rstrip('/')}/{group}")
    log = open(tmp_path_factory.mktemp("nspawn") / "console.log", "w")
    started = time.monotonic()
    proc = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--quiet", "--console=read-only",
                             "--capability=CAP_NET_ADMIN", "-D", str(tree), "--boot"], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    footprint.add_process(proc.pid)
    try:
        children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
        deadline = time.monotonic() + 30
        while not children.read_text().split():
            assert proc.poll() is None, f"systemd-nspawn exited: {Path(log.name).read_text()[-3000:]}"
            assert time.monotonic() < deadline, "systemd-nspawn started no container"
            time.sleep(0.05)
        m = Machine(tree, proc, int(children.read_text().split()[0]))

        def booted():
            state = m.run("systemctl", "is-system-running", check=False).stdout.strip()
            return state if state in ("running", "degraded") else None

        state = m.wait_for("boot", booted, timeout=120)
        figures["boot to system running s"] = round(time.monotonic() - started, 2)
        failed = m.run("systemctl", "--failed", "--no-legend", "--plain", check=False).stdout
        assert state == "running", f"the container booted {state}: {failed}"
        m.port, m.backend_port, m.config = port, backend_port, config
        yield m
    finally:
        proc.terminate()  # an orderly shutdown of the container
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        log.close()


def echo_backend(port, count):
    """A loopback listener that answers `count` clients with "echo:" and
    the bytes of their handshake and request; returns (thread, received)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    listener.settimeout(20)
    received = []

    def serve():
        with listener:
            for _ in range(count):
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(10)
                    data = recv_exact(conn, len(handshake_for("boot.example.com", 1) + status_request()))
                    received.append(data)
                    conn.sendall(b"echo:" + data)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return t, received


def route_one(m):
    """One client through quelvane in the container to this test's backend."""
    sent = handshake_for("boot.example.com", 1) + status_request()
    server, received = echo_backend(m.backend_port, 1)
    with connect(m.port) as c:
        c.sendall(sent)
        assert recv_exact(c, 5 + len(sent)) == b"echo:" + sent
    server.join(10)
    assert received == [sent]


def process_status(m, pid):
    fields = {}
    for line in m.run("cat", f"/proc/{pid}/status").stdout.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


# The enabled unit starts at boot a first generation, which runs quelvane in
# its sandbox: a dynamic user (neither root nor any user of the tree), no
# capabilities at all, no new privileges, a seccomp filter, a read-only root;
# its open-file limit is the unit's, lowered to the machine's cap where that is
# lower.
def test_unit_runs_sandboxed(machine):
    m = machine
    m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
    unit = m.generation()
    p = m.wait_for("generation active", lambda: (s := m.show("ActiveState", "MainPID", "UID", "User", "DynamicUser",
                                                             unit=unit))["ActiveState"] == "active" and s, timeout=30)
    pid = p["MainPID"]
    status = process_status(m, pid)
    uid = int(p["UID"])
    assert p["DynamicUser"] == "yes" and 61184 <= uid <= 65519, p  # systemd's range for dynamic users
    assert status["Uid"] == [str(uid)] * 4, status["Uid"]
    assert str(uid) not in {l.split(":")[2] for l in (m.tree / "etc/passwd").read_text().splitlines()}
    for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[cap][0], 16) == 0, (cap, status[cap])
    assert status["NoNewPrivs"] == ["1"]
    assert status["Seccomp"] == ["2"] and int(status["Seccomp_filters"][0]) >= 1, status["Seccomp"]
    root = [l.split() for l in m.run("cat", f"/proc/{pid}/mountinfo").stdout.splitlines() if l.split()[4] == "/"]
    assert "ro" in root[-1][5].split(","), root

    def nofile(proc):
        line = next(l for l in m.run("cat", f"/proc/{proc}/limits").stdout.splitlines()
                    if l.startswith("Max open files"))
        return [int(x) for x in line.split()[3:5]]

    cap = nofile(1)[1]  # the container's own hard limit
    assert nofile(pid) == [min(UNIT_NOFILE, cap)] * 2
    figures["LimitNOFILE asked / applied"] = f"{UNIT_NOFILE} / {nofile(pid)[1]}"


# A client's handshake is routed to the configured backend and relayed both
# ways, and the routing line reaches the journal.
def test_routes_and_relays(machine):
    m = machine
    route_one(m)
    backend = m.config["routes"][0]["backend"]
    m.wait_for("routing line in the journal",
               lambda: any(re.search(rf'\] routing "boot\.example\.com" -> {re.escape(backend)}$', l)
                           for l in m.journal(unit="quelvane@*.service")), timeout=10)


# A quelvane killed from outside (SIGKILL) is started again (after
# RestartSec) on the same private port, and serves again.
def test_killed_process_is_restarted(machine):
    m = machine
    unit = m.generation()
    before = m.show("MainPID", "NRestarts", unit=unit)
    os.kill(m.host_pid(before["MainPID"]), signal.SIGKILL)
    killed = time.monotonic()
    after = m.wait_for("restart", lambda: (s := m.show("MainPID", "NRestarts", "ActiveState", unit=unit))
                       ["ActiveState"] == "active" and s["MainPID"] not in ("0", before["MainPID"]) and s, timeout=20)
    figures["restart after SIGKILL s"] = round(time.monotonic() - killed, 2)
    assert int(after["NRestarts"]) == int(before["NRestarts"]) + 1
    route_one(m)


class TaggedEcho:
    """A loopback backend that greets each connection with its tag, then
    echoes every byte back, for as many connections at once as come."""

    def __init__(self, port, tag):
        self.tag = tag
        self.listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self.listener.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            try:
                conn.sendall(self.tag)
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass  # reset: stop drops its players

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()


class Player:
    """A client through the public port: its handshake, the backend's tag,
    then bytes that must come back exactly as sent."""

    def __init__(self, m, address="play.example.com"):
        self.sock = connect(m.port)
        hello = handshake_for(address, 2)
        self.sock.sendall(hello)
        self.tag = recv_exact(self.sock, 1)
        assert recv_exact(self.sock, len(hello)) == hello
        self.exchanged = 0

    def exchange(self):
        data = random.randbytes(random.randint(1, 4096))
        self.sock.sendall(data)
        assert recv_exact(self.sock, len(data)) == data, "bytes came back changed"
        self.exchanged += len(data)

    def close(self):
        self.sock.close()


def write_config(m, text):
    conf = m.tree / "etc/quelvane/config.json"
    conf.write_text(text)
    conf.chmod(0o644)


def routes_to(m, port):
    return json.dumps({"listen": f"127.0.0.1:{m.port}",
                       "routes": [{"serverAddress": "play.example.com", "backend": f"127.0.0.1:{port}"}]})


def our_table():
    """The service's nftables table as the host lists it, or None."""
    r = sh("nft", "list", "table", "inet", "quelvane", check=False)
    return r.stdout if r.returncode == 0 else None


# systemctl reload applies a changed file without dropping anyone. A player
# of the first generation keeps exchanging bytes, byte-exact, for 30 s after
# the reload, through a broken file whose reload fails with quelvane's own
# error line and changes nothing, and through a second reload while the
# first generation still drains. New players reach the backend of the newest
# file. Each replaced generation is gone within 5 s of its last player
# leaving; stop then drops the rest and leaves no rule behind.
def test_reload_keeps_the_players(machine):
    m = machine
    ports = [free_port() for _ in range(3)]
    backends = [TaggedEcho(p, tag) for p, tag in zip(ports, (b"A", b"B", b"C"))]
    try:
        write_config(m, routes_to(m, ports[0]))
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        assert old.tag == b"A"
        old.exchange()

        write_config(m, routes_to(m, ports[1]))
        started = time.monotonic()
        m.run("systemctl", "reload", "quelvane.service")
        figures["reload s"] = round(time.monotonic() - started, 2)
        second = m.generation()
        assert second != first
        assert "table inet quelvane" in our_table()
        middle = Player(m)
        assert middle.tag == b"B"

        def keep_playing(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                old.exchange()
                middle.exchange()
                time.sleep(0.2)

        keep_playing(5)
        # A file that does not load: the reload fails with the error line,
        # and the generation that takes new players stays.
        cursor = m.journal_cursor()
        write_config(m, '{"listen": "127.0.0.1:1", "routes": [')
        r = m.run("systemctl", "reload", "quelvane.service", check=False)
        assert r.returncode != 0, r.stdout + r.stderr
        log = m.journal(after=cursor)
        assert any(re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d parse config: ", l) for l in log), log
        assert m.generation() == second and m.state("quelvane.service") == "active"
        passing = Player(m)
        assert passing.tag == b"B"
        passing.close()
        keep_playing(5)

        # A second reload while the first generation still drains.
        write_config(m, routes_to(m, ports[2]))
        m.run("systemctl", "reload", "quelvane.service")
        third = m.generation()
        newest = Player(m)
        assert newest.tag == b"C"
        assert [m.state(u) for u in (first, second)] == ["active", "active"]
        keep_playing(30 - (time.monotonic() - started))
        figures["bytes exchanged by the first generation's player after the reload"] = old.exchanged

        for player, unit in ((old, first), (middle, second)):
            player.close()
            left = time.monotonic()
            m.wait_for(f"{unit} gone", lambda: m.state(unit) == "inactive", timeout=5)
            figures[f"last player gone to its generation stopped s ({unit})"] = round(time.monotonic() - left, 2)
        newest.exchange()
        assert m.state(third) == "active"

        m.run("systemctl", "stop", "quelvane.service")
        assert our_table() is None
        assert m.run("systemctl", "list-units", "--no-legend", "--plain", "quelvane@*", "quelvane-drain@*").stdout == ""
        with pytest.raises(OSError):
            newest.exchange()  # stop keeps its meaning: the players are dropped
    finally:
        for b in backends:
            b.close()
    write_config(m, json.dumps(m.config))
    m.run("systemctl", "start", "quelvane.service")


# A wildcard listen address takes the public port on every local address,
# IPv4 and IPv6, through the same rule.
def test_wildcard_address_takes_both_families(machine):
    m = machine
    backend = TaggedEcho(free_port(), b"W")
    try:
        write_config(m, json.dumps({"listen": f":{m.port}", "default": f"127.0.0.1:{backend.listener.getsockname()[1]}"}))
        m.run("systemctl", "restart", "quelvane.service")
        assert "fib daddr type local" in our_table()
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family) as c:
                c.settimeout(10)
                c.connect((host, m.port))
                hello = handshake_for("any.example", 1)
                c.sendall(hello)
                assert recv_exact(c, 1 + len(hello)) == b"W" + hello, host
    finally:
        backend.close()
        write_config(m, json.dumps(m.config))
        m.run("systemctl", "restart", "quelvane.service")


# Without its configuration quelvane exits with status 1 at once; the unit
# restarts it until its start limit: five runs, each logging why, then
# systemd refuses the next start ("repeated too quickly") and the unit stays
# failed.
def test_missing_configuration_stops_at_the_start_limit(machine):
    m = machine
    m.run("systemctl", "stop", "quelvane.service")
    (m.tree / "etc/quelvane/config.json").unlink()
    m.run("systemctl", "reset-failed", "quelvane.service", check=False)  # forgets earlier starts
    cursor = m.journal_cursor()
    started = time.monotonic()
    m.run("systemctl", "start", "--no-block", "quelvane.service")
    limit = "quelvane.service: Start request repeated too quickly."
    m.wait_for("start limit", lambda: limit in m.journal(after=cursor), timeout=60)
    figures["missing configuration to start limit s"] = round(time.monotonic() - started, 1)
    time.sleep(3)  # longer than RestartSec: no further start
    s = m.show("ActiveState", "ExecMainStatus")
    assert s == {"ActiveState": "failed", "ExecMainStatus": "1"}, s
    log = m.journal(after=cursor)
    errors = [l for l in log if re.search(r"read config /etc/quelvane/config\.json: No such file", l)]
    assert len(errors) == 5, log
    assert log.index(limit) > max(log.index(e) for e in errors), log
    assert log.count(limit) == 1 and log[-1].startswith("Failed to start quelvane.service"), log


# Removing the package stops the service and removes its rule.
def test_package_removal_leaves_no_rule(machine):
    m = machine
    write_config(m, json.dumps(m.config))
    m.run("systemctl", "reset-failed", "quelvane.service", check=False)
    m.run("systemctl", "start", "quelvane.service")
    assert our_table() is not None
    m.run("dpkg", "--remove", "quelvane", timeout=120)
    assert our_table() is None
    assert m.run("systemctl", "list-units", "--no-legend", "--plain", "quelvane*").stdout == ""


def teardown_module():
    if figures:
        record_figures("boot", figures)
