"""The relay after the handshake: bulk data, half-close in both directions,
backends that end first, many clients at once, and the handshake deadline."""

import fcntl
import hashlib
import os
import random
import re
import socket
import struct
import termios
import threading
import time

import pytest

from conftest import (
    AS,
    DEFAULT_PIPE_PAGES,
    LINE_RE,
    SOCKET_TIMEOUT,
    client_tag,
    connect,
    echo,
    handshake,
    recv_exact,
    recv_until_eof,
    record,
    send_then_close,
    can_grow_a_pipe,
    push_until_blocked,
    serve,
)

MIB = 1 << 20


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def hash_until_eof(sock, timeout=30.0):
    """(sha256, byte count) of everything up to end of stream."""
    h = hashlib.sha256()
    n = 0
    deadline = time.monotonic() + timeout
    while True:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(1 << 18)
        if not chunk:
            return h.hexdigest(), n
        h.update(chunk)
        n += len(chunk)


def send_then_shut(sock, data):
    sock.sendall(data)
    sock.shutdown(socket.SHUT_WR)


class Sender(threading.Thread):
    """Sends `data` and shuts down the write side, in the background."""

    def __init__(self, sock, data):
        super().__init__(daemon=True)
        self.sock, self.data, self.error = sock, data, None
        self.start()

    def run(self):
        try:
            send_then_shut(self.sock, self.data)
        except Exception as exc:
            self.error = exc

    def finish(self, timeout=30.0):
        self.join(timeout)
        assert not self.is_alive(), "sender still blocked"
        if self.error:
            raise self.error


# Each case: what the client sends first, and how quelvane is set up for it.
PATHS = {
    "routed": handshake("bulk.example") + b"\x01\x00",
    "default-after-failed-handshake": b"\x01\x7a",
}


@pytest.fixture(params=list(PATHS))
def path(request):
    return request.param


def serve_path(quelvane, path, target):
    if path == "routed":
        return serve(quelvane, routes=[("bulk.example", target.addr)])
    return serve(quelvane, routes=[("bulk.example", "127.0.0.1:1")], default=target.addr)


def test_bulk_both_ways_at_once(quelvane, backend, path):
    first = PATHS[path]
    to_backend, to_client = payload(8 * MIB, 1), payload(6 * MIB + 12345, 2)

    def bulk(conn):
        conn.read_exact(len(first))
        sender = Sender(conn.sock, to_client)
        conn.digest = hash_until_eof(conn.sock)
        sender.finish()

    target = backend(bulk)
    q = serve_path(quelvane, path, target)
    with connect(q.port) as c:
        c.sendall(first)
        sender = Sender(c, to_backend)
        assert hash_until_eof(c) == (sha(to_client), len(to_client))
        sender.finish()
    (conn,) = target.wait_conns(1)
    target.wait_done(conn, timeout=30)
    assert bytes(conn.data) == first
    assert conn.digest == (sha(to_backend), len(to_backend))
    q.wait_sockets(1)


def test_backend_that_ends_first(quelvane, backend, path):
    first = PATHS[path]
    reply = payload(3 * MIB + 7, 3)
    target = backend(send_then_close(reply, read_first=len(first)))
    q = serve_path(quelvane, path, target)
    with connect(q.port) as c:
        c.sendall(first)
        # Every byte the backend sent, then end of stream.
        assert hash_until_eof(c) == (sha(reply), len(reply))
    (conn,) = target.wait_conns(1)
    target.wait_done(conn)
    q.wait_sockets(1)


def test_client_half_close_still_gets_the_reply(quelvane, backend, path):
    first = PATHS[path]
    request = payload(300_000, 4)
    reply = payload(MIB + 3, 5)
    target = backend(record(reply=reply))  # replies only after end of stream
    q = serve_path(quelvane, path, target)
    with connect(q.port) as c:
        c.sendall(first)
        send_then_shut(c, request)
        assert hash_until_eof(c) == (sha(reply), len(reply))
    (conn,) = target.wait_conns(1)
    target.wait_done(conn)
    assert conn.eof.is_set() and bytes(conn.data) == first + request
    q.wait_sockets(1)


