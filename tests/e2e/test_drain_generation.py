"""The drain waiter as the systemd host runs it, without systemd: each
generation a quelvane in a control group of its own, and the waiter of a
generation in a group beside it, as an unprivileged user, given the
generation's group by name and the public address by file. It counts what
the kernel lists for the group, and the handshakes to the public address in
progress when it starts.

On the host, the steering sends the public address's new connections to the
newest generation's socket, so that every generation's connections, and
their handshakes, have the public port as their local port. Here each
generation listens on that port itself, on a loopback address of its own,
and the public address is the wildcard "[::]:25565": the same sockets as far
as the waiter can tell, with no steering to set up.

The suite runs in a network namespace of its own (see CMakeLists.txt): its
loopback and its nftables rules go with it. The groups it makes under the
machine's cgroup2 file system are its own, and removed at the end."""

import itertools
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import as_unprivileged, connect, echo, handshake, recv_exact, remove_group

DRAIN = os.environ.get("QUELVANE_DRAIN_BIN", "")
PUBLIC = 25565
HELD = "127.0.0.77"  # the source address of the clients whose handshake is held back

pytestmark = pytest.mark.skipif(not DRAIN, reason="needs the drain waiter (QUELVANE_DRAIN_BIN)")

numbers = itertools.count(1)  # generation numbers, never used twice in the run


def cgroup2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[fields.index("-") + 1] == "cgroup2" and fields[3] == "/":
                return fields[4]
    return None


@pytest.fixture(scope="module")
def place():
    """The namespace's loopback up, a folder that the unprivileged user can
    read (the waiter and the public address), and a cgroup2 folder of the
    suite's own."""
    assert os.getuid() == 0, "the groups need root"
    mount = cgroup2_mount()
    if mount is None:
        pytest.skip("no cgroup2 file system mounted")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    shared = tempfile.mkdtemp(prefix="qv-drain-generation-")
    os.chmod(shared, 0o755)
    waiter = os.path.join(shared, "quelvane-drain")
    shutil.copy2(DRAIN, waiter)
    public = os.path.join(shared, "public")
    with open(public, "w") as f:
        f.write(f"[::]:{PUBLIC}\n")
    # A parent of the run's own: neither a second run of the suite nor a
    # container running the package (its own quelvane.slice) shares a group
    # with it.
    groups = tempfile.mkdtemp(prefix="qv-drain-", dir=mount)
    os.chmod(groups, 0o755)  # the unprivileged waiter looks in it
    yield {"waiter": waiter, "public": public, "groups": groups}
    remove_group(groups)
    shutil.rmtree(shared)


class Host:
    """One test's groups, under a folder of the suite's; the processes it
    starts in them, all ended with the groups at the end of the test."""

    def __init__(self, place):
        self.place = place
        self.folder = os.path.join(place["groups"], f"t{next(numbers)}")
        os.mkdir(self.folder)
        self.started = []
        self.clients = []

    def group(self, name):
        path = os.path.join(self.folder, name)
        os.makedirs(path, exist_ok=True)
        return path

    def cgroup_path(self, name):
        """The group's path as /proc/self/cgroup writes it."""
        return self.group(name)[len(os.path.dirname(self.place["groups"])) :]

    def join(self, name):
        """For preexec_fn: moves the child into the group before it runs
        anything, so that every socket it makes is the group's."""
        procs = os.path.join(self.group(name), "cgroup.procs")

        def move():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        return move

    def held_client(self, host):
        """A client whose connect to the public port at `host` has returned
        and whose last handshake segment the HeldHandshakes table drops.
        Reset at the end of the test: a handshake left in progress would
        outlive its listener for seconds, and be in progress when the next
        test's waiter starts."""
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.clients.append(c)
        c.settimeout(10)
        c.bind((HELD, 0))
        c.connect((host, PUBLIC))
        return c

    def holder(self, name, connections):
        """A process in group `name` holding `connections` loopback
        connections, both ends, to a listener of its own."""
        script = (
            "import socket, sys\n"
            "l = socket.create_server(('127.0.0.1', 0), backlog=1024)\n"
            "ends = []\n"
            f"for _ in range({connections}):\n"
            "    ends.append(socket.create_connection(l.getsockname()))\n"
            "    ends.append(l.accept()[0])\n"
            "print('ready', flush=True)\n"
            "sys.stdin.read()\n"
        )
        return self.ready(name, [sys.executable, "-c", script])

    def ready(self, name, argv):
        """`argv` started in group `name`, once it has said "ready"; it runs
        until its standard input closes."""
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             preexec_fn=self.join(name))
        self.started.append(p)
        assert p.stdout.readline() == "ready\n"
        return p

    def waiter(self, n, *args, group=None, slice=""):
        """The waiter of generation `n` as its unit runs it: unprivileged, in
        a group beside the generation's (in the slice at `slice` below the
        test's folder), which it is given by name."""
        argv = [*as_unprivileged(), self.place["waiter"], "--cgroup", group or f"quelvane@{n}.service"]
        argv += ["--public-file", self.place["public"], "--interval", "100", *map(str, args)]
        w = Waiter(argv, self.join(os.path.join(slice, f"quelvane-drain@{n}.service")))
        self.started.append(w.proc)
        return w

    def close(self):
        for c in self.clients:
            if c.fileno() >= 0:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
        for p in self.started:
            if p.poll() is None:
                p.kill()
            p.wait(5)
        remove_group(self.folder)


