"""Shared pieces of the operations tests: where the source and build trees are,
running a quelvane binary until its start-up summary, a loopback port, the
game packets the clients send, and the record of what the system-level suites
(image, boot, scale-out) add to the machine.

CMake passes the paths in the environment (tests/ops/CMakeLists.txt). Every
wait is bounded; sockets stay on loopback or inside network namespaces and
containers that the tests make themselves.
"""

import json
import os
import re
import select
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("QUELVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("QUELVANE_BUILD_DIR") or SOURCE_DIR / "build" / "ops")
BINARY = Path(os.environ.get("QUELVANE_BIN") or BUILD_DIR / "quelvane")
DRAIN = Path(os.environ.get("QUELVANE_DRAIN_BIN") or BUILD_DIR / "quelvane-drain")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")

# "YYYY/MM/DD HH:MM:SS message"
LINE_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, timeout=10.0):
    """A client connection to 127.0.0.1:port. The summary is logged before
    the listener is bound, so refused attempts are retried for a while."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def expected_summary(config):
    """The start-up summary lines that a decoded configuration gives (plain
    JSON only: keys in their usual case, no repeats)."""
    lines = [f"quelvane starting on {config.get('listen') or '0.0.0.0:25565'}", "routes:"]
    for r in config.get("routes") or []:
        r = r or {}
        lines.append(f"  {r.get('serverAddress') or ''} -> {r.get('backend') or ''}")
    if config.get("default"):
        lines.append(f"  (default) -> {config['default']}")
    return lines


class Started:
    """A running (or exited) quelvane and the messages, without time stamps,
    that it has logged so far."""

    def __init__(self, proc):
        self.proc = proc
        self.messages = []
        self._pending = b""

    def read_lines(self, count, timeout):
        """Reads the log until it holds `count` lines, the process has closed
        standard error (exited), or `timeout` seconds have passed."""
        fd = self.proc.stderr.fileno()
        deadline = time.monotonic() + timeout
        while len(self.messages) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready and not self._take(os.read(fd, 65536)):
                break

    def _take(self, chunk):
        if not chunk:
            return False
        complete, _, self._pending = (self._pending + chunk).rpartition(b"\n")
        if complete or chunk.endswith(b"\n"):
            self.messages += parse_log(complete.decode(errors="replace"))
        return True

    def wait_exit(self, timeout):
        """Reads the log to its end and returns the exit status, or None when
        the process is still running after `timeout` seconds."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        fd = self.proc.stderr.fileno()
        while self._take(os.read(fd, 65536)):
            pass
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        if self.wait_exit(5) is None:
            self.proc.kill()
            self.wait_exit(5)
        self.proc.stderr.close()


def parse_log(text):
    messages = []
    for line in text.splitlines():
        m = LINE_RE.match(line)
        assert m, f"log line without the date and time prefix: {line!r}"
        messages.append(m.group(1))
    return messages


