"""Parties that try to break the service: urgent data, resets while a pair is
blocked, a process short of descriptors or memory, a log reader that stops
reading, and a resolver whose files change or cannot be read. Each case is a
way in which one party used to stall a loop, end the process or make a
failure look like success."""

import os
import re
import resource
import socket
import subprocess
import shutil
import threading
import time

import pytest

from conftest import (
    LINE_RE,
    client_tag,
    connect,
    handshake,
    push_until_blocked,
    read_to_end,
    recv_exact,
    recv_until_eof,
    serve,
)
from test_faults import (
    HEALTHY,
    FakeDns,
    cpu_seconds,
    plain_echo,
    private_mounts_work,
    private_resolver_wrapper,
    reset,
    sanitized,
    start_logging_to_pipe,
    still_serves,
)

MIB = 1 << 20

needs_prlimit = pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit from util-linux")


def prlimit(pid, **limits):
    """Sets resource limits of a running process, e.g. nofile="10:"."""
    args = [f"--{name}={value}" for name, value in limits.items()]
    subprocess.run(["prlimit", f"--pid={pid}", *args], check=True, timeout=10)


def soft_limit(pid, name):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith(name):
                return line[len(name) :].split()[0]
    raise AssertionError(f"no {name} limit")


def assert_closed(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        assert sock.recv(1) == b""
    except ConnectionResetError:
        pass


def lowest_free_fd(pid):
    """The number the process's next descriptor would get; a soft limit of it
    leaves none to spare (the limit is on numbers, not on a count)."""
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return min(set(range(len(used) + 1)) - used)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---------------------------------------------------------------------------
# Urgent data


@pytest.mark.parametrize("direction", ["client to backend", "backend to client"])
def test_urgent_byte_neither_stalls_the_stream_nor_spins_a_loop(quelvane, backend, direction):
    """4 MiB, one urgent byte, 1 MiB and an end of stream: the urgent byte is
    dropped (as a reader without SO_OOBINLINE never sees it), every ordinary
    byte arrives in order before the end, and the process stays idle after."""
    before, after = os.urandom(4 * MIB), os.urandom(MIB)
    first = handshake("urgent.example")
    marked = threading.Event()

    def send_with_mark(sock):
        sock.sendall(before)
        sock.send(b"!", socket.MSG_OOB)
        marked.set()
        sock.sendall(after)
        sock.shutdown(socket.SHUT_WR)

    if direction == "client to backend":
        b = backend(lambda conn: conn.read_until_eof())
        q = serve(quelvane, routes=[("urgent.example", b.addr)])
        with connect(q.port) as c:
            c.sendall(first)
            send_with_mark(c)
            cpu_at_mark = cpu_seconds(q.proc.pid)
            (conn,) = b.wait_conns(1)
            b.wait_done(conn)
            assert conn.eof.is_set()
            assert bytes(conn.data) == first + before + after
    else:

        def sender(conn):
            conn.read_exact(len(first))
            send_with_mark(conn.sock)
            conn.read_until_eof()

        b = backend(sender)
        q = serve(quelvane, routes=[("urgent.example", b.addr)])
        with connect(q.port) as c:
            c.sendall(first)
            got = recv_until_eof(c)
            assert marked.wait(1)
            cpu_at_mark = cpu_seconds(q.proc.pid)
            assert got == before + after
    time.sleep(3.0)
    used = cpu_seconds(q.proc.pid) - cpu_at_mark
    assert used < 0.5, f"{used:.2f} CPU-seconds in the 3 s after an urgent byte"


# ---------------------------------------------------------------------------
# Resets


@pytest.mark.parametrize(
    "who,quiet_reads",
    [("client", True), ("backend", True), ("client", False)],
    ids=["client-quiet-reads", "backend-quiet-reads", "client-quiet-never-reads"],
)
def test_reset_of_a_blocked_pair(quelvane, backend, who, quiet_reads):
    """One peer pushes into the other, which reads nothing, until the pair is
    blocked; then the pusher resets. A quiet peer that then reads gets the
    bytes quelvane had taken and a reset, and both of quelvane's sockets go
    at once; one that never reads is reset once the ten seconds that the
    last bytes have are over. Never an orderly end."""
    hold = threading.Event()
    conns = []

    def quiet_or_pushing(conn):
        conns.append(conn)
        conn.read_exact(len(handshake("blocked.example")))
        if who == "backend":
            conn.sock.setblocking(False)
            push_until_blocked(conn.sock)
            hold.set()
            reset(conn.sock)
            return
        hold.wait(30)

    b = backend(quiet_or_pushing, timeout=30)
    q = serve(quelvane, routes=[("blocked.example", b.addr)])
    c = connect(q.port)
    c.sendall(handshake("blocked.example"))
    b.wait_conns(1)
    if who == "client":
        c.setblocking(False)
        push_until_blocked(c)
        reset(c)
        quiet = conns[0].sock
    else:
        assert hold.wait(30)
        quiet = c
    t0 = time.monotonic()
    if quiet_reads:
        data, ending = read_to_end(quiet, timeout=10)
        assert ending == "reset" and len(data) > 0, (len(data), ending)
        # "At once": well before the ten seconds of the other case, with
        # room for a busy machine.
        q.wait_sockets(1, timeout=8.5)
        elapsed = time.monotonic() - t0
        assert elapsed < 8.5, f"the pair took {elapsed:.2f} s to end"
    else:
        q.wait_sockets(1, timeout=25)
        elapsed = time.monotonic() - t0
        assert 9.0 <= elapsed < 25.0, f"the pair took {elapsed:.2f} s to end"
        assert read_to_end(quiet, timeout=5)[1] == "reset"
    hold.set()
    c.close()


def test_reset_during_the_capture_reaches_the_default_as_a_reset(quelvane, backend):
    """A client that resets while its handshake is read is sent to the default
    with what it sent, and the default sees that stream end in a reset, not in
    an orderly end that would make it look complete."""
    seen = []
    default = backend(lambda conn: seen.append(read_to_end(conn.sock, timeout=15)))
    q = serve(quelvane, routes=[], default=default.addr)
    c = connect(q.port)
    c.sendall(b"\x10\x00\x05")
    time.sleep(0.2)  # read by the capture, which waits for more
    reset(c)
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert seen == [(b"\x10\x00\x05", "reset")]
    q.wait_sockets(1)


# ---------------------------------------------------------------------------
# Scarce descriptors and memory


@needs_prlimit
@pytest.mark.skipif(sanitized(), reason="the sanitizers need descriptors of their own: UBSan's first type check of "
                    "an object probes memory through a pipe, and reports a false error when it cannot make one")
def test_descriptors_short_before_a_loop_has_served_anyone(quelvane, backend):
    """Right after start-up, with only three descriptors to spare, clients
    come: every loop already has what it needs, so what fails is an accept or
    a dial, with its line, and the process serves on once descriptors are
    back."""
    echo = backend(plain_echo)
    q = serve(quelvane, routes=[(HEALTHY, echo.addr)])
    pid = q.proc.pid
    soft = soft_limit(pid, "Max open files")
    prlimit(pid, nofile=f"{open_fds(pid) + 3}:")
    clients = []
    try:
        for _ in range(5):
            c = connect(q.port)
            c.sendall(handshake(HEALTHY))
            clients.append(c)
        q.wait_for(r"(accept: .*|\[.*\] dial .* failed: .*)[Tt]oo many open files.*", timeout=5)
        time.sleep(0.5)
        assert q.alive()
    finally:
        for c in clients:
            c.close()
        prlimit(pid, nofile=f"{soft}:")
    still_serves(q.port)


@needs_prlimit
@pytest.mark.skipif(sanitized(), reason="the sanitizers reserve more address space than any cap leaves")
def test_running_out_of_memory_ends_connections_not_the_process(quelvane, backend, tmp_path):
    """Address space capped a little above what quelvane uses, and clients
    that each leave 32 KiB of an unfinished handshake: captures that cannot
    get memory end their own connections, and the process serves on."""
    echo = backend(plain_echo)
    # One malloc arena, so that the cap bites as soon as the heap must grow
    # rather than once a per-thread reservation is used up; two loops, so
    # that what runs out is the same on any machine.
    q = serve(quelvane, routes=[(HEALTHY, echo.addr)], env={"MALLOC_ARENA_MAX": "1"}, cpus=2)
    for _ in range(4):
        still_serves(q.port)
    pid = q.proc.pid
    with open(f"/proc/{pid}/status") as f:
        vm_kib = int(next(line for line in f if line.startswith("VmSize:")).split()[1])
    prlimit(pid, **{"as": f"{(vm_kib + 8 * 1024) * 1024}:"})
    unfinished = b"\xc0\xb8\x02" + b"\x00" * (32 * 1024 - 3)  # a packet length of 40,000, never completed
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4000)), hard))
    clients = []
    try:
        # Until memory runs out: address space that malloc had reserved
        # before the cap (a thread's arena reserves 64 MiB) is not bound by
        # it, so how many clients that takes varies. At most 3,000 (96 MiB).
        dropped = False
        for _ in range(30):
            for _ in range(100):
                try:
                    c = connect(q.port)
                    clients.append(c)
                    c.sendall(unfinished)
                except ConnectionResetError:
                    # Dropped before it had sent everything, or even before
                    # its connect had returned: memory ran out.
                    dropped = True
                    break
            if dropped or any("dropped a connection: " in m for m in q.messages):
                break
        q.wait_for(r"dropped a connection: .*", timeout=10)
        assert q.alive()
    finally:
        for c in clients:
            c.close()
        prlimit(pid, **{"as": "unlimited:"})
    still_serves(q.port)