class Waiter:
    """A waiter process with its standard error read line by line."""

    def __init__(self, argv, preexec_fn=None):
        self.proc = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, text, timeout=5.0):
        with self._cond:
            if not self._cond.wait_for(lambda: any(text in line for line in self.lines), timeout):
                raise AssertionError(f"no line with {text!r} within {timeout} s: {self.lines}")

    def wait(self, timeout=5.0):
        rc = self.proc.wait(timeout)
        self._reader.join(timeout)
        return rc

    def running(self):
        return self.proc.poll() is None

    @property
    def text(self):
        with self._cond:
            return "\n".join(self.lines)


@pytest.fixture
def host(place):
    h = Host(place)
    yield h
    h.close()


@pytest.fixture
def generations(host, quelvane, backend):
    """Factory: generations(tag, on) starts a quelvane in group
    quelvane@N.service, listening on the public port at address `on` (every
    local address when it is 0.0.0.0), whose clients all go to a backend
    that greets with `tag` and then echoes (or sends what `then` does).
    Returns (N, the Quelvane)."""

    def start(tag, on, then=echo, slice=""):
        n = next(numbers)

        def tagged(conn):
            conn.sock.sendall(tag)
            then(conn)

        config = {"listen": f"{on}:{PUBLIC}", "default": backend(tagged).addr}
        return n, quelvane(config, preexec_fn=host.join(os.path.join(slice, f"quelvane@{n}.service")))

    return start


def player(host):
    """A player through the public port at `host`; returns it with the tag
    of the generation's backend that it reached."""
    c = connect(PUBLIC, host)
    hello = handshake("drain.example") + b"hello"
    c.sendall(hello)
    tag = recv_exact(c, 1)
    assert recv_exact(c, len(hello)) == hello
    return c, tag


def end(q):
    """Ends a generation on purpose (not a crash, for the fixture's check)."""
    q.stop()
    q.port = None


class HeldHandshakes:
    """An nftables table of the namespace's own that drops every segment
    from HELD to the public port but the SYN (and a reset): its clients'
    connects return, while on the generation's side their handshakes stay in
    progress."""

    RULES = (
        "table inet qv_held {\n"
        " chain input {\n"
        "  type filter hook input priority 0;\n"
        f"  ip saddr {HELD} tcp dport {PUBLIC} tcp flags & (syn | rst) == 0 drop\n"
        " }\n"
        "}\n"
    )

    def __enter__(self):
        subprocess.run(["nft", "-f", "-"], input=self.RULES, text=True, check=True)
        return self

    def release(self):
        subprocess.run(["nft", "delete", "table", "inet", "qv_held"], capture_output=True)

    def __exit__(self, *exc):
        self.release()


def server_sides(client):
    """The rows of /proc/net/tcp and tcp6 for the server's side of
    `client`'s connection to the public port: (state, bytes not yet
    acknowledged by the client) as hexadecimal texts."""
    remote = f":{client.getsockname()[1]:04X}"
    local = f":{PUBLIC:04X}"
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[1].endswith(local) and fields[2].endswith(remote):
                    rows.append((fields[3], fields[4].split(":")[0]))
    return rows