def start(binary, config_path, wrapper=()):
    """Starts `binary config_path`, under `wrapper` (a command and its
    arguments) if given; the caller stops it (Started.stop)."""
    proc = subprocess.Popen([*map(str, wrapper), str(binary), str(config_path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return Started(proc)


def start_on_loopback(config, tmp_path):
    """Starts the built binary on `config` moved to a free loopback port and
    checks its start-up summary; the caller stops it (Started.stop)."""
    config["listen"] = f"127.0.0.1:{free_port()}"
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    proc = start(BINARY, path)
    try:
        expected = expected_summary(config)
        proc.read_lines(len(expected) + 1, timeout=5)
        assert proc.messages == expected
    except BaseException:
        proc.stop()
        raise
    return proc


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def run(cmd, **kw):
    """Runs a command to its end (bounded), capturing text output."""
    kw.setdefault("timeout", 300)
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


def render_manual(page, width=80):
    """(status, text, warnings) of `man -l page` with every groff warning on,
    as plain text: no overstrikes, and no colour or other SGR codes (groff
    1.23 writes them unless GROFF_NO_SGR is set; older ones never do)."""
    env = {**os.environ, "MANWIDTH": str(width), "MAN_KEEP_FORMATTING": "0", "GROFF_NO_SGR": "1",
           "LC_ALL": "C.UTF-8"}
    r = run(["man", "--warnings=w", "-l", page], env=env)
    text = re.sub(r"\x1b\[[0-9;]*m", "", re.sub(r".\x08", "", r.stdout))
    return r.returncode, text, r.stderr


def manual_phrases(text):
    """Rendered text with hyphenation breaks, line breaks and runs of spaces
    (groff justifies lines, NAME's too) taken out and every hyphen or minus
    sign written "-", so that phrases can be searched whole."""
    text = re.sub(r"[\u2010-]\n\s*", lambda m: "" if m.group(0)[0] == "\u2010" else "-", text)
    text = text.replace("\u2010", "-").replace("\u2212", "-")
    return re.sub(r"\s+", " ", text)


def varint(value):
    """A protocol VarInt: 7 bits per byte, low bits first."""
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def handshake(address):
    """A status handshake for `address`, as a game client sends it first."""
    a = address.encode()
    body = varint(0) + varint(765) + varint(len(a)) + a + struct.pack(">H", 25565) + varint(1)
    return varint(len(body)) + body


def handshake_for(address, next_state):
    """A handshake for `address` that asks for `next_state` (1 status, 2 login)."""
    a = address.encode()
    body = varint(0) + varint(765) + varint(len(a)) + a + struct.pack(">H", 25565) + varint(next_state)
    return varint(len(body)) + body


def packet(packet_id, payload=b""):
    body = varint(packet_id) + payload
    return varint(len(body)) + body


def status_request():
    return packet(0)


def login_start(name):
    n = name.encode()
    return packet(0, varint(len(n)) + n + bytes(16))


def ping(value):
    return packet(1, struct.pack(">q", value))


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {count} bytes")
        data += chunk
    return data


def read_varint(sock):
    value = 0
    for shift in range(0, 35, 7):
        byte = recv_exact(sock, 1)[0]
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value
    raise ValueError("VarInt longer than 5 bytes")


def read_packet(sock):
    """(packet id, payload) of one length-prefixed packet."""
    body = recv_exact(sock, read_varint(sock))
    packet_id, used = body[0], 1  # every id used here is below 0x80
    return packet_id, body[used:]


def backend_answer(sock):
    """The first answer of the stand-in game server (backend.pl): its name
    and every byte it received, as {"backend": NAME, "received": bytes}."""
    packet_id, payload = read_packet(sock)
    assert packet_id == 0, packet_id
    length, shift, i = 0, 0, 0
    while True:
        length |= (payload[i] & 0x7F) << shift
        shift += 7
        i += 1
        if not payload[i - 1] & 0x80:
            break
    answer = json.loads(payload[i:i + length])
    answer["received"] = bytes.fromhex(answer["received"])
    return answer


def ping_pong(sock, value):
    """Sends a ping through a status connection and checks its pong."""
    sock.sendall(ping(value))
    assert read_packet(sock) == (1, struct.pack(">q", value))


FIGURES_DIR = BUILD_DIR / "ops-figures"


def record_figures(suite, figures):
    """Keeps the measured figures of a suite (what it measured, with units in
    the keys) in the build tree, and prints them; scripts/test.sh shows the
    files after the run."""
    FIGURES_DIR.mkdir(parents=True, exist_ok=True)
    lines = [f"{suite}: {key}: {value}" for key, value in figures.items()]
    (FIGURES_DIR / f"{suite}.txt").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


@pytest.fixture(scope="module")
def footprint():
    """The record of what a system-level suite adds to this machine; all of
    it is removed when the suite ends, passed or failed, and a failure to
    remove something fails the suite. Leftovers of earlier runs that were
    killed are removed first."""
    from footprint import Footprint, require_root, sweep

    require_root()
    left = sweep()
    assert not left, f"leftovers of an earlier run could not be removed: {left}"
    fp = Footprint()
    yield fp
    problems = fp.undo()
    assert not problems, f"could not remove: {problems}"


def readme_firewall():
    """The nftables firewall that the README gives for the systemd host: the
    first `nft` block of the README."""
    text = (SOURCE_DIR / "README.md").read_text()
    m = re.search(r"^( *)```nft\n(.*?)^\1```$", text, re.S | re.M)
    assert m, "no ```nft block in README.md"
    return "\n".join(line[len(m.group(1)):] for line in m.group(2).splitlines()) + "\n"
