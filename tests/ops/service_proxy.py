"""A layer-4 load-balancing data path made of the kernel's own pieces, the way
a Kubernetes Service in the proxy's nftables mode is: new connections to a
service address are spread over the ready endpoints by an nftables rule

    dnat to numgen random mod N map { 0 : ENDPOINT0, 1 : ENDPOINT1, ... }

and a readiness checker probes each endpoint over TCP and rewrites that rule,
in one `nft -f` transaction, whenever the set of ready endpoints changes.
Established connections keep their translation (connection tracking), so a
rule change only steers new ones. With no ready endpoint, new connections are
refused with a TCP reset, as the Service proxy does.

Everything runs inside a network namespace that the caller made (the rule is
written there with `ip netns exec`), and every wait is bounded.
"""

import ctypes
import os
import socket
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(name):
    """Moves the calling thread into the network namespace /run/netns/NAME;
    sockets it makes from then on live there."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {name}: {os.strerror(err)}")
    finally:
        os.close(fd)


def in_netns(name, fn, *args):
    """Runs fn(*args) on a thread inside the namespace and returns its result
    (a socket made there stays in that namespace wherever it is used)."""
    out = {}

    def body():
        try:
            enter_netns(name)
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class ServiceRule:
    """The nftables table that serves ADDRESS:PORT in namespace `netns`."""

    def __init__(self, netns, address, port, table="quelvane_service"):
        self.netns, self.address, self.port, self.table = netns, address, port, table

    def _nft(self, text):
        r = subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input=text, text=True,
                           capture_output=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError(f"nft -f: {r.stderr.strip()}\n{text}")

    def create(self):
        match = f"ip daddr {self.address} tcp dport {self.port}"
        self._nft(f"""\
table ip {self.table} {{
  chain prerouting {{ type nat hook prerouting priority -100; policy accept; {match} jump endpoints; }}
  chain output {{ type nat hook output priority -100; policy accept; {match} jump endpoints; }}
  chain endpoints {{ }}
  chain unserved {{ type filter hook output priority filter; policy accept; }}
}}
""")

    def apply(self, endpoints):
        """Points the service at `endpoints` (addresses, same port), or
        refuses it when there are none: flush and refill in one transaction,
        so no new connection ever meets a half-written rule."""
        t = self.table
        lines = [f"flush chain ip {t} endpoints", f"flush chain ip {t} unserved"]
        if endpoints:
            entries = ", ".join(f"{i} : {a}" for i, a in enumerate(endpoints))
            lines.append(f"add rule ip {t} endpoints dnat to numgen random mod {len(endpoints)} map {{ {entries} }}")
        else:
            lines.append(f"add rule ip {t} unserved ip daddr {self.address} tcp dport {self.port} "
                         f"reject with tcp reset")
        self._nft("\n".join(lines) + "\n")

    def listing(self):
        r = subprocess.run(["ip", "netns", "exec", self.netns, "nft", "list", "table", "ip", self.table],
                           text=True, capture_output=True, timeout=10)
        return r.stdout


class ReadinessChecker(threading.Thread):
    """Probes each endpoint with a TCP connect every `period` seconds (each
    probe bounded by `timeout`); an endpoint that fails `failure_threshold`
    probes in a row is not ready, one that answers is ready again. Whenever
    the ready set changes, the rule is rewritten. Endpoints can also be taken
    out by hand (`exclude`), as a pod being deleted is. Runs for at most
    `max_seconds`, then stops by itself.

    `events` lists (time.monotonic(), what, endpoint or ready list):
    "down" when a failure reaches the threshold, "up" when a probe succeeds
    again, "applied" after each rewrite."""

    def __init__(self, netns, rule, endpoints, port, period=0.2, timeout=0.2, failure_threshold=2, max_seconds=300):
        super().__init__(daemon=True)
        self.netns, self.rule, self.endpoints, self.port = netns, rule, list(endpoints), port
        self.period, self.timeout, self.failure_threshold = period, timeout, failure_threshold
        self.max_seconds = max_seconds
        self.events = []
        self.excluded = set()
        self._failures = {e: 0 for e in self.endpoints}
        self._ready = None
        self._halt = threading.Event()
        self._lock = threading.Lock()
        self.error = None

    def probe(self, endpoint):
        s = socket.socket()
        s.settimeout(self.timeout)
        try:
            s.connect((endpoint, self.port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def exclude(self, endpoint):
        with self._lock:
            self.excluded.add(endpoint)

    def include(self, endpoint):
        with self._lock:
            self.excluded.discard(endpoint)

    def stop(self):
        self._halt.set()
        self.join(10)

    def wait_applied(self, ready, timeout=5):
        """Waits until the rule serves exactly `ready`; returns when it was
        applied."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for when, what, value in reversed(self.events):
                if what == "applied":
                    if value == list(ready):
                        return when
                    break
            time.sleep(0.02)
        raise AssertionError(f"the rule never served {ready}: {self.events[-5:]}")

    def run(self):
        try:
            enter_netns(self.netns)
            end = time.monotonic() + self.max_seconds
            while not self._halt.is_set() and time.monotonic() < end:
                started = time.monotonic()
                self._round()
                self._halt.wait(max(0.0, self.period - (time.monotonic() - started)))
        except BaseException as e:  # seen by the test through .error
            self.error = e

    def _round(self):
        for e in self.endpoints:
            if self.probe(e):
                if self._failures[e] >= self.failure_threshold:
                    self.events.append((time.monotonic(), "up", e))
                self._failures[e] = 0
            else:
                self._failures[e] += 1
                if self._failures[e] == self.failure_threshold:
                    self.events.append((time.monotonic(), "down", e))
        with self._lock:
            ready = [e for e in self.endpoints if self._failures[e] < self.failure_threshold and e not in self.excluded]
        if ready != self._ready:
            self.rule.apply(ready)
            self._ready = ready
            self.events.append((time.monotonic(), "applied", ready))