def handshaking(client):
    """Whether the server's side of `client`'s connection is a handshake in
    progress (SYN_RECV)."""
    return any(state == "03" for state, _ in server_sides(client))


def flood(conn):
    """Sends until its client takes no more (the backend's own time-out)."""
    chunk = bytes(64 * 1024)
    try:
        while True:
            conn.sock.sendall(chunk)
    except OSError:
        pass


def relay(c, tag):
    """Exchanges a handshake and bytes over `c`, which was held back until
    now, and checks which generation's backend answered."""
    hello = handshake("drain.example") + b"hello"
    c.sendall(hello)
    assert recv_exact(c, 1) == tag
    assert recv_exact(c, len(hello)) == hello


# Among thousands of sockets of another group, a newer generation's players
# on the public port, and a handshake to the public port begun after the
# waiter started (the newer generation's), the waiter counts the old
# generation's players (two sockets each: the player's, the backend's) and
# nothing else, and returns once the last of them has left.
def test_counts_only_its_generations_connections(host, generations):
    host.holder("other.service", 1000)
    old, _ = generations(b"1", "127.0.0.1")
    mine = [player("127.0.0.1")[0] for _ in range(2)]
    generations(b"2", "127.0.0.2")
    theirs = [player("127.0.0.2") for _ in range(3)]
    assert [tag for _, tag in theirs] == [b"2"] * 3

    with HeldHandshakes() as hold:
        timed, w = host.waiter(old, "--timeout", 1), host.waiter(old)
        for waiter in (timed, w):
            waiter.wait_line("waiting for 2 players to leave")
        late = host.held_client("127.0.0.2")
        assert handshaking(late)
        assert timed.wait(10) == 1
        assert "2 players still there after 1 s" in timed.text, timed.text

        mine.pop().close()
        time.sleep(1.0)
        assert w.running(), "returned while a player was still relayed"
        assert handshaking(late), "the later handshake must be in progress while the waiter decides"
        mine.pop().close()
        # It returns (generously bounded); that it did not before the last
        # player left was checked just above.
        assert w.wait(60) == 0, w.text
        assert "no player left" in w.text
        hold.release()
    relay(late, b"2")


# A client whose handshake to the generation (listening on every address,
# both families, as generations do) is in progress when the waiter starts,
# as one begun just before a switch is, and completes later (its last
# segment held back for 2.5 s): the waiter waits for it (a handshake, not
# yet a player), counts it once it is a player of the generation, and
# returns once it has left. The /proc way
# sees only the process's sockets, never a handshake in progress, and
# returns at once.
@pytest.mark.parametrize(
    "way",
    [
        "group",
        pytest.param("proc", marks=pytest.mark.xfail(strict=True, reason="/proc lists no handshake as the process's")),
    ],
)
def test_waits_for_a_handshake_in_progress_at_its_start(host, generations, way):
    old, q = generations(b"1", "0.0.0.0")
    with HeldHandshakes() as hold:
        c = host.held_client("127.0.0.1")
        assert handshaking(c)
        if way == "group":
            w = host.waiter(old, "--min-wait", 0)
            w.wait_line("waiting for 1 handshake begun before the switch to end")
        else:  # as root: the generation runs as root here, and its /proc is closed to others
            w = Waiter([DRAIN, "--interval", "100", "--min-wait", "0", str(q.proc.pid)])
            host.started.append(w.proc)
        time.sleep(2.5)
        assert handshaking(c), "the handshake must still be in progress here"
        assert w.running(), f"returned while a handshake to its generation was in progress: {w.text}"
        hold.release()
    relay(c, b"1")
    time.sleep(0.5)
    assert w.running(), "returned while the player was relayed"
    c.close()
    assert w.wait(5) == 0, w.text


FLOOD = "127.0.0.78"  # the source address of the half-open handshakes that the raw socket sends