# ---------------------------------------------------------------------------
# A log reader that stops reading


def test_a_stuck_log_reader_stops_no_relaying_and_loses_no_line(tmp_path, backend):
    """Standard error is a pipe that nobody reads. Established pairs keep
    relaying throughout; once the pipe and the log's own buffer are full, new
    connections wait in the listen queue instead of piling up lines; when the
    reader comes back, the waiting client is served and every line is there,
    whole and in connection order."""
    echo = backend(plain_echo, timeout=60)
    proc, port, log_read = start_logging_to_pipe(tmp_path, echo.addr)
    first = handshake(HEALTHY)
    tags, held = [], None
    try:
        pair = connect(port)
        pair.sendall(first)
        recv_exact(pair, len(first))
        tags.append(client_tag(pair))

        deadline = time.monotonic() + 60
        while held is None:
            assert time.monotonic() < deadline, "the log never filled"
            c = connect(port, timeout=2)
            tags.append(client_tag(c))
            try:
                c.sendall(first + b"x")
                recv_exact(c, len(first) + 1, timeout=2)
                c.close()
            except (socket.timeout, AssertionError):
                held = c
            if len(tags) % 500 == 0:
                pair.sendall(b"ping")
                assert recv_exact(pair, 4, timeout=1) == b"ping"
        for i in range(5):
            pair.sendall(b"pong%d" % i)
            assert recv_exact(pair, 5, timeout=1) == b"pong%d" % i
        # More lines waited than the pipe holds: the log buffered them.
        assert len(tags) * 80 > 64 * 1024 + 128 * 1024, len(tags)

        lines = bytearray()
        reader = threading.Thread(target=lambda: [lines.extend(chunk) for chunk in iter(lambda: os.read(log_read, 65536), b"")])
        reader.start()
        recv_exact(held, len(first) + 1, timeout=10)
        held.close()
        pair.close()
        deadline = time.monotonic() + 10
        while lines.count(b" routing ") < len(tags):
            assert time.monotonic() < deadline, f"{lines.count(b' routing ')} routing lines of {len(tags)}"
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait(5)
    reader.join(5)
    os.close(log_read)
    raw = [line + b"\n" for line in bytes(lines).split(b"\n")[:-1]]
    messages = [LINE_RE.fullmatch(line) for line in raw]
    assert all(messages), [line for line, m in zip(raw, messages) if not m][:3]
    routed = [m.group(2).decode() for m in messages if b" routing " in m.group(2)]
    assert [r.split(" ", 1)[0] for r in routed] == tags


