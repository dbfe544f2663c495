"""The systemd units, booted for real.

A Debian tree with systemd in it (debootstrap from the repository apt uses,
cached between runs, with the packages the package depends on, Debian's
nftables and conntrack) gets the project's .deb installed and the unit
enabled, and boots in systemd-nspawn (`--register=no --keep-unit`: no
machine manager and no systemd on the host).

These tests restart the container's firewall (whose stock configuration
begins with `flush ruleset`) and flush its connection tracking, so nothing
here runs in the machine's own network: the container boots in a network
namespace that the test makes (the service's side), and the players and
the backends live in a second one (the players' side), joined by a veth
pair. The container keeps CAP_NET_ADMIN and gets CAP_BPF, and the bpf()
and pidfd_getfd() system calls that nspawn's own filter leaves out: the
service's steering loads its socket-lookup program and attaches it to the
container's namespace, and takes a generation's listening socket from its
process (with nspawn's default CAP_SYS_PTRACE); it mounts a bpf file system
(CAP_SYS_ADMIN, also a default), as the container boots without one. On a
host the unit's root helpers have all of root's, and need no more than this.

What this machine cannot show: the open-file limit. The unit asks for
LimitNOFILE=1048576, but every process here is capped at a hard limit of
20,000 that root cannot raise, and so is the container; the test checks that
quelvane gets the lower of the two.
"""

import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, CMAKE, CPACK, SOURCE_DIR, handshake_for, readme_firewall, record_figures, recv_exact,
                      status_request)
from debian_base import CACHE_DIR, host_codename, tarball
from footprint import WORK_DIR, own_cgroup, sh
from service_proxy import in_netns
from test_readme import readme_commands, serve_each

UNIT_NOFILE = 1048576
# The two sides of the veth pair, and the public port. Both namespaces are
# this test's own, so fixed numbers collide with nothing.
SERVICE, SERVICE6 = "198.18.3.1", "2001:db8:3::1"
PLAYERS, PLAYERS6 = "198.18.3.2", "2001:db8:3::2"
PORT = 25565
NOBODY = 65534
figures = {}


def package_depends(deb):
    """The package names of the .deb's Depends line (first alternatives)."""
    depends = sh("dpkg-deb", "-f", deb, "Depends").stdout
    return [alt.split("|")[0].split("(")[0].strip() for alt in depends.split(",") if alt.strip()]