def synack_lifetime(retries):
    """How long the kernel keeps a handshake whose client sends its SYN once
    and never answers: the SYN-ACK sent and resent `retries` times, the
    waits doubling from 1 s up to 120 s, then one last wait."""
    return sum(min(2**i, 120) for i in range(retries + 1))


class SynAckRetries:
    """net.ipv4.tcp_synack_retries of the suite's network namespace set to
    `retries` for the block, then back."""

    PATH = "/proc/sys/net/ipv4/tcp_synack_retries"

    def __init__(self, retries):
        self.retries = retries

    def __enter__(self):
        with open(self.PATH) as f:
            self.before = f.read().strip()
        with open(self.PATH, "w") as f:
            f.write(str(self.retries))
        return self

    def __exit__(self, *exc):
        with open(self.PATH, "w") as f:
            f.write(self.before)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


SYN, RST = 0x02, 0x04


def syn(source_port, isn, to, flags=SYN):
    """A bare TCP SYN (or another segment of `flags`, with `isn` its
    sequence number) from FLOOD:`source_port` to the public port at `to`."""
    header = struct.pack("!HHIIBBHHH", source_port, PUBLIC, isn, 0, 5 << 4, flags, 65535, 0, 0)
    pseudo = socket.inet_aton(FLOOD) + socket.inet_aton(to) + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(header))
    return header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]


class HalfOpenFlood:
    """Half-open handshakes to the public port at `to`: SYNs from FLOOD sent
    once each over a raw socket (as root, the test's own set-up), whose
    handshakes nothing completes. An nftables table of the namespace's own
    drops every other segment from FLOOD to the public port, the resets the
    kernel answers their SYN-ACKs with among them, but its own resets
    (marked CS1 for the rule), with which it ends its handshakes at the
    end, as a test's handshakes left in progress would be in progress when
    the next test's waiter starts. resend(ports) sends the
    SYNs of `ports` again every second, as a client does whose SYN-ACKs do
    not reach it; the kernel then keeps their handshakes in progress beyond
    its SYN-ACK retries."""

    RULES = (
        "table inet qv_flood {\n"
        " chain input {\n"
        "  type filter hook input priority 0;\n"
        f"  ip saddr {FLOOD} tcp dport {PUBLIC} tcp flags & (syn) == 0 ip dscp != cs1 drop\n"
        " }\n"
        "}\n"
    )

    def __init__(self, to, count, first_port=30000):
        self.to = to
        self.ports = range(first_port, first_port + count)
        self.isn = {port: port * 7919 for port in self.ports}  # of each port's handshake
        self.stop = threading.Event()
        self.resender = None

    def __enter__(self):
        subprocess.run(["nft", "-f", "-"], input=self.RULES, text=True, check=True)
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
        self.raw.bind((FLOOD, 0))
        for port in self.ports:
            self.raw.sendto(syn(port, self.isn[port], self.to), (self.to, 0))
        return self

    def reset(self, port):
        self.raw.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0x20)  # CS1
        self.raw.sendto(syn(port, self.isn[port] + 1, self.to, RST), (self.to, 0))
        self.raw.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0)

    def reset_and_send(self, port, isn):
        """Resets the handshake from `port` and sends a SYN with `isn` right
        after it, on the same ports: a client trying again at once."""
        self.reset(port)
        self.isn[port] = isn
        self.raw.sendto(syn(port, isn, self.to), (self.to, 0))

    def resend(self, ports, for_at_most=120):
        def run():
            deadline = time.monotonic() + for_at_most
            while not self.stop.wait(1.0) and time.monotonic() < deadline:
                for port in ports:
                    self.raw.sendto(syn(port, self.isn[port], self.to), (self.to, 0))

        self.resender = threading.Thread(target=run, daemon=True)
        self.resender.start()

    def in_progress(self):
        """How many of its handshakes the kernel still has in progress."""
        local = f"{socket.inet_aton(self.to)[::-1].hex().upper()}:{PUBLIC:04X}"
        remote = socket.inet_aton(FLOOD)[::-1].hex().upper()
        with open("/proc/net/tcp") as f:
            return sum(
                1
                for row in f.read().splitlines()[1:]
                if (fields := row.split())[1] == local and fields[2].startswith(remote) and fields[3] == "03"
            )

    def __exit__(self, *exc):
        self.stop.set()
        if self.resender:
            self.resender.join(5)
        for port in self.ports:
            self.reset(port)
        deadline = time.monotonic() + 5
        while self.in_progress() > 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.raw.close()
        subprocess.run(["nft", "delete", "table", "inet", "qv_flood"], capture_output=True)


