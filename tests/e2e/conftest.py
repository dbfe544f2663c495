"""Shared pieces of the end-to-end suite: the quelvane process, fake backends,
handshake bytes and raw client helpers.

Every socket has a time-out, every wait is bounded, and all traffic stays on
loopback.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("QUELVANE_BIN") or str(REPO / "build" / "e2e" / "quelvane")

# "YYYY/MM/DD HH:MM:SS message"
LINE_RE = re.compile(rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)\n", re.S)

SOCKET_TIMEOUT = 10.0

# QUELVANE_E2E_AS=shipped runs every quelvane of the suite as the packaged unit
# and the image do: an unprivileged user under the kernel's default pipe
# budget, which root never meets. QUELVANE_E2E_AS=starved also has another
# process of that user hold the whole budget first, so that every pipe
# quelvane makes is the smallest the kernel gives.
AS = os.environ.get("QUELVANE_E2E_AS", "")
UNPRIVILEGED_UID = 65534  # nobody
DEFAULT_PIPE_PAGES = 16384  # fs.pipe-user-pages-soft as the kernel ships it
PIPE_SOFT_LIMIT = "/proc/sys/fs/pipe-user-pages-soft"


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback (::1) on this machine")


# ---------------------------------------------------------------------------
# Protocol bytes


def varint(value):
    """A protocol VarInt: 7 bits per byte, low bits first, 32-bit two's complement."""
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def mc_string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return varint(len(data)) + data


def handshake(address, protocol=765, port=25565, next_state=1):
    """A complete handshake packet naming `address` (str or raw bytes)."""
    body = varint(0) + varint(protocol) + mc_string(address) + struct.pack(">H", port) + varint(next_state)
    return varint(len(body)) + body


STATUS_REQUEST = b"\x01\x00"  # the packet a client sends right after a status handshake


# ---------------------------------------------------------------------------
# Raw client helpers


def connect(port, host="127.0.0.1", timeout=SOCKET_TIMEOUT):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def client_tag(sock):
    """How quelvane writes this client's address in its log lines: "[host:port]"."""
    host, port = sock.getsockname()[:2]
    if ":" in host:
        return f"[[{host}]:{port}]"
    return f"[{host}:{port}]"


def recv_exact(sock, n, timeout=SOCKET_TIMEOUT):
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while len(buf) < n:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise AssertionError(f"end of stream after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def recv_until_eof(sock, timeout=SOCKET_TIMEOUT):
    """Everything up to end of stream; socket.timeout when it does not come in time."""
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout(f"no end of stream within {timeout}s ({len(buf)} bytes read)")
        sock.settimeout(remaining)
        chunk = sock.recv(1 << 16)
        if not chunk:
            return bytes(buf)
        buf += chunk


def read_to_end(sock, timeout=SOCKET_TIMEOUT):
    """Reads until the peer's end; returns (bytes read, "eof" | "reset" | "timeout")."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(1 << 16)
            if not chunk:
                return bytes(data), "eof"
            data += chunk
    except ConnectionResetError:
        return bytes(data), "reset"
    except socket.timeout:
        return bytes(data), "timeout"


def push_until_blocked(sock, chunk_size=64 * 1024, quiet=0.5):
    """Sends random bytes until the kernel has taken nothing for `quiet`
    seconds: the peer, or whatever is between, reads no more. Leaves the
    socket non-blocking."""
    sock.setblocking(False)
    chunk, quiet_since = os.urandom(chunk_size), time.monotonic()
    while time.monotonic() - quiet_since < quiet:
        try:
            sock.send(chunk)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.01)


def assert_closed_without_data(sock, timeout=SOCKET_TIMEOUT):
    """The peer closed the connection (end of stream or reset) and sent nothing."""
    try:
        data = recv_until_eof(sock, timeout)
    except ConnectionResetError:
        return
    assert data == b"", f"expected no bytes before the close, got {data[:64]!r}"


# ---------------------------------------------------------------------------
# Fake backends


class BackendConn:
    """What one backend connection saw."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.eof = threading.Event()  # end of stream seen from quelvane
        self.done = threading.Event()  # the behaviour has returned
        self.error = None

    def recv_into_data(self, n=1 << 16):
        chunk = self.sock.recv(n)
        if chunk:
            self.data += chunk
        else:
            self.eof.set()
        return chunk

    def read_exact(self, n):
        while len(self.data) < n:
            if not self.recv_into_data(n - len(self.data)):
                raise AssertionError(f"backend: end of stream after {len(self.data)} of {n} bytes")

    def read_until_eof(self):
        while self.recv_into_data():
            pass


def echo(conn):
    """Sends back every byte; passes end of stream on with a half-close."""
    while True:
        chunk = conn.recv_into_data()
        if not chunk:
            conn.sock.shutdown(socket.SHUT_WR)
            return
        conn.sock.sendall(chunk)


def record(reply=b""):
    """Records everything until end of stream, then sends `reply` and closes."""

    def behaviour(conn):
        conn.read_until_eof()
        conn.sock.sendall(reply)

    return behaviour


def send_then_close(data, read_first=0):
    """Reads `read_first` bytes (the replayed handshake), sends `data`, closes fully."""

    def behaviour(conn):
        conn.read_exact(read_first)
        conn.sock.sendall(data)

    return behaviour


class Backend:
    """A TCP server on loopback that runs `behaviour(conn)` for each connection."""

    def __init__(self, behaviour, host="127.0.0.1", timeout=SOCKET_TIMEOUT, port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.behaviour = behaviour
        self.timeout = timeout
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1024)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.addr = f"[{host}]:{self.port}" if family == socket.AF_INET6 else f"{host}:{self.port}"
        self.conns = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(self.timeout)
            conn = BackendConn(sock)
            with self._cond:
                self.conns.append(conn)
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self.behaviour(conn)
        except Exception as exc:  # kept for the test to look at
            conn.error = exc
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass
            conn.done.set()

    def wait_conns(self, n, timeout=SOCKET_TIMEOUT):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.conns) >= n, timeout):
                raise AssertionError(f"backend {self.addr}: {len(self.conns)} connections, expected {n}")
            return list(self.conns[:n])

    def wait_done(self, conn, timeout=SOCKET_TIMEOUT):
        assert conn.done.wait(timeout), f"backend {self.addr}: connection still open after {timeout}s"
        if conn.error is not None:
            raise conn.error

    def close(self):
        self._stop.set()
        self.listener.close()
        self._acceptor.join(2)
        for conn in list(self.conns):
            try:
                conn.sock.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(2)


