"""Scale-out: three quelvane replicas behind a layer-4 load-balancing data path
built as a Kubernetes Service's nftables proxy builds it (service_proxy.py).

The test makes its own network: a "node" namespace with a bridge, and one
namespace per replica joined to that bridge by a veth pair. The service
address, its nftables rule, the readiness checker, the clients and the
stand-in game server (tests/ops/backend.pl) are in the node namespace; each
replica runs the built binary in its own. No address used here exists outside
these namespaces (198.18.0.0/15 is set aside for network tests), and they are
all removed when the suite ends, passed or failed (conftest.footprint).
"""

import json
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (BINARY, DRAIN, backend_answer, expected_summary, handshake_for, ping_pong, record_figures, start, status_request)
from footprint import sh
from service_proxy import ReadinessChecker, ServiceRule, enter_netns, in_netns

NODE_ADDRESS = "198.18.0.1"
REPLICAS = ["198.18.0.11", "198.18.0.12", "198.18.0.13"]
SERVICE = "198.18.1.1"
PORT = 25565
BACKEND_PORT = 25566
BACKEND = Path(__file__).resolve().parent / "backend.pl"
ROUTING = re.compile(r'^\[(?P<client>[0-9.]+):(?P<port>\d+)\] routing "lobby\.example\.com" -> ')
figures = {}


class Replica:
    def __init__(self, address, netns, proc):
        self.address, self.netns, self.proc = address, netns, proc

    def routing_lines(self):
        self.proc.read_lines(10**9, timeout=0.05)
        return sum(1 for m in self.proc.messages if ROUTING.match(m))

    def routed(self):
        """{client port: client address} of every client it has routed so far."""
        self.proc.read_lines(10**9, timeout=0.05)
        out = {}
        for m in self.proc.messages:
            r = ROUTING.match(m)
            if r:
                out[int(r.group("port"))] = r.group("client")
        return out