def make_network(footprint, tag):
    """The service's and the players' namespaces, joined by a veth pair."""
    service, players = f"qvboot-svc-{tag}", f"qvboot-play-{tag}"
    for ns in (service, players):
        footprint.add_netns(ns)
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "-n", service, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", players)
    for ns, v4, v6 in ((service, SERVICE, SERVICE6), (players, PLAYERS, PLAYERS6)):
        sh("ip", "-n", ns, "addr", "add", f"{v4}/24", "dev", "eth0")
        sh("ip", "-n", ns, "addr", "add", f"{v6}/64", "dev", "eth0", "nodad")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
    return service, players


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
        """The unit of the generation that takes new connections, as the
        service's state names it (or, under the build before this one, or
        handed over to it, its own file)."""
        state = self.day_two_state()
        if state is not None and not state.get("handedOver"):
            return f"quelvane@{state['current']}.service"
        return f"quelvane@{self.run('cat', '/run/quelvane/current').stdout.strip()}.service"

    def day_two_state(self):
        """The service's state file, read; None where there is none."""
        r = self.run("cat", "/run/quelvane/state.json", check=False)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def pins(self):
        """What the steering has pinned in the container's bpf file system."""
        r = self.run("ls", "/sys/fs/bpf/quelvane", check=False)
        return sorted(r.stdout.split()) if r.returncode == 0 else []

    def private_port(self, unit):
        """The port where a generation's process really listens."""
        pid = self.show("MainPID", unit=unit)["MainPID"]
        out = self.run("ss", "-Htlnp").stdout
        ports = {int(m.group(1)) for m in re.finditer(rf":(\d+)\s.*pid={pid},", out)}
        assert len(ports) == 1, out
        return ports.pop()

    def as_nobody(self, *cmd, check=False):
        return self.run("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd, check=check)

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
            if time.monotonic() >= deadline:
                journal = self.run("journalctl", "-q", "-u", "quelvane*", "-o", "short-monotonic", "--no-pager",
                                   check=False).stdout
                raise AssertionError(f"{what}: not within {timeout} s; the service's journal:\n{journal[-4000:]}")
            time.sleep(0.1)


@pytest.fixture(scope="module")
def machine(footprint, tmp_path_factory):
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        assert shutil.which(tool), f"{tool} missing (scripts/install-deps.sh --test)"
    out = tmp_path_factory.mktemp("package")
    r = sh(CPACK, "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", out, check=False, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = out.glob("*.deb")

    # netbase: nft resolves protocol names through /etc/protocols, as on any
    # installed host.
    include = ["systemd", "systemd-sysv", "dbus", "iproute2", "netbase", "nftables", "conntrack", *package_depends(deb)]
    path, seconds = tarball(host_codename(), include=include)
    figures["systemd tree (debootstrap, cached between runs) s"] = round(seconds, 1)
    tree = WORK_DIR / f"{footprint.owner}.machine"
    footprint.add_dir(tree)
    tree.mkdir(parents=True)
    sh("tar", "--numeric-owner", "-xzf", path, "-C", tree, timeout=300)
    shutil.copy(deb, tree / "tmp" / deb.name)
    # The booted container has a /tmp of its own: the upgrade test installs
    # this package again from /root.
    shutil.copy(deb, tree / "root" / deb.name)
    sh("chroot", tree, "dpkg", "-i", f"/tmp/{deb.name}")
    sh("chroot", tree, "systemctl", "enable", "quelvane.service")
    service_ns, players_ns = make_network(footprint, footprint.owner)

    backend_port = 25566
    config = {"listen": f"{SERVICE}:{PORT}",
              "routes": [{"serverAddress": "boot.example.com", "backend": f"{PLAYERS}:{backend_port}"}]}
    conf = tree / "etc/quelvane/config.json"
    conf.parent.mkdir(mode=0o755, exist_ok=True)
    conf.write_text(json.dumps(config))
    conf.chmod(0o600)  # the configuration may hold what its owner keeps from others

    # systemd-nspawn --keep-unit puts itself and the container into two
    # control groups below its own.
    for group in ("supervisor", "payload"):
        footprint.add_cgroup_if_absent(f"{own_cgroup().rstrip('/')}/{group}")
    log = open(tmp_path_factory.mktemp("nspawn") / "console.log", "w")
    started = time.monotonic()
    proc = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--quiet", "--console=read-only",
                             f"--network-namespace-path=/run/netns/{service_ns}",
                             "--capability=CAP_NET_ADMIN,CAP_BPF", "--system-call-filter=bpf pidfd_getfd",
                             "-D", str(tree), "--boot"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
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
        journal = m.run("journalctl", "-q", "-u", "quelvane*", "-o", "cat", "--no-pager", check=False).stdout
        assert state == "running", f"the container booted {state}: {failed}\n{journal[-3000:]}"
        m.service_ns, m.players_ns = service_ns, players_ns
        m.backend_port, m.config, m.deb = backend_port, config, deb.name
        yield m
    finally:
        proc.terminate()  # an orderly shutdown of the container
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        log.close()


def number_of(unit):
    """The generation number of a unit named quelvane@N.service."""
    return unit.removeprefix("quelvane@").removesuffix(".service")


def player_side(m, fn, *args):
    """fn(*args) run where the players are: sockets it makes live there."""
    return in_netns(m.players_ns, fn, *args)


def dial(m, host=SERVICE, port=PORT, timeout=10.0):
    """A player's connection to the service."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    def make():
        c = socket.socket(family)
        c.settimeout(timeout)
        try:
            c.connect((host, port))
        except BaseException:
            c.close()
            raise
        return c

    return player_side(m, make)


def listener(m, port):
    """A backend's listening socket, on the players' side."""
    return player_side(m, lambda: socket.create_server((PLAYERS, port)))


def echo_backend(m, count):
    """A backend that answers `count` clients with "echo:" and the bytes of
    their handshake and request; returns (thread, received)."""
    server = listener(m, m.backend_port)
    server.settimeout(20)
    received = []

    def serve():
        with server:
            for _ in range(count):
                conn, _ = server.accept()
                with conn:
                    conn.settimeout(10)
                    data = recv_exact(conn, len(handshake_for("boot.example.com", 1) + status_request()))
                    received.append(data)
                    conn.sendall(b"echo:" + data)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return t, received


def route_one(m):
    """One player through the public address to the configured backend."""
    sent = handshake_for("boot.example.com", 1) + status_request()
    server, received = echo_backend(m, 1)
    with dial(m) as c:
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
# its sandbox: a dynamic user of its own (neither root nor any user of the
# tree), no capabilities at all, no new privileges, a seccomp filter, a
# read-only root; its open-file limit is the unit's, lowered to the
# machine's cap where that is lower. Its copy of the 0600 configuration is
# no more readable than the file: root's in /run/quelvane, which nobody
# else reads, handed to the process open as its standard input; no
# credential (a mount per unit) is made.
def test_unit_runs_sandboxed(machine):
    m = machine
    m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
    unit = m.generation()
    n = number_of(unit)
    p = m.wait_for("generation active", lambda: (s := m.show("ActiveState", "MainPID", "UID", "User", "DynamicUser",
                                                             unit=unit))["ActiveState"] == "active" and s, timeout=30)
    pid = p["MainPID"]
    status = process_status(m, pid)
    uid = int(p["UID"])
    assert p["DynamicUser"] == "yes" and p["User"] == f"quelvane-{n}" and 61184 <= uid <= 65519, p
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

    copy = m.run("stat", "-c", "%a %U", f"/run/quelvane/{n}.json").stdout.split()
    assert copy == ["600", "root"], copy
    assert m.run("readlink", f"/proc/{pid}/fd/0").stdout.strip() == f"/run/quelvane/{n}.json"
    assert m.run("test", "-e", f"/run/credentials/{unit}", check=False).returncode != 0
    r = m.as_nobody("cat", f"/run/quelvane/{n}.json")
    assert r.returncode != 0 and "Permission denied" in r.stderr, (r.stdout, r.stderr)
    assert m.pins() == ["link", "steer_closed", "steer_public", "steer_socket"], m.run("sh", "-c", "mount | grep bpf; ls -la /sys/fs/bpf /sys/fs/bpf/quelvane", check=False)


# A client's handshake is routed to the configured backend and relayed both
# ways, and the routing line reaches the journal with the player's own
# address: nothing translated it.
def test_routes_and_relays(machine):
    m = machine
    route_one(m)
    backend = m.config["routes"][0]["backend"]
    m.wait_for("routing line in the journal",
               lambda: any(re.search(rf'^\S+ \S+ \[{re.escape(PLAYERS)}:\d+\] routing "boot\.example\.com" -> '
                                     rf'{re.escape(backend)}$', l)
                           for l in m.journal(unit="quelvane@*.service")), timeout=10)


def bind_as_nobody(m, host, port=PORT):
    """An unprivileged user's bind of host:port in the service's network
    namespace, with every option that lets binds share an address: None when
    it succeeds, else the error."""
    family = "AF_INET6" if ":" in host else "AF_INET"
    code = (f"import socket\ns = socket.socket(socket.{family})\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
            f"s.bind(({host!r}, {port}))\n")
    r = sh("ip", "netns", "exec", m.service_ns, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
           "--clear-groups", "/usr/bin/python3", "-c", code, check=False)
    return None if r.returncode == 0 else r.stderr.strip().splitlines()[-1]


# While the service runs, the public port is its own: an unprivileged user
# binds it on no address that the public one covers (the wildcards and the
# public address itself), whatever options they set, and reloads go on
# working; once the service
# stops, the port is free. A port that another program listens on fails the
# start with a line that names that program.
def test_public_port_is_held_while_the_service_runs(machine):
    m = machine
    m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
    for host in ("0.0.0.0", "::", SERVICE):
        error = bind_as_nobody(m, host)
        assert error and "Address already in use" in error, (host, error)
    assert bind_as_nobody(m, "127.0.0.1") is None  # not the public address: not the service's
    m.run("systemctl", "reload", "quelvane.service")
    route_one(m)

    m.run("systemctl", "stop", "quelvane.service")
    assert bind_as_nobody(m, SERVICE) is None
    squatter = subprocess.Popen(
        ["ip", "netns", "exec", m.service_ns, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         "/usr/bin/python3", "-c", f"import socket, time\ns = socket.create_server(({SERVICE!r}, {PORT}))\n"
                          "print('bound', flush=True)\ntime.sleep(60)\n"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline() == "bound\n", squatter.stderr.read()
        cursor = m.journal_cursor()
        r = m.run("systemctl", "start", "quelvane.service", check=False)
        assert r.returncode != 0
        log = m.journal(after=cursor, unit="quelvane-port.service")
        assert any("bind: Address already in use (held by a socket of user nobody)" in l for l in log), log
    finally:
        squatter.kill()
        squatter.wait(10)
    restore(m)
    route_one(m)


# A generation killed from outside (SIGKILL) is started again after
# RestartSec, on a port of its own choosing, and is steered to again. A local
# unprivileged process that binds the killed process's port meanwhile never
# receives a player: new players are refused until the restarted process
# listens, then reach it.
def test_killed_generation_is_restarted_and_steered_to_again(machine):
    m = machine
    unit = m.generation()
    before = m.show("MainPID", "NRestarts", unit=unit)
    old_port = m.private_port(unit)
    os.kill(m.host_pid(before["MainPID"]), signal.SIGKILL)
    killed = time.monotonic()
    squatter = subprocess.Popen(
        ["ip", "netns", "exec", m.service_ns, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         "perl", "-MIO::Socket::INET", "-e",
         # Binds the port, says so, then reports every connection it gets.
         f"my @l = map {{ IO::Socket::INET->new(LocalAddr => '0.0.0.0', LocalPort => $_, Listen => 8, ReuseAddr => 1)"
         f" or die \"bind $_: $!\" }} ({old_port}); $| = 1; print \"bound\\n\";"
         " use IO::Select; my $s = IO::Select->new(@l); while (1) { for ($s->can_read) { $_->accept; print \"got one\\n\" } }"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline() == "bound\n", squatter.stderr.read()
        with pytest.raises(ConnectionRefusedError):
            dial(m).close()  # nothing steered to: refused, not the squatter
        after = m.wait_for("restart", lambda: (s := m.show("MainPID", "NRestarts", "ActiveState", unit=unit))
                           ["ActiveState"] == "active" and s["MainPID"] not in ("0", before["MainPID"]) and s,
                           timeout=20)
        figures["restart after SIGKILL s"] = round(time.monotonic() - killed, 2)
        assert int(after["NRestarts"]) == int(before["NRestarts"]) + 1
        assert m.private_port(unit) != old_port
        for _ in range(3):
            route_one(m)
    finally:
        squatter.kill()
        out, _ = squatter.communicate(timeout=10)
    assert "got one" not in out


class TaggedEcho:
    """A backend that greets each connection with its tag, then echoes every
    byte back, for as many connections at once as come."""

    def __init__(self, m, port, tag):
        self.tag, self.port = tag, port
        self.listener = listener(m, port)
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
    """A player through the public address: its handshake, the backend's
    tag, then bytes that must come back exactly as sent."""

    def __init__(self, m, address="play.example.com", host=SERVICE):
        self.sock = dial(m, host)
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
    conf.chmod(0o600)


def routes_to(port, listen=f"{SERVICE}:{PORT}"):
    return json.dumps({"listen": listen,
                       "routes": [{"serverAddress": "play.example.com", "backend": f"{PLAYERS}:{port}"}]})


def keep_playing(players, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for p in players:
            p.exchange()
        time.sleep(0.2)


def restore(m):
    write_config(m, json.dumps(m.config))
    m.run("systemctl", "reset-failed", "quelvane.service", check=False)
    m.run("systemctl", "restart", "quelvane.service")


# systemctl reload applies a changed file without dropping anyone. A player
# of the first generation keeps exchanging bytes, byte-exact, for 30 s after
# the reload, through a broken file whose reload fails with quelvane's own
# error line and changes nothing, through a restart of the firewall with
# Debian's stock configuration (which begins with `flush ruleset`) and a
# flush of connection tracking, and through a second reload while the first
# generation still drains. New players reach the backend of the newest file;
# a connection made straight to a draining generation's own port is refused.
# Each replaced generation is gone within 5 s of its last player leaving;
# stop then drops the rest and leaves nothing pinned.
def test_reload_keeps_the_players(machine):
    m = machine
    ports = [25570, 25571, 25572]
    backends = [TaggedEcho(m, p, tag) for p, tag in zip(ports, (b"A", b"B", b"C"))]
    try:
        write_config(m, routes_to(ports[0]))
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        assert old.tag == b"A"
        old.exchange()

        write_config(m, routes_to(ports[1]))
        started = time.monotonic()
        m.run("systemctl", "reload", "quelvane.service")
        figures["reload s"] = round(time.monotonic() - started, 2)
        second = m.generation()
        assert second != first
        # Each generation is a user of its own, with a pipe budget of its own.
        uids = [m.show("UID", unit=u)["UID"] for u in (first, second)]
        assert uids[0] != uids[1], uids
        middle = Player(m)
        assert middle.tag == b"B"
        # The draining generation takes no new player, by any way.
        with pytest.raises(ConnectionRefusedError):
            dial(m, port=m.private_port(first)).close()
        keep_playing([old, middle], 3)

        # The host's routine: firewall reloads (Debian's stock
        # configuration, then the README's firewall, which drops what it
        # does not accept) and a connection-tracking flush touch nobody, new
        # players get through the firewall, and the service still knows
        # its state.
        stock = m.tree / "etc/nftables.conf"
        assert stock.read_text().startswith("#!/usr/sbin/nft -f\n\nflush ruleset\n")
        m.run("systemctl", "restart", "nftables.service")
        keep_playing([old, middle], 1)
        stock_text = stock.read_text()
        stock.write_text(readme_firewall())
        try:
            r = m.run("systemctl", "restart", "nftables.service", check=False)
            assert r.returncode == 0, m.run("journalctl", "-u", "nftables", "--no-pager", "-o", "cat").stdout[-2000:]
            assert "policy drop" in m.run("nft", "list", "ruleset").stdout
            keep_playing([old, middle], 1)
            m.run("conntrack", "-F", check=False)  # exit 1 when the table was empty already
            keep_playing([old, middle], 2)
            assert m.state("quelvane.service") == "active" and m.generation() == second
            after_flush = Player(m)
            assert after_flush.tag == b"B"
            after_flush.exchange()
            after_flush.close()
        finally:
            stock.write_text(stock_text)
            m.run("systemctl", "restart", "nftables.service")

        # A file that does not load: the reload fails with the error line,
        # and the generation that takes new players stays.
        cursor = m.journal_cursor()
        write_config(m, '{"listen": "127.0.0.1:1", "routes": [')
        r = m.run("systemctl", "reload", "quelvane.service", check=False)
        assert r.returncode != 0, r.stdout + r.stderr
        log = m.journal(after=cursor)
        assert any(re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d parse config: ", l) for l in log), log
        assert m.generation() == second and m.state("quelvane.service") == "active"
        assert m.run("ls", "/run/quelvane").stdout.split().count(f"{int(number_of(second)) + 1}.json") == 0
        passing = Player(m)
        assert passing.tag == b"B"
        passing.close()
        keep_playing([old, middle], 3)

        # A second reload while the first generation still drains.
        write_config(m, routes_to(ports[2]))
        m.run("systemctl", "reload", "quelvane.service")
        third = m.generation()
        newest = Player(m)
        assert newest.tag == b"C"
        assert [m.state(u) for u in (first, second)] == ["active", "active"]
        keep_playing([old, middle, newest], 30 - (time.monotonic() - started))
        figures["bytes exchanged by the first generation's player after the reload"] = old.exchanged

        for player, unit in ((old, first), (middle, second)):
            player.close()
            left = time.monotonic()
            m.wait_for(f"{unit} gone", lambda: m.state(unit) == "inactive", timeout=5)
            figures[f"last player gone to its generation stopped s ({unit})"] = round(time.monotonic() - left, 2)
        newest.exchange()
        assert m.state(third) == "active"

        m.run("systemctl", "stop", "quelvane.service")
        assert m.pins() == []
        assert m.run("systemctl", "list-units", "--no-legend", "--plain", "quelvane@*", "quelvane-drain@*").stdout == ""
        with pytest.raises(OSError):
            newest.exchange()  # stop keeps its meaning: the players are dropped
    finally:
        for b in backends:
            b.close()
        restore(m)


# A reload whose script is killed between its steps (after the new
# generation took over, before the old one was told to drain) leaves a
# generation that nothing retires; the next reload retires it with the
# others, each once its players have left.
def test_interrupted_reload_is_repaired_by_the_next(machine):
    m = machine
    ports = [25573, 25574, 25575]
    backends = [TaggedEcho(m, p, tag) for p, tag in zip(ports, (b"D", b"E", b"F"))]
    dropin = m.tree / "etc/systemd/system/quelvane@.service.d/slow.conf"
    try:
        write_config(m, routes_to(ports[0]))
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        # A generation that takes a while to start, so that the reload can
        # be killed while it waits.
        dropin.parent.mkdir(parents=True, exist_ok=True)
        dropin.write_text("[Service]\nExecStartPre=/bin/sleep 2\n")
        m.run("systemctl", "daemon-reload")
        write_config(m, routes_to(ports[1]))
        reload = subprocess.Popen(["nsenter", "-t", str(m.leader), "-a", "systemctl", "reload", "quelvane.service"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        n = int(number_of(first)) + 1
        second = f"quelvane@{n}.service"
        m.wait_for("second generation starting", lambda: m.state(second) == "activating", timeout=10)
        m.run("systemctl", "kill", "--kill-who=control", "--signal=KILL", "quelvane.service")
        reload.wait(10)
        m.wait_for("second generation active", lambda: m.state(second) == "active", timeout=10)
        dropin.unlink()
        m.run("systemctl", "daemon-reload")
        middle = Player(m)
        assert middle.tag == b"E"
        time.sleep(1)
        assert m.state(first) == "active" and m.state(f"quelvane-drain@{number_of(first)}.service") == "inactive"

        write_config(m, routes_to(ports[2]))
        m.run("systemctl", "reload", "quelvane.service")
        third = m.generation()
        assert Player(m).tag == b"F"
        keep_playing([old, middle], 3)
        for player, unit in ((old, first), (middle, second)):
            assert m.state(unit) == "active"
            player.close()
            m.wait_for(f"{unit} gone", lambda: m.state(unit) == "inactive", timeout=5)
        assert m.state(third) == "active"
    finally:
        dropin.unlink(missing_ok=True)
        m.run("systemctl", "daemon-reload")
        for b in backends:
            b.close()
        restore(m)


# A reload never reuses the number of a generation that is still there: with
# the record of the last number lost (set back to none, as a file torn by
# hand would leave it), the next reload still starts a new generation on the
# changed file, and the draining one keeps its player.
def test_lost_generation_count_is_not_reused(machine):
    m = machine
    ports = [25577, 25578, 25579]
    backends = [TaggedEcho(m, p, tag) for p, tag in zip(ports, (b"G", b"H", b"I"))]
    try:
        write_config(m, routes_to(ports[0]))
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        write_config(m, routes_to(ports[1]))
        m.run("systemctl", "reload", "quelvane.service")
        second = m.generation()
        assert Player(m).tag == b"H"
        state = m.day_two_state()
        state["last"] = 0
        m.run("sh", "-c", f"echo {shlex.quote(json.dumps(state))} >/run/quelvane/state.json")
        write_config(m, routes_to(ports[2]))
        m.run("systemctl", "reload", "quelvane.service")
        third = m.generation()
        assert int(number_of(third)) > int(number_of(second)), (first, second, third)
        assert Player(m).tag == b"I"
        old.exchange()
        assert m.state(first) == "active"
        old.close()
    finally:
        for b in backends:
            b.close()
        restore(m)


# A generation that cannot run never leaves an active service whose public
# port refuses: once the newest one has failed for good (its start limit
# reached), the newest older one that still runs takes new players again,
# on its own file; where no older one runs, the service restarts with a
# line that says so, and when it cannot start either it ends up failed,
# where anyone can see it.
def test_generation_that_cannot_run_is_replaced(machine):
    m = machine
    ports = [25582, 25583]
    backends = [TaggedEcho(m, p, tag) for p, tag in zip(ports, (b"J", b"K"))]
    # Every generation whose file routes crash.example fails to start.
    dropin = m.tree / "etc/systemd/system/quelvane@.service.d/crash.conf"
    crashing = json.loads(routes_to(ports[1]))
    crashing["routes"].append({"serverAddress": "crash.example", "backend": f"{PLAYERS}:1"})
    try:
        write_config(m, routes_to(ports[0]))
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        write_config(m, json.dumps(crashing))
        m.run("systemctl", "reload", "quelvane.service")
        second = m.generation()
        assert Player(m).tag == b"K"

        dropin.parent.mkdir(parents=True, exist_ok=True)
        dropin.write_text("[Service]\nExecStartPre=+/bin/sh -c '! grep -q crash.example /run/quelvane/%i.json'\n")
        m.run("systemctl", "daemon-reload")
        cursor = m.journal_cursor()
        m.run("systemctl", "kill", "--signal=KILL", second)
        m.wait_for(f"{second} failed", lambda: m.state(second) == "failed", timeout=40)
        m.wait_for("older generation takes new players", lambda: m.generation() == first, timeout=20)
        assert Player(m).tag == b"J"
        old.exchange()
        assert m.state("quelvane.service") == "active"
        log = m.journal(after=cursor, unit="quelvane-fallback@*")
        assert any(f"generation {number_of(second)} cannot run: new players go to generation "
                   f"{number_of(first)} again" in l for l in log), log
        time.sleep(3)  # its wait, cut short, does not stop it
        assert m.state(first) == "active"
        old.close()

        # Now the older one cannot run either, nor can a restart on the file.
        m.run("sh", "-c", f"printf '%s' {shlex.quote(json.dumps(crashing))} > /run/quelvane/{number_of(first)}.json")
        m.run("systemctl", "kill", "--signal=KILL", first)
        m.wait_for("the service restarts", lambda: any("the service restarts" in l for l in m.journal(
            after=cursor, unit="quelvane-fallback@*")), timeout=40)
        m.wait_for("the service failed", lambda: m.state("quelvane.service") == "failed", timeout=60)
    finally:
        dropin.unlink(missing_ok=True)
        m.run("systemctl", "daemon-reload")
        for b in backends:
            b.close()
        m.run("sh", "-c", "systemctl reset-failed 'quelvane*' || true")
        restore(m)
    route_one(m)


def quelvane_lines(journal):
    """quelvane's own messages among a unit's journal lines, without their
    time stamps (systemd's lines about the unit have none)."""
    return [m.group(1) for l in journal if (m := re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)", l))]


# A file with a key that quelvane would ignore (a misspelt "routes", which
# would give the next generation no routes) fails systemctl reload, with the
# key, the known key it is nearest to and how to apply the file anyway, in
# the journal and in systemctl status. Nothing changes: the generation that
# takes new players stays, and players keep being served. systemctl restart
# then applies the file as it is, on purpose.
def test_reload_refuses_a_file_with_ignored_keys(machine):
    m = machine
    backend = TaggedEcho(m, 25577, b"K")
    try:
        write_config(m, routes_to(backend.port))
        m.run("systemctl", "restart", "quelvane.service")
        serving = m.generation()
        player = Player(m)
        assert player.tag == b"K"

        typo = json.loads(routes_to(backend.port))
        typo["rotues"] = typo.pop("routes")
        write_config(m, json.dumps(typo, indent=2))  # "rotues" on line 3, column 3
        cursor = m.journal_cursor()
        r = m.run("systemctl", "reload", "quelvane.service", check=False)
        assert r.returncode != 0, r.stdout + r.stderr
        finding = 'unknown key "rotues" at line 3, column 3: did you mean "routes"?'
        refusal = ("reload refused: the file has keys quelvane would ignore; fix them, or apply it as it is with "
                   "systemctl restart quelvane")
        log = m.journal(after=cursor)
        assert finding in log and refusal in log, log
        status = m.run("systemctl", "status", "--no-pager", "--full", "quelvane.service", check=False).stdout
        assert finding in status and refusal in status, status
        assert m.generation() == serving and m.state("quelvane.service") == "active"
        assert m.state(serving) == "active"
        assert f"{int(number_of(serving)) + 1}.json" not in m.run("ls", "/run/quelvane").stdout.split()
        player.exchange()
        another = Player(m)
        assert another.tag == b"K"
        another.close()
        keep_playing([player], 1)

        cursor = m.journal_cursor()
        m.run("systemctl", "restart", "quelvane.service")
        applied = m.generation()
        with pytest.raises(OSError):
            keep_playing([player], 1)  # a restart drops the players, as it always has
        summary = [f"quelvane starting on {SERVICE}:0", "routes:"]
        m.wait_for("the summary of the file as it is", lambda: quelvane_lines(m.journal(after=cursor, unit=applied))
                   == summary, timeout=10)
        late = dial(m)
        with late:
            late.sendall(handshake_for("play.example.com", 2))
            assert late.recv(1) == b"", "a generation without routes served a player"
        m.wait_for("no route", lambda: any('no route for "play.example.com", dropping' in l
                                           for l in m.journal(after=cursor, unit=applied)), timeout=10)
    finally:
        backend.close()
        restore(m)


# A wildcard listen address takes the public port on every local address,
# IPv4 and IPv6, and nobody else binds it on any of them.
def test_wildcard_address_takes_both_families(machine):
    m = machine
    backend = TaggedEcho(m, 25576, b"W")
    try:
        write_config(m, json.dumps({"listen": f":{PORT}", "default": f"{PLAYERS}:{backend.port}"}))
        m.run("systemctl", "restart", "quelvane.service")
        for host in ("127.0.0.1", "::1", SERVICE6):
            error = bind_as_nobody(m, host)
            assert error and "Address already in use" in error, (host, error)
        # From the players' side, and from the service's own host.
        local = in_netns(m.service_ns, lambda: socket.create_connection(("127.0.0.1", PORT), timeout=10))
        for host, c in ((SERVICE, dial(m, SERVICE)), (SERVICE6, dial(m, SERVICE6)), ("127.0.0.1", local)):
            with c:
                hello = handshake_for("any.example", 1)
                c.sendall(hello)
                assert recv_exact(c, 1 + len(hello)) == b"W" + hello, host
    finally:
        backend.close()
        restore(m)


# Without its configuration the public port cannot be held (quelvane's own
# line says why) and the service's start fails at once; the unit is started
# again until its start limit: five runs, each logging why, then systemd
# refuses the next start ("repeated too quickly") and the unit stays failed.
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
    errors = [l for l in log if "the public port is not held (quelvane-port.service did not start" in l]
    assert len(errors) == 5, log
    assert log.index(limit) > max(log.index(e) for e in errors), log
    assert log.count(limit) == 1 and log[-1].startswith("Failed to start quelvane.service"), log
    # The reason, in quelvane's own words, from the unit that holds the port.
    port_log = m.journal(after=cursor, unit="quelvane-port.service")
    assert any(re.search(r"read config /etc/quelvane/config\.json: No such file", l) for l in port_log), port_log


# Removing the package stops the service and leaves nothing pinned.
def test_package_removal_leaves_nothing_behind(machine):
    m = machine
    write_config(m, json.dumps(m.config))
    m.run("systemctl", "reset-failed", "quelvane.service", check=False)
    m.run("systemctl", "start", "quelvane.service")
    assert m.pins() != []
    m.run("dpkg", "--remove", "quelvane", timeout=120)
    assert m.pins() == []
    assert m.run("systemctl", "list-units", "--no-legend", "--plain", "quelvane*").stdout == ""


# The build that hosts upgrade from: the last one shipped before the
# steering program's maps changed layout.
PREVIOUS = "a8956ca"


# The last build whose service kept its state in several files, each written
# by a shell script: a downgrade goes back to it.
BEFORE_ONE_OWNER = "5002342"


def previous_package(tmp, commit=PREVIOUS):
    """The Debian package of `commit`, built from this repository's history
    (cached between runs beside the Debian trees)."""
    cached = CACHE_DIR / f"quelvane-{commit}.deb"
    if cached.is_file():
        return cached
    src, build, out = tmp / "source", tmp / "build", tmp / "package"
    src.mkdir()
    archive = subprocess.run(["git", "-C", str(SOURCE_DIR), "archive", commit], capture_output=True, timeout=60)
    assert archive.returncode == 0, f"the previous build's source ({commit}): {archive.stderr.decode()}"
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive.stdout, check=True, timeout=60)
    sh(CMAKE, "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQUELVANE_TESTS=OFF",
       "-DQUELVANE_BENCH=OFF", timeout=300)
    sh(CMAKE, "--build", build, "--parallel", "6", timeout=1200)
    sh(CPACK, "-G", "DEB", "--config", build / "CPackConfig.cmake", "-B", out, timeout=300)
    (deb,) = out.glob("*.deb")
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    shutil.copy(deb, f"{cached}.part")
    os.replace(f"{cached}.part", cached)
    return cached


# Installing this version over the previous one, with a player connected,
# and reloading as the package asks: the player keeps exchanging bytes
# throughout, a new player reaches the new generation, the previous
# generation's own port is still refused, and the steering program was
# replaced on its attachment (its maps in this version's layout), and the
# public port is held from then on; once the last player has left, the
# previous generation stops as usual.
def test_upgrade_keeps_the_players(machine, tmp_path):
    m = machine
    started = time.monotonic()
    shutil.copy(previous_package(tmp_path), m.tree / "root" / "previous.deb")
    figures["previous build's package s"] = round(time.monotonic() - started, 1)
    backends = [TaggedEcho(m, p, tag) for p, tag in ((25580, b"U"), (25581, b"V"))]
    try:
        m.run("dpkg", "-i", "/root/previous.deb", timeout=120)
        write_config(m, routes_to(25580))
        m.run("systemctl", "reset-failed", "quelvane.service", check=False)
        m.run("systemctl", "start", "quelvane.service")
        first = m.generation()
        old = Player(m)
        assert old.tag == b"U"
        assert "steer_private" in m.pins()

        m.run("dpkg", "-i", f"/root/{m.deb}", timeout=120)
        old.exchange()
        write_config(m, routes_to(25581))
        cursor = m.journal_cursor()
        m.run("systemctl", "reload", "quelvane.service")
        assert any("replaced by this version's" in l for l in m.journal(after=cursor)), m.journal(after=cursor)
        assert m.pins() == ["link", "steer_closed", "steer_public", "steer_socket"]
        error = bind_as_nobody(m, SERVICE)  # held from the reload on
        assert error and "Address already in use" in error, error
        new = Player(m)
        assert new.tag == b"V"
        old.exchange()
        with pytest.raises(ConnectionRefusedError):
            dial(m, port=m.private_port(first)).close()
        keep_playing([old, new], 2)
        old.close()
        m.wait_for(f"{first} gone", lambda: m.state(first) == "inactive", timeout=10)
        new.exchange()
        new.close()

    finally:
        for b in backends:
            b.close()


# Installing the build before this one over this one, with a player
# connected, and reloading as that build's package asks: this build's
# package hands the state over in the files that build reads, so the player
# keeps exchanging bytes, a new player reaches a new generation, and the
# old generation stops once its player has left. Installing this build
# again adopts the state as that build left it: a reload serves new
# players from yet another generation, and the one before drains.
def test_downgrade_keeps_the_players(machine, tmp_path):
    m = machine
    started = time.monotonic()
    shutil.copy(previous_package(tmp_path, BEFORE_ONE_OWNER), m.tree / "root" / "before.deb")
    figures["build before the one owner's package s"] = round(time.monotonic() - started, 1)
    backends = [TaggedEcho(m, p, tag) for p, tag in ((25590, b"P"), (25591, b"Q"), (25592, b"R"))]
    try:
        write_config(m, routes_to(25590))
        m.run("systemctl", "reset-failed", "quelvane.service", check=False)
        m.run("systemctl", "restart", "quelvane.service")
        first = m.generation()
        old = Player(m)
        assert old.tag == b"P"

        installed = m.run("dpkg", "-i", "/root/before.deb", timeout=120)
        assert "systemctl reload quelvane" in installed.stderr, installed.stderr
        old.exchange()
        write_config(m, routes_to(25591))
        m.run("systemctl", "reload", "quelvane.service")
        second = m.generation()
        assert second != first
        new = Player(m)
        assert new.tag == b"Q"
        old.exchange()
        keep_playing([old, new], 2)
        old.close()
        m.wait_for(f"{first} gone", lambda: m.state(first) == "inactive", timeout=10)

        m.run("dpkg", "-i", f"/root/{m.deb}", timeout=120)
        state = m.day_two_state()
        assert state and not state.get("handedOver") and f"quelvane@{state['current']}.service" == second, state
        write_config(m, routes_to(25592))
        m.run("systemctl", "reload", "quelvane.service")
        third = m.generation()
        assert int(number_of(third)) > int(number_of(second)), (second, third)
        assert Player(m).tag == b"R"
        new.exchange()
        new.close()
        m.wait_for(f"{second} gone", lambda: m.state(second) == "inactive", timeout=10)
    finally:
        # This build again, whatever the test left.
        m.run("dpkg", "-i", f"/root/{m.deb}", timeout=120, check=False)
        for b in backends:
            b.close()
        restore(m)


def copy_of_the_checkout(dest):
    """The files of this working tree that git knows or would add (what a
    clone of it holds, with the uncommitted changes), copied to `dest`."""
    listed = subprocess.run(["git", "-C", str(SOURCE_DIR), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True, timeout=60).stdout
    for name in filter(None, listed.decode().split("\0")):
        src = SOURCE_DIR / name
        if src.is_file() or src.is_symlink():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / name, follow_symlinks=False)


def answering_on_loopback(m, port, tag):
    """A server on the service host's own 127.0.0.1:port that answers each
    client with `tag` and its first bytes."""
    server = in_netns(m.service_ns, lambda: socket.create_server(("127.0.0.1", port)))
    return serve_each(server, lambda data: tag + data)


# The README's install, run as written. Its package block builds the package
# from a copy of this checkout (scripts/install-deps.sh, the release preset,
# cpack) on this machine, and its apt-get line installs that package on the
# booted host in place of the one there; then the service block puts the
# packaged example in place, checks it and starts the service. A player on
# another host reaches each server that the example names (on the service
# host's loopback), and the journal has the line the README says to look
# for. A renamed unit, key, preset, file or example path fails here.
def test_readme_install_runs_as_written(machine, tmp_path):
    m = machine
    package = readme_commands("package")
    install = [c for c in package if c.startswith("apt-get install ")]
    assert len(install) == 1, package
    checkout = tmp_path / "checkout"
    copy_of_the_checkout(checkout)
    started = time.monotonic()
    r = subprocess.run(["bash", "-ec", "\n".join(c for c in package if c not in install)], cwd=checkout,
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, (r.stdout + r.stderr)[-4000:]
    figures["README package block (build and cpack) s"] = round(time.monotonic() - started, 1)
    (deb,) = (checkout / "build/release").glob("quelvane_*.deb")
    (m.tree / "root/build/release").mkdir(parents=True, exist_ok=True)
    shutil.copy(deb, m.tree / "root/build/release" / deb.name)

    m.run("systemctl", "disable", "--now", "quelvane.service", check=False)
    m.run("dpkg", "--purge", "quelvane", timeout=120)
    (m.tree / "etc/quelvane/config.json").unlink(missing_ok=True)
    m.run("sh", "-ec", f"cd /root && {install[0]}", timeout=300)

    example = json.loads((SOURCE_DIR / "examples/config.json").read_text())
    backends = sorted({r["backend"] for r in example["routes"]} | {example["default"]})
    servers = []
    cursor = m.journal_cursor()
    try:
        for i, backend in enumerate(backends):
            host, _, port = backend.rpartition(":")
            assert host == "127.0.0.1", f"the example's backend {backend}: only the host's loopback is tried here"
            servers.append(answering_on_loopback(m, int(port), f"{i}:".encode()))
        out = m.run("sh", "-ec", "\n".join(readme_commands("service")), timeout=120).stdout
        assert f"quelvane starting on {example['listen']}" in out, out  # quelvane-check's summary
        claim = re.search(r"`(generation 1 \(quelvane@1\.service\) takes new connections to [^`]+)`",
                          (SOURCE_DIR / "README.md").read_text())
        assert claim, "the README names no line of the journal to look for"
        line = re.escape(claim.group(1)).replace("generation 1 ", r"generation \d+ ").replace("quelvane@1", r"quelvane@\d+")
        m.wait_for(f"the README's {claim.group(1)!r}",
                   lambda: any(re.fullmatch(line, l) for l in m.journal(after=cursor)), timeout=10)
        served = [(r["serverAddress"], r["backend"]) for r in example["routes"]]
        for address, backend in served + [("unknown.example.com", example["default"])]:
            hello = handshake_for(address, 1)
            tag = f"{backends.index(backend)}:".encode()
            with dial(m) as c:  # from the players' host, to the service host's address
                c.sendall(hello)
                assert recv_exact(c, len(tag) + len(hello)) == tag + hello, address
    finally:
        for s in servers:
            s.close()


def teardown_module():
    if figures:
        record_figures("boot", figures)


def lasting_units(m):
    """The service's units that are not inactive or failed (the slice and
    the port's unit among them)."""
    out = m.run("systemctl", "list-units", "--all", "--no-legend", "--plain", "quelvane*").stdout
    return [l.split()[0] for l in out.splitlines() if l.split()[2] not in ("inactive", "failed")]


# An operator's stop wins over a reload in flight: stopped 0 to 0.4 s after a
# reload began, the service is inactive once systemctl stop returns, nothing
# of it runs, the port is free, and nothing brings it back (the new
# generation's failed start, whose steering the stop removed, is no failure
# to recover from, and says nothing of a generation that "cannot run").
def test_stop_stays_stopped_whatever_is_in_flight(machine):
    m = machine
    write_config(m, json.dumps(m.config))
    cursor = m.journal_cursor()
    rounds, faults, cut = 20, [], []
    try:
        for i in range(rounds):
            delay = 0.4 * i / (rounds - 1)
            round_cursor = m.journal_cursor()
            # Twenty starts within a minute: past the unit's start limit,
            # which this forgets.
            m.run("systemctl", "reset-failed", "quelvane.service", check=False)
            started = m.run("systemctl", "start", "quelvane.service", check=False)
            if started.returncode != 0:  # what the round before left behind
                faults.append((round(delay, 2), "start failed", started.stderr.strip(), lasting_units(m)))
                m.run("systemctl", "stop", "quelvane.service", check=False)
                continue
            reload = subprocess.Popen(["nsenter", "-t", str(m.leader), "-a", "systemctl", "reload",
                                       "quelvane.service"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # After the reload began: a stop that reaches systemd first is
            # replaced by the later reload, as systemd orders any two jobs.
            deadline = time.monotonic() + 10
            while m.state("quelvane.service") != "reloading" and reload.poll() is None:
                assert time.monotonic() < deadline, "the reload never began"
            time.sleep(delay)
            stop = m.run("systemctl", "stop", "quelvane.service", check=False)
            running, free = lasting_units(m), bind_as_nobody(m, SERVICE) is None
            reload.wait(30)
            time.sleep(2)  # what a failed start or a fallback would do meanwhile
            later = m.state("quelvane.service"), lasting_units(m)
            # A stop that ended a reload's step with SIGTERM may leave the
            # unit "failed" rather than "inactive": stopped either way.
            if later[0] == "failed":
                cut.append((round(delay, 2), m.show("ExecReload")["ExecReload"][-400:]))
                later = ("inactive", later[1])
            if stop.returncode != 0 or running or not free or later != ("inactive", []):
                faults.append((round(delay, 2), stop.returncode, stop.stderr.strip(), running, free, later,
                               m.show("Result")["Result"], m.journal(after=round_cursor)[-8:]))
        figures["race-stop rounds left failed, not revived"] = f"{len(cut)} of {rounds} {cut}"
        log = [l for l in m.journal(after=cursor, unit="quelvane*") if "cannot run" in l]
        assert not faults and not log, f"{len(faults)} of {rounds} rounds revived or left running: {faults}\n{log}"
    finally:
        restore(m)
    route_one(m)


def spin_binds(m, seconds):
    """An unprivileged user who tries, for `seconds`, to bind the public port
    with address reuse on the public address and both wildcards, as fast as
    it can; started in the background, it prints "bound HOST" for every bind
    that succeeds."""
    code = ("import socket, time\n"
            f"end = time.monotonic() + {seconds}\n"
            "print('spinning', flush=True)\n"
            "while time.monotonic() < end:\n"
            f"    for family, host in ((socket.AF_INET, {SERVICE!r}), (socket.AF_INET, '0.0.0.0'),"
            " (socket.AF_INET6, '::')):\n"
            "        s = socket.socket(family)\n"
            "        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "        try:\n"
            f"            s.bind((host, {PORT}))\n"
            "            s.listen()\n"
            "            print('bound', host, flush=True)\n"
            "            time.sleep(5)\n"
            "        except OSError:\n"
            "            pass\n"
            "        s.close()\n")
    return subprocess.Popen(["ip", "netns", "exec", m.service_ns, "setpriv", f"--reuid={NOBODY}",
                             f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3", "-c", code],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# The port is the service's while it is active: the death of its holder
# (kill -9, as the OOM killer does) is no window for a user who keeps
# trying to bind it, since systemd itself holds the socket meanwhile; the
# holder is back at once with the same socket, and players and reloads go
# on. Stopping the holder's unit on its own does not leave the service
# active with its port free: the service stops with it.
def test_port_survives_the_death_of_its_holder(machine):
    m = machine
    m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
    before = m.show("MainPID", unit="quelvane-port.service")["MainPID"]
    squatter = spin_binds(m, 4)
    try:
        assert squatter.stdout.readline() == "spinning\n", squatter.stderr.read()
        os.kill(m.host_pid(before), signal.SIGKILL)
        killed = time.monotonic()
        back = m.wait_for("holder back", lambda: (s := m.show("MainPID", "ActiveState", unit="quelvane-port.service"))
                          ["ActiveState"] == "active" and s["MainPID"] not in ("0", before) and s, timeout=10)
        figures["port holder back after SIGKILL s"] = round(time.monotonic() - killed, 2)
        out, err = squatter.communicate(timeout=20)
    finally:
        if squatter.poll() is None:
            squatter.kill()
            squatter.wait(10)
    assert "bound" not in out, (out, err)
    assert back and m.state("quelvane.service") == "active"
    route_one(m)
    m.run("systemctl", "reload", "quelvane.service")
    route_one(m)

    try:
        m.run("systemctl", "stop", "quelvane-port.service")
        m.wait_for("service stopped with its port", lambda: m.state("quelvane.service") in ("inactive", "failed"),
                   timeout=10)
        assert bind_as_nobody(m, SERVICE) is None
    finally:
        restore(m)
    route_one(m)


# Installing the package again over a running service started by it prints
# only what is true: a reload serves new players with the installed
# version; nothing about a port held "from its next restart", which it is
# already.
def test_reinstall_over_a_running_service_says_what_is_true(machine):
    m = machine
    m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
    r = m.run("dpkg", "-i", f"/root/{m.deb}", timeout=120)
    said = [l for l in (r.stdout + r.stderr).splitlines() if l.startswith("quelvane:")]
    assert said == ["quelvane: reload the service to serve new players with the new version (those playing stay): "
                    "systemctl reload quelvane"], said
    assert m.state("quelvane.service") == "active"
    route_one(m)