def refused_port(host="127.0.0.1"):
    """A loopback port on which nothing listens, so a connection is refused."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Running as shipped: an unprivileged user with the default pipe budget


def as_unprivileged(uid=UNPRIVILEGED_UID):
    """A wrapper that execs its command as `uid`, with no capabilities left."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


_shared_dir = None


def shared_dir():
    """A directory that the unprivileged user can read and write, removed at exit."""
    global _shared_dir
    if _shared_dir is None:
        _shared_dir = Path(tempfile.mkdtemp(prefix="quelvane-e2e-"))
        _shared_dir.chmod(0o777)
    return _shared_dir


def unprivileged_copy(path):
    """A copy of the file at `path` (from the build tree, which may be closed
    to the unprivileged user) that the unprivileged user can run or load."""
    copy = shared_dir() / os.path.basename(path)
    if not copy.exists():
        shutil.copy2(path, copy)
        copy.chmod(0o755)
    return str(copy)


def sanitized():
    """Whether this run is a sanitizer build's (its options are set for every quelvane)."""
    return any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


def sanitizer_options_for_unprivileged():
    """Sanitizer reports go where the unprivileged user may write; the
    session's teardown moves them to where the build expects them."""
    env = {}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        value = os.environ.get(name)
        if value and "log_path=" in value:
            reports = shared_dir() / "reports"
            reports.mkdir(exist_ok=True)
            reports.chmod(0o777)
            env[name] = re.sub(r"log_path=[^:]*", f"log_path={reports}/report", value)
    return env


def move_sanitizer_reports():
    reports = shared_dir() / "reports"
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        m = re.search(r"log_path=([^:]*)", os.environ.get(name, ""))
        if m and reports.is_dir():
            for f in reports.iterdir():
                shutil.move(str(f), f"{m.group(1)}.shipped.{f.name}")
            return


PIPE_HOG = """
import fcntl, os, sys
pipes = []
while True:
    r, w = os.pipe()
    pipes.append((r, w))
    try:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        break
print(len(pipes), flush=True)
sys.stdin.read()
"""