# A flood of half-open handshakes to a generation when it is switched away
# from, beside one player. The handshakes in progress then may still
# complete on its listener until the kernel gives them up, after its SYN-ACK
# retries (net.ipv4.tcp_synack_retries, 1 here: 3 s) ... unless their
# clients keep sending their SYNs, which keeps them in progress as long as
# they do. The waiter says one player, not the handshakes as players; it
# waits while the player is there, and once the player has left it returns
# no later than the SYN-ACK retries allow, although some of the handshakes
# are still kept in progress by their clients.
def test_half_open_flood_at_the_switch_keeps_it_no_longer_than_the_syn_ack_retries(host, generations):
    retries, margin = 1, 15.0
    life = synack_lifetime(retries)
    old, _ = generations(b"1", "127.0.0.1")
    c, tag = player("127.0.0.1")
    assert tag == b"1"
    with SynAckRetries(retries), HalfOpenFlood("127.0.0.1", 300) as flood:
        flood.resend(flood.ports[:20])
        assert flood.in_progress() > 20, "the flood must be in progress at the switch"
        switched = time.monotonic()
        w = host.waiter(old, "--min-wait", 0)
        w.wait_line("waiting for 1 player to leave")
        assert "301 players" not in w.text, w.text
        while time.monotonic() < switched + life + 2:
            assert w.running(), f"returned while the player was relayed: {w.text}"
            time.sleep(0.2)
        kept = flood.in_progress()
        assert kept >= 20, f"the resent handshakes must still be in progress here ({kept})"
        c.close()
        left = time.monotonic()
        rc = w.wait(max(0.0, switched + life - left) + margin)
        assert rc == 0, w.text
        assert "no player left" in w.text, w.text
        assert flood.in_progress() >= 20, "the waiter returned only when the resent handshakes had gone"


# A stand-in for a generation: a process in group `name` whose listener on
# the public port at 127.0.0.1 is in one SO_REUSEPORT group with the other
# stand-ins', greeting each client with `tag`. Given an index on its
# standard input, it has the kernel pick the group's listener of that index
# (the first one made is 0) for every new connection: the switch, as the
# steering makes it, without the steering's privileges.
STAND_IN = r"""
import ctypes, socket, struct, sys, threading
tag = sys.argv[1].encode()
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
l.bind(("127.0.0.1", int(sys.argv[2])))
l.listen(64)
clients = []
def serve():
    while True:
        c, _ = l.accept()
        c.sendall(tag)
        clients.append(c)
threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    program = ctypes.create_string_buffer(struct.pack("HBBI", 0x06, 0, 0, int(line)))  # return the index
    l.setsockopt(socket.SOL_SOCKET, 51, struct.pack("HL", 1, ctypes.addressof(program)))  # SO_ATTACH_REUSEPORT_CBPF
    print("picked", flush=True)
"""


def stand_in(host, name, tag):
    return host.ready(name, [sys.executable, "-c", STAND_IN, tag, str(PUBLIC)])


def pick(p, index):
    p.stdin.write(f"{index}\n")
    p.stdin.flush()
    assert p.stdout.readline() == "picked\n"


# A handshake in progress at the switch is reset by its client, which sends
# its SYN again at once on the same ports: the switch sends that to the
# newer generation, where it is in progress for the SYN-ACK retries (5 here:
# 63 s). It is not the handshake that the waiter of the old generation
# waits for: that one has gone, and the waiter returns.
def test_a_later_handshake_on_the_same_ports_is_not_waited_for(host):
    n, newer = next(numbers), next(numbers)
    old = stand_in(host, f"quelvane@{n}.service", "1")
    stand_in(host, f"quelvane@{newer}.service", "2")
    pick(old, 0)
    with SynAckRetries(5), HalfOpenFlood("127.0.0.1", 1) as flood:
        assert flood.in_progress() == 1
        pick(old, 1)
        assert recv_exact(connect(PUBLIC, "127.0.0.1"), 1) == b"2", "the switch must send new clients to the newer one"
        w = host.waiter(n, "--min-wait", 0)
        w.wait_line("waiting for 1 handshake begun before the switch to end")
        time.sleep(0.5)
        assert w.running(), f"returned while the handshake of the switch was in progress: {w.text}"
        flood.reset_and_send(flood.ports[0], 4242)
        assert flood.in_progress() == 1, "the later SYN must be in progress, at the newer generation"
        assert w.wait(10) == 0, w.text
        assert flood.in_progress() == 1, "the later handshake must be in progress when the waiter decides"