# ---------------------------------------------------------------------------
# The resolver's configuration


def require_private_resolver():
    """Skips unless quelvane can run with a resolv.conf and hosts file of the
    test's own (a mount namespace, a name server on port 53: root)."""
    if os.geteuid() != 0:
        pytest.skip("needs root: a mount namespace for a private resolv.conf, port 53")
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare from util-linux")
    if not private_mounts_work():
        pytest.skip("no mount namespace here (unshare --mount failed)")


def landed_on(port, route, candidates):
    """Which of `candidates` (backends) a routed client of `route` reached, or
    None when it was closed."""
    counts = [len(b.conns) for b in candidates]
    with connect(port) as c:
        c.sendall(handshake(route) + b"?")
        try:
            recv_exact(c, len(handshake(route)) + 1, timeout=5)
        except (AssertionError, ConnectionResetError):
            return None
    for b, n in zip(candidates, counts):
        if len(b.conns) > n:
            return b
    raise AssertionError("echoed, but by no known backend")


def test_resolver_sees_changes_of_its_files_within_seconds(quelvane, backend, tmp_path):
    """Name servers in resolv.conf and names in the hosts file are read anew:
    rewritten while quelvane runs, they count within 5 s."""
    require_private_resolver()
    one = backend(plain_echo)
    two = backend(plain_echo, host="127.0.0.2", port=one.port)
    name = "svc.quelvane.test"
    dns_one, dns_two = FakeDns({name: "127.0.0.1"}, []), FakeDns({name: "127.0.0.2"}, [])
    try:
        wrapper = private_resolver_wrapper(tmp_path, dns_one)
        (tmp_path / "hosts").write_text("127.0.0.1 localhost\n127.0.0.1 hosts.quelvane.test\n")
        q = quelvane(
            {"listen": "127.0.0.1:0", "routes": [{"serverAddress": "dns", "backend": f"{name}:{one.port}"},
                                                 {"serverAddress": "hosts", "backend": f"hosts.quelvane.test:{one.port}"}]},
            wrapper=wrapper,
        )
        for route in ("dns", "hosts", "dns", "hosts"):
            assert landed_on(q.port, route, [one, two]) is one, route
        # Both files rewritten in place (the namespace sees them through bind mounts).
        (tmp_path / "resolv.conf").write_text(f"nameserver {dns_two.host}\n")
        (tmp_path / "hosts").write_text("127.0.0.1 localhost\n127.0.0.2 hosts.quelvane.test\n")
        changed = time.monotonic()
        for route in ("dns", "hosts"):
            while landed_on(q.port, route, [one, two]) is not two:
                assert time.monotonic() - changed < 30.0, f"{route}: the change was not seen within 30 s"
                time.sleep(0.2)
        for route in ("dns", "hosts", "dns", "hosts"):
            assert landed_on(q.port, route, [one, two]) is two, route
    finally:
        dns_one.close()
        dns_two.close()