def hold_pipe_budget(uid=UNPRIVILEGED_UID):
    """Starts a process of `uid` that makes 1 MiB pipes until the kernel refuses
    (its per-user budget is spent) and holds them until its input closes."""
    hog = subprocess.Popen(
        [*as_unprivileged(uid), sys.executable, "-c", PIPE_HOG],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    assert int(hog.stdout.readline()) > 1, "the pipe budget is not limited"
    return hog


def can_grow_a_pipe(uid=UNPRIVILEGED_UID):
    """Whether a process of `uid` may still make a 1 MiB pipe."""
    probe = "import fcntl, os\nr, w = os.pipe()\nfcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)"
    return subprocess.run([*as_unprivileged(uid), sys.executable, "-c", probe], capture_output=True).returncode == 0


@pytest.fixture(scope="session", autouse=True)
def shipped_limits():
    """In the shipped modes, the kernel's default pipe budget for the run, and
    the machine's own value back afterwards."""
    if not AS:
        yield
        return
    assert AS in ("shipped", "starved"), AS
    assert os.geteuid() == 0, "the shipped modes switch to an unprivileged user: run them as root"
    with open(PIPE_SOFT_LIMIT) as f:
        saved = f.read().strip()
    with open(PIPE_SOFT_LIMIT, "w") as f:
        f.write(str(DEFAULT_PIPE_PAGES))
    hog = hold_pipe_budget() if AS == "starved" else None
    try:
        yield
    finally:
        if hog:
            hog.stdin.close()
            hog.wait(10)
        with open(PIPE_SOFT_LIMIT, "w") as f:
            f.write(saved)
        move_sanitizer_reports()
        shutil.rmtree(shared_dir(), ignore_errors=True)


# ---------------------------------------------------------------------------
# The quelvane process


def remove_group(path, timeout=5.0):
    """Ends every process in the control group at `path` and below (all of
    them the suite's, in groups of its own), then removes the groups, the
    deepest first."""
    for below in os.scandir(path):
        if below.is_dir(follow_symlinks=False):
            remove_group(below.path, timeout)
    deadline = time.monotonic() + timeout
    while True:
        with open(os.path.join(path, "cgroup.procs")) as f:
            pids = [int(p) for p in f.read().split()]
        if not pids:
            break
        assert time.monotonic() < deadline, f"{path}: processes {pids} still there"
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
    os.rmdir(path)


def first_cpus(n):
    """The first `n` of the CPUs this process may use (all of them where it
    may use fewer), as taskset -c takes them: quelvane runs one loop per CPU
    it may use, so a test whose outcome depends on the number of loops (a
    descriptor or memory budget shared by them) fixes it as an operator
    would, with affinity."""
    return ",".join(map(str, sorted(os.sched_getaffinity(0))[:n]))


def _listening_ports(pid):
    """TCP ports that process `pid` has a listening socket on."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Quelvane:
    """One quelvane process with its standard error captured line by line."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.proc = None
        self.port = None
        self.config_path = None
        self.raw_lines = []
        self._cond = threading.Condition()
        self._reader = None
        self._eof = False

    def start(self, config, extra_args=(), argv=None, wait_listening=True, preexec_fn=None, env=None, wrapper=(),
              cpus=None):
        """Writes `config` (a dict as JSON, or text/bytes as they are) and starts
        the binary with its path and `extra_args`, or with `argv` instead when
        given. With `wait_listening`, returns once it listens. `wrapper` is a
        command put in front of the binary; it must exec it (same process id),
        as `prlimit` or `unshare` without --fork do. With `cpus`, the process
        is pinned to that many CPUs (first_cpus) by taskset, so it runs that
        many loops whatever the machine."""
        self.config_path = self.workdir / "config.json"
        if AS:  # pytest's directories are closed to other users
            self.config_path = Path(tempfile.mkstemp(prefix="config-", suffix=".json", dir=shared_dir())[1])
            self.config_path.chmod(0o644)
        if isinstance(config, (dict, list)) or config is None:
            data = json.dumps(config).encode()
        elif isinstance(config, str):
            data = config.encode()
        else:
            data = bytes(config)
        self.config_path.write_bytes(data)
        if argv is None:
            argv = [str(self.config_path), *extra_args]
        binary = BINARY
        if cpus:
            wrapper = ["taskset", "-c", first_cpus(cpus), *wrapper]
        if AS:
            binary = unprivileged_copy(BINARY)
            wrapper = [*wrapper, *as_unprivileged()]
            env = {**(env or {}), **sanitizer_options_for_unprivileged()}
        argv = [*wrapper, binary, *argv]
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
            env=None if env is None else {**os.environ, **env},
        )
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if wait_listening:
            self._wait_listening()
        return self

    def _read_stderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._cond:
                self.raw_lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _wait_listening(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ports = _listening_ports(self.proc.pid)
            if ports:
                self.port = min(ports)
                return
            if self.proc.poll() is not None:
                self.wait_exit(2)
                raise AssertionError(f"quelvane exited with {self.proc.returncode}: {self.messages}")
            time.sleep(0.01)
        raise AssertionError(f"quelvane not listening after {timeout}s: {self.messages}")

    @staticmethod
    def _message(raw):
        m = LINE_RE.fullmatch(raw)
        if not m:
            return "<MALFORMED LOG LINE> " + raw.decode("utf-8", "backslashreplace")
        return m.group(2).decode("utf-8", "surrogateescape")

    @property
    def messages(self):
        """Every log line so far without its date and time."""
        with self._cond:
            return [self._message(r) for r in self.raw_lines]

    def wait_for(self, pattern, timeout=5.0, after=0):
        """Waits for a line whose message matches `pattern` in full (from line
        index `after` on); returns (index, match)."""
        rx = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = after
            while True:
                while i < len(self.raw_lines):
                    m = rx.fullmatch(self._message(self.raw_lines[i]))
                    if m:
                        return i, m
                    i += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._eof:
                    break
                self._cond.wait(remaining)
        raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; last lines: {self.messages[-40:]}")

    def wait_line(self, text, timeout=5.0, after=0):
        """Waits for a line whose message is exactly `text`; returns its index."""
        return self.wait_for(re.escape(text), timeout, after)[0]

    def quiet_for(self, seconds, count):
        """Waits `seconds` and asserts that the log still holds `count` lines."""
        time.sleep(seconds)
        assert self.messages[count:] == [], "unexpected log lines"

    def wait_exit(self, timeout=5.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"quelvane still running after {timeout}s: {self.messages}") from None
        self._reader.join(timeout)
        return rc

    def socket_count(self):
        """How many sockets the process holds (the listener included)."""
        n = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def wait_sockets(self, n, timeout=5.0):
        """Waits until the process holds exactly `n` sockets."""
        deadline = time.monotonic() + timeout
        while self.socket_count() != n:
            if time.monotonic() > deadline:
                raise AssertionError(f"quelvane holds {self.socket_count()} sockets, expected {n}")
            time.sleep(0.02)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        if self._reader:
            self._reader.join(2)
        self.proc.stderr.close()


@pytest.fixture
def quelvane(tmp_path):
    """Factory: quelvane(config, ...) starts the binary and returns a Quelvane.
    At teardown every instance is killed; one that should have been serving and
    died on its own (a crash) fails the test."""
    started = []

    def start(config, **kwargs):
        q = Quelvane(tmp_path / f"q{len(started)}")
        q.workdir.mkdir()
        started.append(q)
        return q.start(config, **kwargs)

    yield start
    crashed = [q for q in started if q.port is not None and not q.alive()]
    for q in started:
        q.stop()
    assert not crashed, f"quelvane died while serving, exit status {crashed[0].proc.returncode}: {crashed[0].messages}"


@pytest.fixture
def backend():
    """Factory: backend(behaviour, host=..., timeout=..., port=...) starts a
    fake backend; `timeout` bounds each of its socket operations."""
    made = []

    def make(behaviour=echo, host="127.0.0.1", timeout=SOCKET_TIMEOUT, port=0):
        b = Backend(behaviour, host, timeout, port)
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


START_OPTIONS = ("extra_args", "wait_listening", "preexec_fn", "env", "wrapper", "cpus")  # Quelvane.start's


def serve(quelvane, routes=(), default=None, debug=False, listen="127.0.0.1:0", **extra):
    """Starts quelvane with a routing table of (serverAddress, backend) pairs;
    of `extra`, Quelvane.start's options go to the start, the rest to the
    configuration."""
    cfg = {"listen": listen, "routes": [{"serverAddress": a, "backend": b} for a, b in routes]}
    if default is not None:
        cfg["default"] = default
    if debug:
        cfg["logLevel"] = "debug"
    options = {k: extra.pop(k) for k in START_OPTIONS if k in extra}
    cfg.update(extra)
    return quelvane(cfg, **options)


def summary_length(q):
    """Number of start-up summary lines (everything up to the last route line)."""
    msgs = q.messages
    n = msgs.index("routes:") + 1
    while n < len(msgs) and msgs[n].startswith("  "):
        n += 1
    return n