def test_backend_half_close_still_gets_the_request(quelvane, backend, path):
    first = PATHS[path]
    greeting = payload(256 * 1024, 6)
    late = payload(512 * 1024 + 1, 7)

    def greet_then_listen(conn):
        conn.read_exact(len(first))
        send_then_shut(conn.sock, greeting)
        conn.read_until_eof()

    target = backend(greet_then_listen)
    q = serve_path(quelvane, path, target)
    with connect(q.port) as c:
        c.sendall(first)
        assert hash_until_eof(c) == (sha(greeting), len(greeting))
        # The backend has ended its side; the client's side is still open.
        send_then_shut(c, late)
        (conn,) = target.wait_conns(1)
        target.wait_done(conn)
        assert recv_until_eof(c) == b""
    assert conn.eof.is_set() and bytes(conn.data) == first + late
    q.wait_sockets(1)


def reset(sock):
    """Closes with a reset instead of an orderly end of stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# A reset that arrives after the peer's end of stream makes the next write fail
# with EPIPE rather than ECONNRESET.
@pytest.mark.parametrize("who", ["client", "client-after-half-close", "backend"])
def test_peer_reset_mid_transfer_ends_the_pair_only(quelvane, backend, path, who):
    first = PATHS[path]
    flood = payload(16 * MIB, 8)
    backend_reset = threading.Event()

    def flood_client(conn):
        conn.read_exact(len(first))
        if who == "backend":
            conn.sock.sendall(flood[:MIB])
            time.sleep(0.2)
            reset(conn.sock)
            backend_reset.set()
            return
        try:
            conn.sock.sendall(flood)  # fails once the client has reset
        except OSError:
            pass

    target = backend(flood_client)
    q = serve_path(quelvane, path, target)
    c = connect(q.port)
    c.sendall(first)
    if who == "client-after-half-close":
        c.shutdown(socket.SHUT_WR)
    recv_exact(c, 64 * 1024)
    if who != "backend":
        reset(c)
    else:
        assert backend_reset.wait(SOCKET_TIMEOUT)
        try:
            recv_until_eof(c)  # the rest of what was relayed, then the end
        except ConnectionResetError:
            pass
        c.close()
    (conn,) = target.wait_conns(1)
    target.wait_done(conn)
    q.wait_sockets(1)
    # The process lives on and serves the next client.
    assert q.alive()
    with connect(q.port) as again:
        again.sendall(first)
        assert recv_exact(again, 1000) == flood[:1000]


def wait_acknowledged(sock, timeout=5.0):
    """Waits until the peer's kernel has acknowledged every byte sent on
    `sock`, so that resetting it discards none of them."""
    deadline = time.monotonic() + timeout
    while struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]:
        assert time.monotonic() < deadline, "bytes still unacknowledged"
        time.sleep(0.001)


def read_to_reset(sock, timeout=SOCKET_TIMEOUT):
    """Everything up to the peer's end, and how it ended: "eof" or "reset"."""
    data = bytearray()
    sock.settimeout(timeout)
    try:
        while chunk := sock.recv(1 << 16):
            data += chunk
    except ConnectionResetError:
        return bytes(data), "reset"
    return bytes(data), "eof"


# Small last bytes (a kick's disconnect packet) on many connections in a row,
# and large ones that go through the relay's bulk path (spliced, or copied
# where pipes are scarce).
LAST_BYTES = {"small": (100, 100), "large": (512 * 1024, 10)}


@pytest.mark.parametrize("size", list(LAST_BYTES))
@pytest.mark.parametrize("who", ["backend", "client"])
def test_last_bytes_before_a_reset_arrive_then_the_reset(quelvane, backend, who, size):
    """A peer that sends its last bytes and resets at once (a server kicking a
    player, a client that aborts right after its handshake and request): the
    other side receives every one of those bytes, then a reset, never an
    orderly end and never the reset alone."""
    tail_size, count = LAST_BYTES[size]
    hs = handshake("kick.example")

    def kick(conn):
        conn.read_exact(len(hs) + 4)
        n = struct.unpack(">I", bytes(conn.data[len(hs) :]))[0]
        conn.sock.sendall(payload(tail_size, n))
        wait_acknowledged(conn.sock)
        reset(conn.sock)

    def listen(conn):
        conn.data, conn.ending = read_to_reset(conn.sock)

    target = backend(kick if who == "backend" else listen)
    q = serve(quelvane, routes=[("kick.example", target.addr)])
    for n in range(count):
        c = connect(q.port)
        tail = payload(tail_size, n)
        if who == "backend":
            c.sendall(hs + struct.pack(">I", n))
            assert read_to_reset(c) == (tail, "reset"), f"connection {n}"
            c.close()
        else:
            c.sendall(hs + tail)
            wait_acknowledged(c)
            reset(c)
        (conn,) = target.wait_conns(n + 1)[n:]
        target.wait_done(conn)
        if who == "client":
            assert conn.ending == "reset", f"connection {n}"
            assert bytes(conn.data) == hs + tail, f"connection {n}: {len(conn.data)} bytes"
    q.wait_sockets(1)