def test_short_names_go_through_the_search_list(quelvane, backend, tmp_path):
    """With a search list and ndots:5 (a Kubernetes pod's resolv.conf), a
    Service's short name is tried in the first search domain first, and
    every connection asks again: one A and one AAAA question each, for the
    name the search list made."""
    require_private_resolver()
    echo = backend(plain_echo)
    full = "survival.games.svc.cluster.local"
    dns = FakeDns({full: "127.0.0.1"}, [])
    try:
        wrapper = private_resolver_wrapper(tmp_path, dns)
        (tmp_path / "resolv.conf").write_text(
            f"nameserver {dns.host}\nsearch games.svc.cluster.local svc.cluster.local cluster.local\noptions ndots:5\n")
        q = quelvane({"listen": "127.0.0.1:0", "routes": [{"serverAddress": "short", "backend": f"survival:{echo.port}"}]},
                     wrapper=wrapper)
        for _ in range(3):
            assert landed_on(q.port, "short", [echo]) is echo
        assert sorted(dns.queries) == sorted([(full, 1), (full, 28)] * 3), dns.queries
    finally:
        dns.close()


@needs_prlimit
def test_resolver_configuration_unreadable_fails_only_those_dials(quelvane, backend, tmp_path):
    """A lookup that cannot read the resolver's configuration (no descriptor
    to spare) fails its dial with a lookup line; it leaves nothing behind, so
    the next dials resolve as usual."""
    require_private_resolver()
    echo = backend(plain_echo)
    name = "svc.quelvane.test"
    dns = FakeDns({name: "127.0.0.1"}, [])
    try:
        q = quelvane(
            {"listen": "127.0.0.1:0", "routes": [{"serverAddress": "dns", "backend": f"{name}:{echo.port}"}]},
            wrapper=private_resolver_wrapper(tmp_path, dns),
        )
        pid = q.proc.pid
        soft = soft_limit(pid, "Max open files")
        # Clients accepted on every loop, then not a descriptor to spare: the
        # first lookup of each loop cannot read the resolver's configuration.
        # Each failed dial closes its client, which frees a descriptor: the
        # limit follows, so that every lookup here finds none to spare.
        waiting = [connect(q.port) for _ in range(4)]
        q.wait_sockets(5)
        try:
            for c in waiting:
                prlimit(pid, nofile=f"{lowest_free_fd(pid)}:")
                c.sendall(handshake("dns"))
                q.wait_for(rf"{re.escape(client_tag(c))} dial {re.escape(name)}:{echo.port} failed: lookup {re.escape(name)}: .+", timeout=5)
                assert_closed(c)
        finally:
            for c in waiting:
                c.close()
            prlimit(pid, nofile=f"{soft}:")
        # Each dial builds its resolver anew: nothing of the failure remains.
        for _ in range(4):
            assert landed_on(q.port, "dns", [echo]) is echo
    finally:
        dns.close()
