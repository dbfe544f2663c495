"""Broken peers and scarce resources: backends and clients that reset, stall
or crawl, name servers that fail, a process short of descriptors, and writes
into dead connections. While each fault runs, healthy clients keep streaming
through the same process and check every byte they get back; afterwards the
process must hold the descriptors it held before the fault."""

import collections
import fcntl
import hashlib
import json
import os
import random
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest

from conftest import (
    AS,
    BINARY,
    SOCKET_TIMEOUT,
    _listening_ports,
    as_unprivileged,
    sanitized,
    sanitizer_options_for_unprivileged,
    shared_dir,
    unprivileged_copy,
    client_tag,
    connect,
    handshake,
    recv_exact,
)

MIB = 1 << 20
LISTEN = "127.0.0.1:0"
HEALTHY = "healthy.example"
POOLED_PIPES_PER_LOOP = 32  # the pipe pool's limit per loop thread


# ---------------------------------------------------------------------------
# Looking at the process from outside


def proc_field(path, prefix, index):
    """The `index`th word, as a number, of the line of `path` that starts with `prefix`."""
    with open(path) as f:
        for line in f:
            if line.startswith(prefix):
                return int(line.split()[index])
    raise AssertionError(f"no {prefix!r} in {path}")


def rss_kib(pid):
    return proc_field(f"/proc/{pid}/status", "VmRSS:", 1)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def _udp_inodes(pid):
    inodes = set()
    for table in ("udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                inodes.update(row.split()[9] for row in f.read().splitlines()[1:])
        except OSError:
            pass
    return inodes


def descriptors(pid):
    """The process's open descriptors by kind: "pipe", "udp", "socket" (TCP),
    or the link text for anything else (epoll, eventfd, /dev/null, ...)."""
    kinds = collections.Counter()
    udp = None
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            if udp is None:
                udp = _udp_inodes(pid)
            kinds["udp" if link[8:-1] in udp else "socket"] += 1
        elif link.startswith("pipe:"):
            kinds["pipe"] += 1
        else:
            kinds[link] += 1
    return kinds


def pipe_problems(pid):
    """Pipes that the process holds at rest must be whole (both ends) and
    empty: a pooled pipe with bytes in it would hand them to another pair,
    and a lone end is a leak. Standard error, a pipe to the test, is left out."""
    ends = collections.defaultdict(list)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("pipe:") and fd not in ("0", "1", "2"):
            ends[link].append(fd)
    problems = []
    for link, fds in ends.items():
        if len(fds) != 2:
            problems.append(f"{link} held by descriptors {fds}")
            continue
        try:
            probe = os.open(f"/proc/{pid}/fd/{fds[0]}", os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue  # gone meanwhile
        try:
            waiting = struct.unpack("i", fcntl.ioctl(probe, termios.FIONREAD, b"\0\0\0\0"))[0]
        finally:
            os.close(probe)
        if waiting:
            problems.append(f"{link} holds {waiting} bytes")
    return problems


class FdBaseline:
    """What the process holds when idle, to compare with after a fault.

    Every kind must come back exactly, except pipes: a loop keeps up to
    POOLED_PIPES_PER_LOOP empty pipes for later transfers, so those may stay
    between the baseline and that bound, as long as each is whole and empty;
    and, where a test allows it, the resolver's UDP sockets (one per loop at
    most, not one per lookup)."""

    def __init__(self, q):
        self.pid = q.proc.pid
        self.base = descriptors(self.pid)

    def _problems(self, udp_per_loop):
        now = descriptors(self.pid)
        loops = thread_count(self.pid)
        problems = []
        for kind in set(now) | set(self.base):
            if kind == "pipe":
                limit = max(self.base["pipe"], 2 * POOLED_PIPES_PER_LOOP * loops)
                if now["pipe"] > limit:
                    problems.append(f"{now['pipe']} pipe ends, at most {limit} expected")
            elif kind == "udp" and udp_per_loop:
                if now["udp"] > loops:
                    problems.append(f"{now['udp']} UDP sockets, at most {loops} expected")
            elif now[kind] != self.base[kind]:
                problems.append(f"{kind}: {now[kind]}, baseline {self.base[kind]}")
        return problems or pipe_problems(self.pid)

    def settle(self, timeout=10.0, udp_per_loop=False):
        deadline = time.monotonic() + timeout
        while True:
            problems = self._problems(udp_per_loop)
            if not problems:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"descriptors not back to baseline after {timeout}s: {problems}")
            time.sleep(0.05)


# ---------------------------------------------------------------------------
# Peers


def reset(sock):
    """Closes with a reset (SO_LINGER 0) instead of an orderly end of stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def plain_echo(conn):
    """Sends every byte back without keeping it; passes end of stream on."""
    while True:
        chunk = conn.sock.recv(1 << 16)
        if not chunk:
            conn.eof.set()
            conn.sock.shutdown(socket.SHUT_WR)
            return
        conn.sock.sendall(chunk)


def stream(seed, chunk=64 * 1024):
    """An endless reproducible byte stream, chunk by chunk."""
    rng = random.Random(seed)
    while True:
        yield rng.randbytes(chunk)


class Prefix:
    """Checks that what arrives is the start of `stream(seed)`, byte for byte."""

    def __init__(self, seed):
        self._source = stream(seed)
        self._expected = b""
        self.count = 0

    def feed(self, data):
        while len(self._expected) < len(data):
            self._expected += next(self._source)
        if data != self._expected[: len(data)]:
            raise AssertionError(f"corrupted stream after {self.count} good bytes")
        self._expected = self._expected[len(data) :]
        self.count += len(data)


def flood(sock, seed, until=None):
    """Sends `stream(seed)` until a send fails (the peer went) or `until` is set;
    returns the number of bytes the kernel took."""
    sent = 0
    try:
        for chunk in stream(seed):
            if until is not None and until.is_set():
                return sent
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        return sent


TCP_CLOSE = 7  # the state of a socket whose peer reset it (a FIN leaves it in CLOSE_WAIT)


def drain(sock, check, timeout=SOCKET_TIMEOUT):
    """Reads into `check` until end of stream or reset; returns how it ended.
    A reset reports its error once, to whichever call comes first: when a
    sender thread on the same socket took it, the read sees only a zero
    return, and the socket's state tells the reset."""
    deadline = time.monotonic() + timeout
    try:
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(1 << 16)
            if not chunk:
                state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                return "reset" if state == TCP_CLOSE else "eof"
            check.feed(chunk)
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "timeout"


def in_background(fn, *args):
    """Runs fn(*args) in a thread; .join() returns its result or raises its error."""
    box = {}

    def run():
        try:
            box["result"] = fn(*args)
        except BaseException as exc:  # handed to the joiner
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()

    class Handle:
        @staticmethod
        def join(timeout=30.0):
            t.join(timeout)
            assert not t.is_alive(), f"{fn.__name__} still running after {timeout}s"
            if "error" in box:
                raise box["error"]
            return box.get("result")

    return Handle


class HealthyClient:
    """One routed client that streams to an echo backend until told to stop,
    then half-closes and checks that the echo is exactly what it sent."""

    def __init__(self, port, seed, stop, pause):
        self.sock = connect(port, timeout=30)
        self.first = handshake(HEALTHY)
        self.seed, self.stop, self.pause = seed, stop, pause
        self.sent = hashlib.sha256(self.first)
        self.sent_count = len(self.first)
        self.received = 0
        self.got = hashlib.sha256()
        self._sender = in_background(self._send)
        self._receiver = in_background(self._receive)

    def _send(self):
        self.sock.sendall(self.first)
        for chunk in stream(self.seed, 16 * 1024):
            if self.stop.is_set():
                break
            self.sock.sendall(chunk)
            self.sent.update(chunk)
            self.sent_count += len(chunk)
            time.sleep(self.pause)
        self.sock.shutdown(socket.SHUT_WR)

    def _receive(self):
        while True:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return
            self.got.update(chunk)
            self.received += len(chunk)

    def check(self, timeout):
        errors = []
        for worker in (self._sender, self._receiver):
            try:
                worker.join(timeout)
            except BaseException as exc:
                errors.append(exc)
        if not errors:  # never close a socket that a thread may still use
            self.sock.close()
        if errors:
            raise errors[0]
        assert (self.received, self.got.hexdigest()) == (self.sent_count, self.sent.hexdigest()), (
            f"healthy client {self.seed}: sent {self.sent_count} bytes, got back {self.received}, "
            "or different bytes"
        )


class Healthy:
    """Healthy clients that keep streaming through quelvane during a fault.

    progress() tells how many bytes have come back so far, so a test can show
    that the relay went on while the fault was in play."""

    def __init__(self, port, count=4, pause=0.01):
        self.stop = threading.Event()
        self.clients = [HealthyClient(port, 1000 + i, self.stop, pause) for i in range(count)]
        # The fault is for pairs that already relay: wait until every client
        # has had an echo (on a loaded machine a dial may still be under way).
        deadline = time.monotonic() + 10
        while any(c.received == 0 for c in self.clients):
            assert time.monotonic() < deadline, "healthy clients were not relayed within 10 s"
            time.sleep(0.01)

    def progress(self):
        return sum(c.received for c in self.clients)

    def wait_progress(self, since, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.progress() <= since:
            assert time.monotonic() < deadline, f"healthy clients got nothing back for {timeout}s"
            time.sleep(0.02)

    def finish(self, timeout=30.0):
        self.stop.set()
        for c in self.clients:
            c.check(timeout)


def warm_up(port, rounds=8):
    """A few echoed transfers, so that every loop has set up what it keeps
    (reactor descriptors, pooled pipes) before a baseline is taken."""
    for i in range(rounds):
        with connect(port) as c:
            data = handshake(HEALTHY) + random.Random(i).randbytes(256 * 1024)
            sender = in_background(c.sendall, data)
            assert recv_exact(c, len(data)) == data
            sender.join()


def start(quelvane, backend, routes=(), default=None, debug=False, **kwargs):
    """quelvane with an echo backend for the healthy clients next to `routes`,
    warmed up; returns (quelvane, baseline)."""
    echo_backend = backend(plain_echo, timeout=60)
    cfg = {"listen": LISTEN, "routes": [{"serverAddress": a, "backend": b} for a, b in [*routes, (HEALTHY, echo_backend.addr)]]}
    if default is not None:
        cfg["default"] = default
    if debug:
        cfg["logLevel"] = "debug"
    q = quelvane(cfg, **kwargs)
    warm_up(q.port)
    q.wait_sockets(1)  # the listener only: the warm-up's pairs are gone
    return q, FdBaseline(q)


def still_serves(port):
    """A routed client is echoed."""
    with connect(port) as c:
        c.sendall(handshake(HEALTHY) + b"still there")
        assert recv_exact(c, len(handshake(HEALTHY)) + 11) == handshake(HEALTHY) + b"still there"


# ---------------------------------------------------------------------------
# Faulty pairs: each client announces a number after its handshake; the
# client then sends stream(n) and the backend sends stream(BACK + n), so both
# ends can check what reaches them.

BACK = 1_000_000


def announce(address, n):
    return handshake(address) + struct.pack(">I", n)


def read_announcement(conn, address):
    first = handshake(address)
    conn.read_exact(len(first) + 4)
    assert bytes(conn.data[: len(first)]) == first
    return struct.unpack(">I", conn.data[len(first) : len(first) + 4])[0]


def run_all(fn, count, timeout=30.0):
    """fn(0) ... fn(count - 1) at the same time; returns their results."""
    handles = [in_background(fn, i) for i in range(count)]
    return [h.join(timeout) for h in handles]


# ---------------------------------------------------------------------------
# Backends that fail


def test_backend_reset_mid_transfer(quelvane, backend):
    """Backends that reset while bytes flow both ways: each client gets an
    uncorrupted start of its backend's stream, then a reset, and quelvane
    lets go of both sockets."""
    count = 20
    address = "resets.example"

    def take_some_then_reset(conn):
        n = read_announcement(conn, address)
        stop = threading.Event()
        sender = in_background(flood, conn.sock, BACK + n, stop)
        check = Prefix(n)
        while check.count < 256 * 1024:
            chunk = conn.sock.recv(1 << 16)
            assert chunk, "end of stream before the reset"
            check.feed(chunk)
        stop.set()
        sender.join()  # the socket's buffers are still full both ways
        reset(conn.sock)

    resetter = backend(take_some_then_reset)
    q, fds = start(quelvane, backend, routes=[(address, resetter.addr)])
    healthy = Healthy(q.port)
    before = healthy.progress()

    def one_client(n):
        with connect(q.port) as c:
            c.sendall(announce(address, n))
            sender = in_background(flood, c, n)
            check = Prefix(BACK + n)
            ended = drain(c, check)
            sender.join()
            return ended, check.count

    results = run_all(one_client, count)
    for conn in resetter.wait_conns(count):
        resetter.wait_done(conn)  # raises what the backend found wrong
    # The backend's reset reaches each client as a reset: a stream cut short
    # never looks complete.
    assert {ended for ended, _ in results} == {"reset"}, results
    healthy.wait_progress(before)
    healthy.finish()
    fds.settle()
    still_serves(q.port)
    assert q.alive()


def test_backend_that_never_reads_holds_the_client_back(quelvane, backend):
    """Clients push 64 MiB each at backends that accept and read nothing: the
    clients stall and quelvane's memory stays flat (back-pressure, not
    buffering). Once the backends read, every byte the clients got rid of
    arrives, in order."""
    count, attempt = 3, 64 * MIB
    address = "stuck.example"
    release = threading.Event()

    def read_nothing_until_released(conn):
        n = read_announcement(conn, address)
        assert release.wait(60)
        check = Prefix(n)
        while chunk := conn.sock.recv(1 << 16):
            check.feed(chunk)
        conn.checked = n, check.count

    stuck = backend(read_nothing_until_released, timeout=60)
    q, fds = start(quelvane, backend, routes=[(address, stuck.addr)])
    healthy = Healthy(q.port)
    rss_before = rss_kib(q.proc.pid)
    before = healthy.progress()

    def push(n):
        """Sends stream(n) until 64 MiB or until the kernel takes nothing for 3 s."""
        c = connect(q.port)
        c.sendall(announce(address, n))
        c.settimeout(3)
        sent = 0
        chunks = stream(n, MIB)
        pending = memoryview(b"")
        try:
            while sent < attempt:
                if not pending:
                    pending = memoryview(next(chunks))
                k = c.send(pending)
                pending = pending[k:]
                sent += k
        except socket.timeout:
            pass
        return c, sent

    pushed = run_all(push, count, timeout=120)
    rss_stalled = rss_kib(q.proc.pid)
    healthy.wait_progress(before)
    try:
        for _, sent in pushed:
            assert sent < attempt, f"a client got rid of all {attempt} bytes: nothing held it back"
        growth = rss_stalled - rss_before
        assert growth < 16 * 1024, f"RSS grew by {growth} KiB while clients pushed {[s for _, s in pushed]} bytes"

        release.set()
        for c, _ in pushed:
            c.shutdown(socket.SHUT_WR)
        conns = stuck.wait_conns(count)
        for conn in conns:
            stuck.wait_done(conn, timeout=60)
        assert dict(conn.checked for conn in conns) == {n: sent for n, (_, sent) in enumerate(pushed)}
        for c, _ in pushed:
            assert c.recv(1) == b""  # the backend's end, passed on
    finally:
        for c, _ in pushed:
            c.close()
    healthy.finish()
    fds.settle()


# ---------------------------------------------------------------------------
# Clients that fail


@pytest.mark.parametrize("how", ["reset", "half-close-then-reset"])
def test_client_reset_mid_stream(quelvane, backend, how):
    """Clients that reset while their backends stream to them (after ending
    their own side first, in the second case): each backend gets an
    uncorrupted start of its client's stream, or all of it before the end of
    stream, and then loses its connection; quelvane lets go of both sockets."""
    count = 20
    address = "client-resets.example"
    backend_done_reading = collections.defaultdict(threading.Event)

    def stream_until_gone(conn):
        n = read_announcement(conn, address)
        sender = in_background(flood, conn.sock, BACK + n)
        check = Prefix(n)
        ended = drain(conn.sock, check, timeout=30)
        conn.result = n, ended, check.count
        backend_done_reading[n].set()
        # The client is gone, or only its side ended: either way quelvane
        # must close this side once the client has reset, which makes the
        # flood fail.
        sender.join(SOCKET_TIMEOUT)

    streamer = backend(stream_until_gone, timeout=30)
    q, fds = start(quelvane, backend, routes=[(address, streamer.addr)])
    healthy = Healthy(q.port)
    before = healthy.progress()

    def one_client(n):
        c = connect(q.port)
        c.sendall(announce(address, n))
        sent = len(announce(address, n))
        for chunk in stream(n):
            c.sendall(chunk)
            sent += len(chunk)
            if sent > 256 * 1024:
                break
        if how == "half-close-then-reset":
            c.shutdown(socket.SHUT_WR)
        check = Prefix(BACK + n)
        while check.count < 512 * 1024:
            chunk = c.recv(1 << 16)
            assert chunk, "end of stream before the reset"
            check.feed(chunk)
        if how == "half-close-then-reset":
            # A reset throws away what the client's kernel has not sent yet:
            # wait until the end of stream has gone through.
            assert backend_done_reading[n].wait(SOCKET_TIMEOUT)
        reset(c)
        return sent - len(announce(address, n))

    sent = run_all(one_client, count)
    conns = streamer.wait_conns(count)
    for conn in conns:
        streamer.wait_done(conn, timeout=30)
    by_client = {n: (ended, received) for n, ended, received in (conn.result for conn in conns)}
    for n in range(count):
        ended, received = by_client[n]
        if how == "half-close-then-reset":
            # The end of stream came before the reset, after every byte.
            assert (ended, received) == ("eof", sent[n])
        else:
            # A reset reaches the backend as a reset, never as an orderly end.
            assert ended == "reset" and received <= sent[n]
    healthy.wait_progress(before)
    healthy.finish()
    fds.settle()
    still_serves(q.port)
    assert q.alive()


def test_client_reset_after_half_close_with_a_quiet_backend(quelvane, backend):
    """A client ends its side, its backend reads that end and then waits
    quietly (as a server does that keeps a connection open for a late reply),
    and the client resets: the pair is dead and its sockets must go."""
    address = "quiet.example"
    stop = threading.Event()

    def read_then_wait(conn):
        conn.read_until_eof()
        stop.wait(30)

    quiet = backend(read_then_wait, timeout=30)
    q, fds = start(quelvane, backend, routes=[(address, quiet.addr)])
    try:
        c = connect(q.port)
        c.sendall(handshake(address) + b"last words")
        c.shutdown(socket.SHUT_WR)
        (conn,) = quiet.wait_conns(1)
        assert conn.eof.wait(SOCKET_TIMEOUT)
        reset(c)
        fds.settle(timeout=5)
    finally:
        stop.set()


# ---------------------------------------------------------------------------
# Slow clients


def closed_after(sock, start, trickle=b"", every=1.0, limit=20.0):
    """Seconds from `start` until the peer closes `sock`, sending the bytes of
    `trickle` one at a time, `every` seconds, meanwhile; asserts that nothing
    was received before the close."""
    deadline = start + limit
    pending = trickle
    next_send = time.monotonic()
    while time.monotonic() < deadline:
        if pending and time.monotonic() >= next_send:
            try:
                sock.send(pending[:1])
            except OSError:
                return time.monotonic() - start
            pending = pending[1:]
            next_send += every
        wait = min(deadline, next_send if pending else deadline) - time.monotonic()
        readable, _, _ = select.select([sock], [], [], max(0.0, wait))
        if readable:
            try:
                data = sock.recv(1 << 16)
            except ConnectionResetError:
                data = b""
            assert data == b"", f"received {data[:64]!r} before the close"
            return time.monotonic() - start
    raise AssertionError(f"still open after {limit}s")


# A byte every 1.5 s: seven reads by the 10 s deadline, which cuts the client.
# A byte a second: the tenth read, at 9 s, ends the capture first.
# The upper bounds leave a busy machine room; the log line tells the two apart.
CRAWLS = {
    1.5: ((9.5, 16.0), r"read after \d+ bytes: .+"),
    1.0: ((8.5, 16.0), r"could not parse handshake after 10 bytes"),
}


def test_handshake_a_byte_at_a_time_is_cut_within_ten_seconds(quelvane, backend):
    """Clients that send their handshake one byte at a time are cut by the
    deadline or by the read limit, whichever comes first; with no default
    backend nothing is ever sent to them and their route is never dialled."""
    per_pace = 5
    address = "a-rather-long-server-address.example"  # more handshake than 10 bytes
    never = backend(plain_echo)
    q, fds = start(quelvane, backend, routes=[(address, never.addr)], debug=True)
    healthy = Healthy(q.port)
    before = healthy.progress()

    def crawl(i):
        every = list(CRAWLS)[i % len(CRAWLS)]
        c = connect(q.port, timeout=20)
        try:
            return every, client_tag(c), closed_after(c, time.monotonic(), handshake(address), every)
        finally:
            c.close()

    results = run_all(crawl, per_pace * len(CRAWLS), timeout=40)
    for every, tag, elapsed in results:
        (low, high), failure = CRAWLS[every]
        assert low <= elapsed <= high, (every, elapsed)
        i, _ = q.wait_for(rf"{re.escape(tag)} handshake parse failed: {failure}")
        q.wait_line(f"{tag} no default backend, dropping", after=i)
    assert never.conns == []
    healthy.wait_progress(before)
    healthy.finish()
    fds.settle()


def test_two_thousand_silent_clients(quelvane, backend):
    """2,000 clients connect and send nothing: a routed client is echoed at
    once all the while, and all 2,000 are closed after the deadline."""
    count = 2000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 500:
        pytest.skip(f"needs {count + 500} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 500), hard))

    q, fds = start(quelvane, backend)
    healthy = Healthy(q.port)
    before = healthy.progress()
    silent = []
    try:
        start_time = time.monotonic()
        for _ in range(count):
            silent.append(connect(q.port))
        connected = time.monotonic()

        poller = select.poll()
        by_fd = {s.fileno(): s for s in silent}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        closed = {}

        def note_closes(wait_ms):
            for fd, _ in poller.poll(wait_ms):
                try:
                    data = by_fd[fd].recv(1)
                except ConnectionResetError:
                    data = b""
                assert data == b"", "a silent client was sent something"
                closed[fd] = time.monotonic()
                poller.unregister(fd)

        # While they wait: a routed client every half second, echoed at once.
        latencies = []
        while time.monotonic() < start_time + 9.0:
            t0 = time.monotonic()
            still_serves(q.port)
            latencies.append(time.monotonic() - t0)
            note_closes(500)
        assert max(latencies) < 1.0, latencies

        deadline = connected + 14.0
        while len(closed) < count and time.monotonic() < deadline:
            note_closes(100)
        assert len(closed) == count, f"{count - len(closed)} silent clients still open 14 s after connecting"
        # Not one before its deadline.
        assert min(closed.values()) - start_time >= 9.5, min(closed.values()) - start_time
    finally:
        for s in silent:
            s.close()
    drops = [m for m in q.messages if m.endswith(" no default backend, dropping")]
    assert len(drops) == count
    healthy.wait_progress(before)
    healthy.finish()
    fds.settle(timeout=15)


# ---------------------------------------------------------------------------
# Name servers that fail


class FakeDns:
    """A name server on a loopback address, port 53: answers A questions for
    the names in `addresses` (and AAAA with no records), stays silent for the
    names in `silent`, and answers "no such name" for everything else."""

    def __init__(self, addresses, silent):
        self.addresses, self.silent = addresses, set(silent)
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rng = random.Random()
        for _ in range(50):
            self.host = f"127.53.{rng.randrange(256)}.{rng.randrange(1, 255)}"
            try:
                self.sock.bind((self.host, 53))
                break
            except OSError:
                continue
        else:
            raise AssertionError("no free loopback address for port 53")
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            labels, pos = [], 12
            while pos < len(query) and query[pos]:
                labels.append(query[pos + 1 : pos + 1 + query[pos]].decode("ascii", "replace"))
                pos += 1 + query[pos]
            if pos + 5 > len(query):
                continue
            name = ".".join(labels).lower()
            qtype = struct.unpack(">H", query[pos + 1 : pos + 3])[0]
            self.queries.append((name, qtype))
            if name in self.silent:
                continue
            known = name in self.addresses
            answers = b""
            if known and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 5, 4) + socket.inet_aton(self.addresses[name])
            flags = 0x8180 | (0 if known else 3)  # a response; recursion desired and available; NXDOMAIN
            header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0)
            self.sock.sendto(header + query[12 : pos + 5] + answers, peer)

    def close(self):
        self._stop.set()
        self.sock.close()
        self._thread.join(2)


def private_resolver_wrapper(tmp_path, dns):
    """A command that runs quelvane in a mount namespace of its own, where
    /etc/resolv.conf names only `dns` and /etc/hosts knows only localhost."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {dns.host}\n")
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    script = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(resolv), str(hosts)]


def private_mounts_work():
    try:
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root: a mount namespace for a private resolv.conf, port 53")
@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare from util-linux")
def test_names_that_do_not_resolve(quelvane, backend, tmp_path):
    """A backend name that does not exist fails at once; one whose name server
    never answers fails at the 10 s dial limit; both with their dial line, and
    meanwhile other dials, by name or by address, go through at once."""
    if not private_mounts_work():
        pytest.skip("no mount namespace here (unshare --mount failed)")
    good = backend(plain_echo)
    names = {"nx": "missing.quelvane.test", "silent": "unanswered.quelvane.test", "good": "present.quelvane.test"}
    dns = FakeDns({names["good"]: "127.0.0.1"}, silent=[names["silent"]])
    try:
        routes = [(kind, f"{name}:{good.port}") for kind, name in names.items()] + [("literal", good.addr)]
        q, fds = start(quelvane, backend, routes=routes, wrapper=private_resolver_wrapper(tmp_path, dns))
        healthy = Healthy(q.port)
        before = healthy.progress()

        def unanswered(_):
            c = connect(q.port, timeout=20)
            try:
                c.sendall(handshake("silent"))
                return client_tag(c), closed_after(c, time.monotonic())
            finally:
                c.close()

        waiting = [in_background(unanswered, i) for i in range(3)]
        time.sleep(1.0)  # the lookups are under way

        t0 = time.monotonic()
        with connect(q.port) as c:
            c.sendall(handshake("nx"))
            assert closed_after(c, t0) < 5.0  # well before the hanging lookups' 10 s
            q.wait_for(rf"{re.escape(client_tag(c))} dial {names['nx']}:{good.port} failed: .*{names['nx']}.*", timeout=5)
        for kind in ("good", "literal"):
            t0 = time.monotonic()
            with connect(q.port) as c:
                c.sendall(handshake(kind) + b"ping")
                assert recv_exact(c, len(handshake(kind)) + 4, timeout=5) == handshake(kind) + b"ping"
            assert time.monotonic() - t0 < 5.0, kind

        for tag, elapsed in (w.join(20) for w in waiting):
            assert 9.0 <= elapsed <= 18.0, elapsed
            silent = re.escape(names["silent"])
            # The dial's deadline ("i/o timeout") or, just before it, the
            # resolver library's own ("Timeout while contacting DNS servers").
            q.wait_for(rf"{re.escape(tag)} dial {silent}:{good.port} failed: .*{silent}.*(?i:timeout|timed out).*", timeout=1)
        asked = {name for name, _ in dns.queries}
        assert set(names.values()) <= asked, dns.queries  # every lookup went to the fake name server
        healthy.wait_progress(before)
        healthy.finish()
        # The resolver may keep its socket while the unanswered questions run
        # out on its own schedule, but not one per lookup.
        fds.settle(udp_per_loop=True)
    finally:
        dns.close()


# ---------------------------------------------------------------------------
# Descriptor exhaustion


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit from util-linux")
def test_descriptor_exhaustion(quelvane, backend):
    """quelvane limited to 64 descriptors, and more silent clients than it can
    hold: it logs one "accept: ..." line per failed attempt, the pairs it
    already relays keep going, and once the silent clients leave it accepts
    and routes again and goes quiet."""
    limit = 64
    # On 2 CPUs (2 loops): the loops' own descriptors fit in the limit on any machine.
    q, fds = start(quelvane, backend, wrapper=["prlimit", f"--nofile={limit}:{limit}"], cpus=2)
    healthy = Healthy(q.port)
    accepting = len(q.raw_lines)
    silent = []
    try:
        for _ in range(2 * limit):
            silent.append(connect(q.port))
        first, m = q.wait_for(r"accept: (.+)", timeout=5, after=accepting)
        assert re.search(r"(?i)too many open files", m.group(1)), m.group(0)
        q.wait_for(r"accept: .+", timeout=5, after=first + 1)  # it keeps trying

        # The pairs relaying before go on while accepting fails.
        before = healthy.progress()
        healthy.wait_progress(before + 256 * 1024)
        assert len(q.raw_lines) > first + 1
    finally:
        for s in silent:
            s.close()

    # The silent clients' descriptors come back: accepting works again, the
    # failures stop, and a new client is routed.
    def accept_lines():
        return sum(m.startswith("accept: ") for m in q.messages)

    deadline = time.monotonic() + 10
    while True:
        seen = accept_lines()
        time.sleep(1.0)
        if accept_lines() == seen:
            break
        assert time.monotonic() < deadline, "accept failures go on after the silent clients left"
    still_serves(q.port)
    assert q.alive()
    healthy.finish()
    fds.settle()

    # No loop left spinning: the idle process uses (almost) no CPU.
    used = cpu_seconds(q.proc.pid)
    time.sleep(2.0)
    assert cpu_seconds(q.proc.pid) - used < 0.2
    assert q.alive()


def set_open_files(pid, soft):
    """Sets the soft descriptor limit of a running process. prlimit runs as the
    process's owner, who may change it without CAP_SYS_RESOURCE (which a
    container's root may lack); the hard limit stays, so that the soft one can
    be raised again."""
    owner = os.stat(f"/proc/{pid}").st_uid
    as_owner = as_unprivileged(owner) if owner != os.geteuid() else []
    subprocess.run([*as_owner, "prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True, timeout=10)


def open_files_limit(pid):
    return proc_field(f"/proc/{pid}/limits", "Max open files", 3)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def echoed(sock, data, timeout):
    """Whether `data` comes back on `sock` within `timeout` seconds."""
    try:
        return recv_exact(sock, len(data), timeout) == data
    except (AssertionError, OSError):
        return False


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit from util-linux")
@pytest.mark.skipif(sanitized(), reason="the sanitizers need descriptors of their own: UBSan's first type check of "
                    "an object probes memory through a pipe, and reports a false error when it cannot make one")
def test_out_of_descriptors_waits_quietly_and_accepts_when_one_is_freed(quelvane, backend):
    """With every descriptor taken by relayed pairs and 20 clients waiting,
    quelvane neither spins nor floods its log: a failed accept waits for a
    descriptor to be freed or for a short while. The clients stay in the
    listen queue: one is accepted within a second of a pair ending, and all
    of them once the limit is raised."""
    q, fds = start(quelvane, backend)
    pid = q.proc.pid
    raised = open_files_limit(pid)  # quelvane raised it to the hard limit
    # Exactly room for the held pairs, two descriptors each: with one left
    # over, an accept would succeed and its dial fail.
    held_pairs = 8
    limit = open_descriptors(pid) + 2 * held_pairs
    set_open_files(pid, limit)
    held, waiting = [], []
    try:
        for i in range(held_pairs):
            c = connect(q.port)
            hello = handshake(HEALTHY) + b"held %d" % i
            c.sendall(hello)
            assert echoed(c, hello, SOCKET_TIMEOUT), f"held pair {i} was not relayed"
            held.append(c)
        assert open_descriptors(pid) == limit, "quelvane holds descriptors beyond its pairs"

        accepting = len(q.raw_lines)
        greetings = [handshake(HEALTHY) + b"waiting %d" % i for i in range(20)]
        for g in greetings:
            c = connect(q.port)
            c.sendall(g)
            waiting.append(c)
        first, m = q.wait_for(r"accept: (.+)", timeout=5, after=accepting)
        assert re.search(r"(?i)too many open files", m.group(1)), m.group(0)

        # Three seconds out of descriptors: under a tenth of a core, and a
        # line per try, not a flood.
        lines, used = len(q.raw_lines), cpu_seconds(pid)
        time.sleep(3.0)
        cpu = cpu_seconds(pid) - used
        fresh = q.messages[lines:]
        assert q.alive()
        assert cpu < 0.3, f"{cpu:.2f} s of CPU in 3 s while out of descriptors"
        assert len(fresh) < 500, f"{len(fresh)} log lines in 3 s while out of descriptors"
        assert all(re.fullmatch(r"accept: (?i:too many open files)", line) for line in fresh), fresh[:5]
        ready, _, _ = select.select(waiting, [], [], 0)
        assert not ready, "a waiting client was accepted or dropped while no descriptor was free"

        # A pair ends: its descriptors go to a waiting client at once.
        reset(held.pop(0))
        ready, _, _ = select.select(waiting, [], [], 1.0)
        assert ready, "no waiting client accepted within 1 s of a pair ending"
        i = waiting.index(ready[0])
        assert echoed(ready[0], greetings[i], SOCKET_TIMEOUT), f"waiting client {i} was not relayed"

        # Descriptors for everyone: every other waiting client is served.
        set_open_files(pid, raised)
        for j, c in enumerate(waiting):
            if j != i:
                assert echoed(c, greetings[j], SOCKET_TIMEOUT), f"waiting client {j} was not relayed"
        assert q.alive()
    finally:
        for c in held + waiting:
            c.close()
    fds.settle()
    still_serves(q.port)


# ---------------------------------------------------------------------------
# Writes into dead connections
#
# A reset that arrives after the peer's end of stream makes the next write to
# that peer fail with EPIPE, which raises SIGPIPE unless the write says
# otherwise (splice cannot): the process must take it as the end of that pair
# and live on.


def client_ends_then_resets(port, n):
    """The backend streams; the client ends its side, waits until the backend
    has seen that end, then resets while bytes are still coming."""
    c = connect(port)
    c.sendall(announce(SIGPIPE_ROUTE, n))
    c.shutdown(socket.SHUT_WR)
    recv_exact(c, 256 * 1024)
    time.sleep(0.2)  # the end of stream reaches the backend
    reset(c)


def streams_to_client(conn):
    read_announcement(conn, SIGPIPE_ROUTE)
    flood(conn.sock, 7)


def client_streams(port, n):
    with connect(port) as c:
        c.sendall(announce(SIGPIPE_ROUTE, n))
        flood(c, n)


def backend_ends_then_resets(conn):
    """Ends its side, takes a little of the client's stream, then resets."""
    read_announcement(conn, SIGPIPE_ROUTE)
    conn.sock.shutdown(socket.SHUT_WR)
    conn.sock.recv(256 * 1024)
    time.sleep(0.2)  # quelvane is still writing
    reset(conn.sock)


SIGPIPE_ROUTE = "sigpipe.example"
SIGPIPE_CASES = {
    # case: (client, backend)
    "splice-to-client": (client_ends_then_resets, streams_to_client),
    "splice-to-backend": (client_streams, backend_ends_then_resets),
}


@pytest.mark.parametrize("case", list(SIGPIPE_CASES))
def test_writes_into_reset_peers_never_end_the_process(quelvane, backend, case):
    client, behaviour = SIGPIPE_CASES[case]
    count = 10
    dead = backend(behaviour)
    # A small receive window keeps quelvane's writes to the backend waiting
    # when the reset comes.
    dead.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    q, fds = start(quelvane, backend, routes=[(SIGPIPE_ROUTE, dead.addr)])
    healthy = Healthy(q.port)
    before = healthy.progress()
    run_all(lambda n: client(q.port, n), count)
    for conn in dead.wait_conns(count):
        dead.wait_done(conn)
    assert q.alive()
    healthy.wait_progress(before)
    healthy.finish()
    fds.settle()
    still_serves(q.port)
    assert q.alive()


def start_logging_to_pipe(tmp_path, backend_addr):
    """quelvane routing HEALTHY to `backend_addr`, with its standard error a
    pipe that the caller reads (or does not); returns (process, port, the
    pipe's reading end)."""
    config = (shared_dir() if AS else tmp_path) / "config.json"
    config.write_text(json.dumps({"listen": LISTEN, "routes": [{"serverAddress": HEALTHY, "backend": backend_addr}]}))
    config.chmod(0o644)
    log_read, log_write = os.pipe()
    # As shipped: the unprivileged user, whom a slow reader binds the same way.
    command = [*as_unprivileged(), unprivileged_copy(BINARY)] if AS else [BINARY]
    env = {**os.environ, **sanitizer_options_for_unprivileged()} if AS else None
    proc = subprocess.Popen([*command, str(config)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_write, env=env)
    os.close(log_write)
    deadline = time.monotonic() + 5
    while not _listening_ports(proc.pid):
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            proc.wait(5)
            os.close(log_read)
            raise AssertionError("not listening")
        time.sleep(0.01)
    return proc, min(_listening_ports(proc.pid)), log_read


def test_log_writes_into_a_closed_stderr_never_end_the_process(tmp_path, backend):
    """Whoever reads the log goes away: writing the next lines fails with
    EPIPE, and the process goes on serving."""
    echo_backend = backend(plain_echo)
    proc, port, log_read = start_logging_to_pipe(tmp_path, echo_backend.addr)
    try:
        os.close(log_read)  # nobody reads the log any more
        for _ in range(3):  # each routed client writes a routing line
            still_serves(port)
        time.sleep(0.2)
        assert proc.poll() is None, f"ended with status {proc.returncode}"
    finally:
        proc.kill()
        proc.wait(5)


class SlowLogReader:
    """Reads a log pipe at `rate` bytes per second, a quarter of a second's
    worth at a time, until `rate` is set to None, then as fast as it comes;
    keeps what it read."""

    def __init__(self, fd, rate):
        self.fd = fd
        self.rate = rate
        self.data = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            rate = self.rate
            if rate:
                time.sleep(0.25)
            ready, _, _ = select.select([self.fd], [], [], 1.0)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, rate // 4 if rate else 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self.data += chunk

    def lines(self):
        with self._lock:
            text = bytes(self.data)
        return text.split(b"\n")[:-1]  # whole lines only

    def stop(self):
        self.rate = None
        self._thread.join(5)


def test_a_slow_log_reader_paces_new_connections_and_stalls_nothing(tmp_path, backend):
    """Standard error read at 4 KB/s while 8 clients connect over and over for
    30 s: once the first 256 KiB of lines wait, new connections are served at
    the pace the reader takes their lines, steadily (never 3 s without one),
    none waits more than 10 s, a pair relayed from before echoes throughout,
    and every routing line arrives once the reader catches up."""
    rate, clients, seconds = 4096, 8, 30.0
    echo_backend = backend(plain_echo)
    proc, port, log_read = start_logging_to_pipe(tmp_path, echo_backend.addr)
    reader = SlowLogReader(log_read, rate)
    stop = threading.Event()
    served = []  # (when it was echoed, seconds it waited), all clients
    failures = []
    pings = []  # round trips of the pair relayed from before
    lock = threading.Lock()
    greeting = handshake(HEALTHY)
    try:
        pair = connect(port)
        pair.sendall(greeting)
        assert recv_exact(pair, len(greeting)) == greeting

        def ping():
            try:
                while not stop.is_set():
                    t = time.monotonic()
                    pair.sendall(b"ping")
                    assert recv_exact(pair, 4, timeout=5) == b"ping"
                    pings.append((t, time.monotonic() - t))
                    stop.wait(0.2)
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(f"relayed pair: {e!r}")

        def client(n):
            payload = b"client %d" % n
            while not stop.is_set():
                t = time.monotonic()
                try:
                    with connect(port, timeout=20) as c:
                        c.sendall(greeting + payload)
                        assert recv_exact(c, len(greeting) + len(payload), timeout=20) == greeting + payload
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(f"client {n}: {e!r} after {time.monotonic() - t:.1f} s")
                    return
                done = time.monotonic()
                with lock:
                    served.append((done, done - t))

        threads = [threading.Thread(target=ping, daemon=True)]
        threads += [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        stop.wait(seconds)
        stop.set()
        for t in threads:
            t.join(25)
        assert not failures, failures[:5]
        assert proc.poll() is None, f"ended with status {proc.returncode}"

        # Steady after the first 5 s (in which the first 256 KiB of lines fill).
        times = sorted(when - start for when, _ in served)
        marks = [5.0] + [t for t in times if 5.0 < t < seconds] + [seconds]
        gaps = [(b - a, a) for a, b in zip(marks, marks[1:])]
        longest, at = max(gaps)
        assert longest <= 3.0, f"no connection served for {longest:.1f} s from {at:.1f} s on ({len(served)} served)"
        longest_wait = max(wait for _, wait in served)
        assert longest_wait <= 10.0, f"a client waited {longest_wait:.1f} s"
        # Paced by the reader, and still served at its pace.
        late = [t for t in times if t > 5.0]
        assert len(late) >= (seconds - 5.0) * rate / 200, f"only {len(late)} served after the first 5 s"
        assert pings and pings[-1][0] > start + seconds - 1.0, "the relayed pair stopped echoing"
        slowest = max(rtt for _, rtt in pings)
        assert slowest < 1.0, f"the relayed pair waited {slowest:.2f} s"

        # The reader catches up: a routing line for every client, the pair's
        # included, whole.
        reader.rate = None
        expected = len(served) + 1
        deadline = time.monotonic() + 15
        while True:
            routed = [line for line in reader.lines() if b'routing "healthy.example"' in line]
            if len(routed) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert len(routed) == expected, f"{len(routed)} routing lines for {expected} routed connections"
        stamp = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
        for line in reader.lines():
            assert re.fullmatch(stamp + rb".+", line), line
        for line in routed:
            assert re.fullmatch(stamp + rb'\[127\.0\.0\.1:\d+\] routing "healthy\.example" -> \S+', line), line
        pair.close()
    finally:
        stop.set()
        proc.kill()
        proc.wait(5)
        reader.stop()
        os.close(log_read)