class Cluster:
    def __init__(self, node, replicas, rule, checker):
        self.node, self.replicas, self.rule, self.checker = node, replicas, rule, checker

    def replica_of(self, client_port, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.replicas:
                if client_port in r.routed():
                    return r
        raise AssertionError(f"no replica logged client port {client_port}")

    def counts(self):
        """Routing lines logged so far, by replica."""
        return {r.address: r.routing_lines() for r in self.replicas}


def netns_sh(ns, *cmd):
    return sh("ip", "netns", "exec", ns, *cmd)


def start_replica(fp, node, i, address, config, path):
    """quelvane on `config` (written at `path`) in a namespace of its own
    with `address`, joined to the node's bridge by veth pair number `i`."""
    ns = fp.name(f"r{i}")
    fp.add_netns(ns)
    sh("ip", "netns", "add", ns)
    netns_sh(node, "ip", "link", "add", f"v{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
    netns_sh(node, "ip", "link", "set", f"v{i}", "master", "br0", "up")
    netns_sh(ns, "ip", "link", "set", "lo", "up")
    netns_sh(ns, "ip", "addr", "add", f"{address}/24", "dev", "eth0")
    netns_sh(ns, "ip", "link", "set", "eth0", "up")
    proc = start(BINARY, path, wrapper=("ip", "netns", "exec", ns))
    fp.add_process(proc.proc.pid)
    summary = expected_summary(config)
    proc.read_lines(len(summary), timeout=10)
    assert proc.messages == summary
    return Replica(address, ns, proc)


def start_backend(fp, node, name, port):
    """The stand-in game server NAME on the node's address and `port`."""
    backend = subprocess.Popen(["ip", "netns", "exec", node, "perl", str(BACKEND), name, str(port), NODE_ADDRESS],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    fp.add_process(backend.pid)
    assert b"listening" in backend.stderr.readline(), "the stand-in game server did not start"
    return backend


@pytest.fixture(scope="module")
def cluster(footprint, tmp_path_factory):
    fp = footprint
    assert BINARY.is_file(), f"{BINARY} is not built"
    node = fp.name("node")
    fp.add_netns(node)
    sh("ip", "netns", "add", node)
    netns_sh(node, "ip", "link", "set", "lo", "up")
    netns_sh(node, "ip", "link", "add", "br0", "type", "bridge")
    netns_sh(node, "ip", "addr", "add", f"{NODE_ADDRESS}/24", "dev", "br0")
    netns_sh(node, "ip", "link", "set", "br0", "up")
    netns_sh(node, "ip", "route", "add", f"{SERVICE}/32", "dev", "br0")  # the service address is only rewritten

    backend = start_backend(fp, node, "lobby", BACKEND_PORT)

    config = {"listen": f"0.0.0.0:{PORT}",
              "routes": [{"serverAddress": "lobby.example.com", "backend": f"{NODE_ADDRESS}:{BACKEND_PORT}"}]}
    path = tmp_path_factory.mktemp("replica") / "config.json"
    path.write_text(json.dumps(config))
    replicas = [start_replica(fp, node, i, address, config, path) for i, address in enumerate(REPLICAS, 1)]

    rule = ServiceRule(node, SERVICE, PORT)
    rule.create()
    checker = ReadinessChecker(node, rule, REPLICAS, PORT)
    checker.start()
    try:
        checker.wait_applied(REPLICAS, timeout=10)
        yield Cluster(node, replicas, rule, checker)
    finally:
        checker.stop()
        for r in replicas:
            r.proc.stop()
        backend.terminate()
        backend.wait(5)
        backend.stderr.close()
        assert checker.error is None, checker.error


def open_session(timeout=5, service=SERVICE):
    """A status session through a service address: handshake, status request
    and answer. Returns the open socket (made in the node namespace by the
    caller's thread) and the answer of the game server it reached."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.connect((service, PORT))
        sent = handshake_for("lobby.example.com", 1) + status_request()
        s.sendall(sent)
        answer = backend_answer(s)
        assert answer["received"] == sent
        return s, answer
    except BaseException:
        s.close()
        raise


def session(timeout=5, service=SERVICE):
    return open_session(timeout, service)[0]


def many_sessions(count):
    ports = []
    for i in range(count):
        with session() as s:
            ping_pong(s, i)
            ports.append(s.getsockname()[1])
    return ports


# New connections to the service address spread over all three replicas: each
# logs a fair share of them, and sees the client's own address (the rule
# rewrites only the destination).
def test_new_connections_spread_over_every_replica(cluster):
    before = cluster.counts()
    count = 90
    ports = in_netns(cluster.node, many_sessions, count)
    deadline = time.monotonic() + 5
    while sum(cluster.counts().values()) < sum(before.values()) + count and time.monotonic() < deadline:
        pass
    # Lines are counted rather than matched by client port: connection
    # tracking may give a client a new source port when its tuple clashes with
    # an earlier connection's entry (the readiness checker's, say), and the
    # replica then logs that port.
    assert len(set(ports)) == count, ports
    after = cluster.counts()
    per_replica = {a: after[a] - before[a] for a in after}
    figures["connections per replica (of 90)"] = " / ".join(str(per_replica[a]) for a in REPLICAS)
    assert sum(per_replica.values()) == count, per_replica
    assert all(n >= 10 for n in per_replica.values()), per_replica  # expected 30 each
    clients = {c for r in cluster.replicas for c in r.routed().values()}
    assert clients == {NODE_ADDRESS}, clients


# A replica taken out of the rule (as a pod being deleted is) keeps relaying
# the pairs it already has, and gets no new connection until it is back.
def test_established_pair_outlives_removal_from_the_rule(cluster):
    def open_one():
        s = session()
        ping_pong(s, 1)
        return s

    held = in_netns(cluster.node, open_one)
    try:
        replica = cluster.replica_of(held.getsockname()[1])
    except BaseException:
        held.close()
        raise
    try:
        others = [a for a in REPLICAS if a != replica.address]
        cluster.checker.exclude(replica.address)
        cluster.checker.wait_applied(others)
        assert replica.address not in cluster.rule.listing()
        before = cluster.counts()
        for i in range(20):
            ping_pong(held, 100 + i)
            in_netns(cluster.node, many_sessions, 1)
        after = cluster.counts()
        assert after[replica.address] == before[replica.address], "a removed replica got a new connection"
        assert sum(after.values()) - sum(before.values()) == 20
    finally:
        cluster.checker.include(replica.address)
        held.close()
    cluster.checker.wait_applied(REPLICAS)


ROLLOUT = ["198.18.0.14", "198.18.0.15"]
ROLLOUT_SERVICE = "198.18.1.2"


# A rollout to a new routing table, as the Deployment of deploy/kubernetes
# does it: replica B, started with the new table, joins the Service; replica
# A, being stopped, leaves it and runs its preStop hook, the drain waiter. A's
# player keeps exchanging bytes, byte for byte, through the switch and after
# it; players who connect after the switch are routed by B's new table; the
# waiter returns within a second of A's last player leaving, and only then is
# A stopped. No connection is refused, reset or cut.
def test_rollout_to_a_new_table_drains_the_old_replica(cluster, footprint, tmp_path):
    fp, node = footprint, cluster.node
    assert DRAIN.is_file(), f"{DRAIN} is not built"
    netns_sh(node, "ip", "route", "add", f"{ROLLOUT_SERVICE}/32", "dev", "br0")
    new_backend = start_backend(fp, node, "lobby-v2", BACKEND_PORT + 1)
    tables = []
    for n, port in ((0, BACKEND_PORT), (1, BACKEND_PORT + 1)):
        config = {"listen": f"0.0.0.0:{PORT}",
                  "routes": [{"serverAddress": "lobby.example.com", "backend": f"{NODE_ADDRESS}:{port}"}]}
        path = tmp_path / f"config{n}.json"
        path.write_text(json.dumps(config))
        tables.append((config, path))
    old = start_replica(fp, node, 4, ROLLOUT[0], *tables[0])
    new = None
    rule = ServiceRule(node, ROLLOUT_SERVICE, PORT, table="quelvane_rollout")
    rule.create()
    checker = ReadinessChecker(node, rule, ROLLOUT, PORT)  # B is not ready until it runs
    checker.start()
    threads = []
    try:
        checker.wait_applied(ROLLOUT[:1], timeout=10)
        player, answer = in_netns(node, open_session, 5, ROLLOUT_SERVICE)
        assert answer["backend"] == "lobby"
        pinger, dialer = Pinger(node, player), Dialer(node, ROLLOUT_SERVICE)
        threads = [pinger, dialer]
        for t in threads:
            t.start()
        time.sleep(0.5)

        new = start_replica(fp, node, 5, ROLLOUT[1], *tables[1])
        checker.wait_applied(ROLLOUT, timeout=10)
        checker.exclude(ROLLOUT[0])  # A is being deleted: the Service stops sending it players
        switched = checker.wait_applied(ROLLOUT[1:])
        waiter = subprocess.Popen([str(DRAIN), "--interval", "100", str(old.proc.proc.pid)],
                                  stderr=subprocess.PIPE, text=True)
        fp.add_process(waiter.pid)
        time.sleep(2.0)
        assert waiter.poll() is None, "the waiter returned while A still had its player"
        s, answer = in_netns(node, open_session, 5, ROLLOUT_SERVICE)
        s.close()
        assert answer["backend"] == "lobby-v2", "a player after the switch was not routed by the new table"

        for t in threads:
            t.halt.set()
            t.join(10)
        assert pinger.error is None, f"A's player noticed the rollout: {pinger.error!r}"
        assert pinger.pings > 40, pinger.pings
        player.close()
        left = time.monotonic()
        assert waiter.wait(5) == 0, waiter.stderr.read()
        drained = time.monotonic() - left
        assert old.proc.proc.poll() is None, "A ended before its waiter returned"
        old.proc.proc.terminate()  # only now is A stopped
        old.proc.proc.wait(5)
    finally:
        for t in threads:
            t.halt.set()
            t.join(10)
        checker.stop()
        for r in (old, new):
            if r:
                r.proc.stop()
        new_backend.terminate()
        new_backend.wait(5)
        new_backend.stderr.close()
    assert checker.error is None, checker.error

    figures["rollout: last player left to waiter returned s"] = round(drained, 3)
    figures["rollout: new players during the rollout (all served)"] = len(dialer.outcomes)
    assert drained < 1.0, f"the waiter returned {drained:.2f} s after the last player left"
    assert [o for o in dialer.outcomes if o[1] != "ok"] == []
    assert len(dialer.reached) >= 20, dialer.reached
    after = {name for started, name in dialer.reached if started > switched + 0.05}
    assert after == {"lobby-v2"}, after
    assert {name for started, name in dialer.reached if started < switched} <= {"lobby", "lobby-v2"}


class Pinger(threading.Thread):
    """A player on a live replica: one session, a ping every 50 ms until
    stopped (at most 60 s); `error` holds whatever went wrong."""

    def __init__(self, node, sock):
        super().__init__(daemon=True)
        self.node, self.sock, self.error, self.pings = node, sock, None, 0
        self.halt = threading.Event()

    def run(self):
        end = time.monotonic() + 60
        try:
            while not self.halt.is_set() and time.monotonic() < end:
                ping_pong(self.sock, self.pings)
                self.pings += 1
                time.sleep(0.05)
        except BaseException as e:
            self.error = e


class Dialer(threading.Thread):
    """New players: a session through the service address every 25 ms until
    stopped (at most 60 s). `outcomes` lists (start time, "ok" | "refused" |
    error text); `reached` lists (start time, game server) of those that were
    served."""

    def __init__(self, node, service=SERVICE):
        super().__init__(daemon=True)
        self.node, self.service, self.outcomes, self.reached = node, service, [], []
        self.halt = threading.Event()

    def run(self):
        enter_netns(self.node)
        end = time.monotonic() + 60
        while not self.halt.is_set() and time.monotonic() < end:
            started = time.monotonic()
            try:
                s, answer = open_session(2, self.service)
                with s:
                    ping_pong(s, 7)
                self.reached.append((started, answer["backend"]))
                self.outcomes.append((started, "ok"))
            except ConnectionRefusedError:
                self.outcomes.append((started, "refused"))
            except Exception as e:
                self.outcomes.append((started, f"{type(e).__name__}: {e}"))
            time.sleep(0.025)


# A replica that is killed stops receiving new connections right after the
# checker notices (within 2 s), while the players of the other replicas notice
# nothing: their sessions keep relaying and every new connection that the
# rule sends to a live replica succeeds. With no replica left, new
# connections are refused at once instead of hanging.
def test_killed_replica_leaves_the_rule(cluster):
    victim = cluster.replicas[0]
    live = cluster.replicas[1:]
    # One held session on each live replica (new sessions until each has one).
    held = {}
    for _ in range(60):
        s = in_netns(cluster.node, session)
        r = cluster.replica_of(s.getsockname()[1])
        if r in live and r.address not in held:
            held[r.address] = s
        else:
            s.close()
        if len(held) == len(live):
            break
    assert len(held) == len(live), "no session reached every live replica"
    pingers = [Pinger(cluster.node, s) for s in held.values()]
    dialer = Dialer(cluster.node)
    for t in pingers + [dialer]:
        t.start()
    try:
        time.sleep(0.5)
        killed = time.monotonic()
        victim.proc.proc.send_signal(signal.SIGKILL)
        survivors = [r.address for r in live]
        applied = cluster.checker.wait_applied(survivors, timeout=10)
        noticed = max(t for t, what, e in cluster.checker.events if what == "down" and e == victim.address)
        time.sleep(3.5)  # past the 2 s window, with time to spare for new connections
    finally:
        dialer.halt.set()
        for p in pingers:
            p.halt.set()
        for t in pingers + [dialer]:
            t.join(10)
        for s in held.values():
            s.close()

    for p in pingers:
        assert p.error is None, f"a player of a live replica noticed: {p.error!r}"
        assert p.pings > 20, p.pings
    outcomes = dialer.outcomes
    # A session already under way on the victim when it was killed ends with
    # it (the kernel closes what the process held); every one begun after the
    # kill is refused or succeeds.
    other = [o for o in outcomes if o[1] not in ("ok", "refused") and o[0] >= killed]
    assert other == [], other
    refused = [t for t, o in outcomes if o == "refused"]
    assert refused, "no new connection went to the killed replica: the test saw nothing"
    last = max(refused)
    after_window = [t for t, o in outcomes if t > noticed + 2.0]
    assert len(after_window) >= 10, "too few connections after the window to tell"
    figures["killed replica: kill to checker noticing s"] = round(noticed - killed, 3)
    figures["killed replica: noticing to rule rewritten s"] = round(applied - noticed, 3)
    figures["killed replica: last new connection to it, after noticing s"] = round(last - noticed, 3)
    figures["connections refused by the killed replica"] = len(refused)
    figures["new connections during the kill (all others succeeded)"] = len(outcomes)
    assert last - noticed < 2.0, f"the killed replica got new connections {last - noticed:.2f} s after noticing"
    assert all(o == "ok" for t, o in outcomes if t > applied + 0.05)

    for r in live:
        r.proc.proc.send_signal(signal.SIGKILL)
    cluster.checker.wait_applied([], timeout=10)

    def refused_now():
        s = socket.socket()
        s.settimeout(2)
        started = time.monotonic()
        try:
            with pytest.raises(ConnectionRefusedError):
                s.connect((SERVICE, PORT))
        finally:
            s.close()
        return time.monotonic() - started

    assert in_netns(cluster.node, refused_now) < 0.5


def teardown_module():
    if figures:
        record_figures("scaleout", figures)