# A generation that has stopped holds nothing: a group that does not exist
# at once, and one whose process has ended while a player was not taking in
# what was sent to it. The kernel goes on trying to deliver that, on its
# own, whether or not the generation runs.
def test_a_stopped_generation_holds_nothing(host, generations):
    w = host.waiter(next(numbers))
    assert w.wait(5) == 0
    assert "no quelvane process to wait for" in w.text, w.text

    n, q = generations(b"F", "127.0.0.1", then=flood)
    c = connect(PUBLIC, "127.0.0.1")
    c.sendall(handshake("drain.example"))
    assert recv_exact(c, 1) == b"F"
    deadline = time.monotonic() + 5
    while not any(state == "01" and int(unsent, 16) > 0 for state, unsent in server_sides(c)):
        assert time.monotonic() < deadline, f"the player's side never filled up: {server_sides(c)}"
        time.sleep(0.05)
    w = host.waiter(n, group=host.cgroup_path(f"quelvane@{n}.service"))
    w.wait_line("waiting for 1 player to leave")
    end(q)
    assert w.wait(5) == 0, w.text
    assert any(state == "04" for state, _ in server_sides(c)), (
        f"no socket left to the kernel (FIN_WAIT1) by the ended process: {server_sides(c)}"
    )
    c.close()


# A generation's group is looked for only where this deployment puts it:
# beside the waiter, in its slice, or where an earlier version of the
# package put it (system-quelvane.slice in the system.slice beside that
# slice). A group of the same name anywhere else (a container's or another
# deployment's slice, another slice), even one holding players, is not this
# deployment's generation: the waiter says it has nothing to wait for.
@pytest.mark.parametrize(
    "where, waited",
    [
        ("system.slice/system-quelvane.slice", True),
        ("elsewhere/quelvane.slice", False),
        ("elsewhere/system.slice/system-quelvane.slice", False),
        ("system.slice", False),
    ],
)
def test_waits_only_on_this_deployments_group(host, generations, where, waited):
    n, _ = generations(b"W", "127.0.0.1", slice=where)
    c, tag = player("127.0.0.1")
    assert tag == b"W"
    w = host.waiter(n, "--min-wait", 0, slice="quelvane.slice")
    if waited:
        w.wait_line("waiting for 1 player to leave")
        assert w.running()
        c.close()
        assert w.wait(10) == 0, w.text
        assert "no player left" in w.text, w.text
    else:
        assert w.wait(10) == 0, w.text
        assert "no quelvane process to wait for" in w.text, w.text
        c.close()


# What the waiter cannot work with is a usage error or a failure to read,
# status 2, said on standard error.
def test_refuses_what_it_cannot_work_with(host, place, tmp_path):
    bad = tmp_path / "bad"
    bad.write_text("mc.example:25565\n")
    public = place["public"]
    cases = [
        (["--cgroup", "quelvane@1.service"], "usage"),
        (["--public-file", public], "usage"),
        (["--cgroup", "quelvane@1.service", "--public-file", public, "123"], "usage"),
        (["--cgroup", "quelvane@1.service", "--public-file", str(tmp_path / "none")], "read "),
        (["--cgroup", "quelvane@1.service", "--public-file", str(bad)], "not an IP address"),
        (["--cgroup", "../x", "--public-file", public], "neither a path nor the name of a group"),
    ]
    for args, said in cases:
        r = subprocess.run([DRAIN, *args], capture_output=True, text=True, timeout=10, preexec_fn=host.join("w"))
        assert r.returncode == 2, (args, r.stderr)
        assert said in r.stderr, (args, r.stderr)