@pytest.mark.parametrize("silent_sends", [b"", b"\x10"], ids=["nothing", "one-byte"])
def test_silent_client_does_not_delay_others(quelvane, backend, silent_sends):
    target = backend(echo)
    q = serve(quelvane, routes=[("a", target.addr)])
    with connect(q.port) as silent:
        silent.sendall(silent_sends)
        time.sleep(0.1)
        start = time.monotonic()
        with connect(q.port) as c:
            c.sendall(handshake("a") + b"quick")
            assert recv_exact(c, len(handshake("a")) + 5, timeout=5) == handshake("a") + b"quick"
        assert time.monotonic() - start < 5  # well before the silent one's 10 s deadline
        silent.settimeout(0.05)
        with pytest.raises(socket.timeout):
            silent.recv(1)  # still waiting, not closed


def test_many_concurrent_clients(quelvane, backend):
    count = 200
    backends = {"a": backend(echo), "b": backend(echo)}
    q = serve(quelvane, routes=[(name, b.addr) for name, b in backends.items()])
    clients = [connect(q.port, timeout=30) for _ in range(count)]
    go = threading.Barrier(count, timeout=30)
    results = [None] * count

    def run(i):
        c = clients[i]
        try:
            sent = handshake("ab"[i % 2]) + payload(20_000 + i, 100 + i)
            go.wait()
            sender = Sender(c, sent)
            got = recv_until_eof(c, timeout=30)
            sender.finish()
            results[i] = got == sent
        except Exception as exc:
            results[i] = exc
        finally:
            c.close()

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [True] * count
    # Each client went to the backend its handshake names, exactly once.
    assert [len(b.conns) for b in backends.values()] == [count // 2, count // 2]
    # Lines written by concurrent connections never interleave.
    assert all(LINE_RE.fullmatch(raw) for raw in q.raw_lines)
    routed = [m for m in q.messages if " routing " in m]
    assert len(routed) == count and len({m.split()[0] for m in routed}) == count
    q.wait_sockets(1, timeout=10)


def test_handshake_deadline(quelvane, backend):
    """Clients without a complete handshake after 10 s go to the default with
    exactly the bytes they sent; a routed pair has no such limit."""
    default = backend(record(reply=b"ok"))
    echo_backend = backend(echo, timeout=30)  # idle for longer than the deadline
    q = serve(quelvane, routes=[("echo", echo_backend.addr)], default=default.addr, debug=True)
    start = time.monotonic()
    routed = connect(q.port, timeout=20)
    routed.sendall(handshake("echo"))
    recv_exact(routed, len(handshake("echo")))
    silent = connect(q.port, timeout=20)
    partial = connect(q.port, timeout=20)
    partial.sendall(b"\x10\x00\x05")
    trickle = connect(q.port, timeout=20)

    # One byte every 2.5 s: reads keep arriving, but the deadline is not renewed.
    def trickle_bytes():
        for i in range(4):
            trickle.sendall(bytes([0x40 + i]))
            time.sleep(2.5)

    t = threading.Thread(target=trickle_bytes, daemon=True)
    t.start()
    try:
        conns = default.wait_conns(3, timeout=25)
        elapsed = time.monotonic() - start
        assert 9.5 <= elapsed <= 25, elapsed
        t.join(5)
        replays = {b"", b"\x10\x00\x05", b"\x40\x41\x42\x43"}
        settle = time.monotonic() + 2
        while {bytes(conn.data) for conn in conns} != replays and time.monotonic() < settle:
            time.sleep(0.02)
        by_prefix = {bytes(conn.data): conn for conn in conns}
        assert set(by_prefix) == replays

        for sock, sent in ((silent, b""), (partial, b"\x10\x00\x05"), (trickle, b"\x40\x41\x42\x43")):
            send_then_shut(sock, b"late")
            assert recv_until_eof(sock) == b"ok"
            conn = by_prefix[sent]
            default.wait_done(conn)
            assert bytes(conn.data) == sent + b"late"
        tags = {name: client_tag(s) for name, s in (("silent", silent), ("partial", partial), ("trickle", trickle))}

        # The routed pair, idle for longer than the deadline, still relays.
        routed.sendall(b"still here")
        assert recv_exact(routed, 10) == b"still here"
    finally:
        for s in (routed, silent, partial, trickle):
            s.close()

    # The lines come from the log's own thread: on a loaded machine they may
    # trail the connections they tell of.
    for tag in tags.values():
        q.wait_for(re.escape(tag) + r" handshake parse failed: .+", timeout=5)
    for name in ("partial", "trickle"):
        q.wait_for(re.escape(tags[name]) + r" raw hex .+", timeout=5)
    msgs = q.messages
    failed = {name: [m for m in msgs if m.startswith(tag + " ")] for name, tag in tags.items()}
    assert len(failed["silent"]) == 1 and re.fullmatch(r"\S+ handshake parse failed: read: .+", failed["silent"][0])
    assert re.fullmatch(r"\S+ handshake parse failed: read after 3 bytes: .+", failed["partial"][0])
    assert failed["partial"][1:] == [f"{tags['partial']} raw hex (3 bytes): 100005"]
    assert re.fullmatch(r"\S+ handshake parse failed: read after 4 bytes: .+", failed["trickle"][0])
    assert failed["trickle"][1:] == [f"{tags['trickle']} raw hex (4 bytes): 40414243"]
    # The time-out text is the same for all three.
    texts = {m.rsplit(": ", 1)[1] for lines in failed.values() for m in lines[:1]}
    assert len(texts) == 1, texts


def pipe_pages(pid):
    """Pages of pipe buffers that process `pid` holds (standard error left out)."""
    sizes = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if not link.startswith("pipe:") or fd in ("0", "1", "2") or link in sizes:
                continue
            probe = os.open(f"/proc/{pid}/fd/{fd}", os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue  # closed meanwhile
        try:
            sizes[link] = fcntl.fcntl(probe, fcntl.F_GETPIPE_SZ) // 4096
        finally:
            os.close(probe)
    return sum(sizes.values())


@pytest.mark.skipif(AS != "shipped", reason="needs an unprivileged quelvane under the default pipe budget")
def test_full_pipes_of_stuck_pairs_stay_within_the_user_budget(quelvane, backend):
    """Pairs whose backend reads nothing each hold a full pipe for as long as
    they last: more of them than the budget has room for at 1 MiB a pipe. The
    service keeps to its half of the user's budget, another process of the
    user can still grow a pipe, and a new bulk transfer goes through whole."""
    stuck_pairs = 72  # at 1 MiB a pipe, past the default budget of 64 MiB
    hold = threading.Event()
    stuck = backend(lambda conn: hold.wait(60), timeout=60)
    bulk = backend(echo)
    # On 2 CPUs: the budget is shared out per loop, and each loop's share
    # holds pipes of 1 MiB on any machine.
    q = serve(quelvane, routes=[("stuck.example", stuck.addr), ("bulk.example", bulk.addr)], cpus=2)

    clients = [connect(q.port, timeout=30) for _ in range(stuck_pairs)]
    try:
        for c in clients:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
            c.sendall(handshake("stuck.example"))
        pushers = [threading.Thread(target=push_until_blocked, args=(c, 256 * 1024, 1.0), daemon=True) for c in clients]
        for t in pushers:
            t.start()
        for t in pushers:
            t.join(60)
        held = pipe_pages(q.proc.pid)
        assert held <= DEFAULT_PIPE_PAGES // 2, f"quelvane holds {held} pages of pipes"
        assert can_grow_a_pipe(), "quelvane left the rest of its user no room for a pipe"

        data = payload(4 * MIB, 9)
        with connect(q.port) as c:
            c.sendall(handshake("bulk.example"))
            sender = Sender(c, data)
            assert hash_until_eof(c) == (sha(handshake("bulk.example") + data), len(data) + len(handshake("bulk.example")))
            sender.finish()
    finally:
        hold.set()
        for c in clients:
            c.close()
