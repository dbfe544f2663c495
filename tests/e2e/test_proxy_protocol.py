"""The PROXY protocol header that a backend with "proxyProtocol" gets before
the client's stream: its exact bytes as a plain backend reads them, what
HAProxy (`accept-proxy`) and nginx's stream module (`listen ... proxy_protocol`)
read from it, and everything after it, which must be the client's stream
unchanged. Both branches: a routed client, and one whose handshake could not
be read, sent to a default backend with the key.

HAProxy and nginx run in the foreground, as one process each, on loopback
ports, needing no privilege."""

import os
import random
import re
import shutil
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (
    SOCKET_TIMEOUT,
    Backend,
    _listening_ports,
    handshake,
    ipv6_available,
    record,
    recv_until_eof,
)

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
REPLY = b"from the backend"
# A first packet whose length is no VarInt: the capture fails at once and the
# client goes to the default backend with every byte it sent.
GARBAGE = b"\xff\xff\xff\xff\xff\xff"


def unmapped(host):
    return host[7:] if host.startswith("::ffff:") and "." in host else host


def expected_header(src, dst):
    """The version 2 header for a TCP connection from `src` to `dst`
    ((host, port) pairs as Python's sockets give them), written from the
    protocol's description: PROXY command, IPv4 when both ends are IPv4 (a
    v4-mapped address counts as IPv4), no TLVs."""
    (sh, sp), (dh, dp) = (unmapped(src[0]), src[1]), (unmapped(dst[0]), dst[1])
    if ":" not in sh and ":" not in dh:
        family, fam, af = 0x11, socket.AF_INET, socket.AF_INET
    else:
        family, fam, af = 0x21, socket.AF_INET6, socket.AF_INET6
        sh, dh = [h if ":" in h else "::ffff:" + h for h in (sh, dh)]
    body = socket.inet_pton(af, sh) + socket.inet_pton(fam, dh) + struct.pack(">HH", sp, dp)
    return SIGNATURE + bytes([0x21, family]) + struct.pack(">H", len(body)) + body


# Where quelvane listens, where the client connects from and to.
PATHS = {
    "ipv4": ("127.0.0.1:0", "127.0.0.5", "127.0.0.1"),
    "ipv6": ("[::1]:0", "::1", "::1"),
    "dual-stack": ("[::]:0", "127.0.0.5", "127.0.0.1"),
}


def needs_path(path):
    if path != "ipv4" and not ipv6_available():
        pytest.skip("no IPv6 loopback (::1) on this machine")


def client(source, target, port):
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(SOCKET_TIMEOUT)
    s.bind((source, 0))
    s.connect((target, port))
    return s


def config(listen, backend, branch, on=True):
    """A route to `backend` for "a.example" (routed branch) or a default
    (failed-handshake branch), with the key on that backend only."""
    if branch == "routed":
        route = {"serverAddress": "a.example", "backend": backend, "proxyProtocol": on}
        return {"listen": listen, "routes": [route], "default": "127.0.0.1:1"}
    return {"listen": listen, "routes": [{"serverAddress": "a.example", "backend": "127.0.0.1:1"}],
            "default": backend, "proxyProtocol": on}


def first_bytes(branch):
    return handshake("a.example") if branch == "routed" else GARBAGE


def run_client(sock, payload):
    """Sends `payload`, ends its stream and returns what came back."""
    sock.sendall(payload)
    sock.shutdown(socket.SHUT_WR)
    return recv_until_eof(sock)


# ---------------------------------------------------------------------------
# A plain backend that reads the header itself


@pytest.mark.parametrize("branch", ["routed", "default"])
@pytest.mark.parametrize("path", list(PATHS))
def test_header_then_the_clients_stream_unchanged(quelvane, backend, path, branch):
    needs_path(path)
    listen, source, target = PATHS[path]
    b = backend(record(REPLY))
    q = quelvane(config(listen, b.addr, branch))
    payload = first_bytes(branch) + os.urandom(200_000)
    with client(source, target, q.port) as c:
        want = expected_header(c.getsockname()[:2], c.getpeername()[:2])
        assert run_client(c, payload) == REPLY
    conn = b.wait_conns(1)[0]
    b.wait_done(conn)
    data = bytes(conn.data)
    assert data[: len(want)] == want, f"header {data[:len(want)].hex()} != {want.hex()}"
    assert data[len(want):] == payload, "the stream after the header is not the client's"
    if path == "ipv6":
        assert want[13] == 0x21
    else:
        assert want[13] == 0x11  # a v4-mapped player on the dual-stack listener is sent as IPv4


@pytest.mark.parametrize("branch", ["routed", "default"])
def test_key_false_or_absent_sends_only_the_clients_bytes(quelvane, backend, branch):
    for on in (False, None):
        b = backend(record())
        cfg = config("127.0.0.1:0", b.addr, branch, on=bool(on))
        if on is None:  # the key left out altogether
            (cfg["routes"][0] if branch == "routed" else cfg).pop("proxyProtocol")
        q = quelvane(cfg)
        payload = first_bytes(branch) + b"rest of the stream"
        with client("127.0.0.5", "127.0.0.1", q.port) as c:
            run_client(c, payload)
        conn = b.wait_conns(1)[0]
        b.wait_done(conn)
        assert bytes(conn.data) == payload
        assert " (proxy protocol)" not in "\n".join(q.messages)


def test_summary_marks_the_backends_that_get_the_header(quelvane):
    q = quelvane({
        "listen": "127.0.0.1:0",
        "routes": [{"serverAddress": "lobby.example.com", "backend": "10.0.0.5:25565", "proxyProtocol": True},
                   {"serverAddress": "plain.example", "backend": "10.0.0.6:25565"}],
        "default": "10.0.0.5:25565",
        "ProxyProtocol": True,
    })
    q.wait_line("  (default) -> 10.0.0.5:25565 (proxy protocol)")
    assert q.messages[1:5] == ["routes:", "  lobby.example.com -> 10.0.0.5:25565 (proxy protocol)",
                               "  plain.example -> 10.0.0.6:25565", "  (default) -> 10.0.0.5:25565 (proxy protocol)"]


def test_a_value_of_another_type_stops_start_up(quelvane):
    q = quelvane('{"routes": [{"serverAddress": "a",\n  "ProxyProtocol": 1}]}', wait_listening=False)
    assert q.wait_exit() == 1
    assert len(q.messages) == 1
    assert re.fullmatch(r'parse config: line 2, column \d+: "proxyProtocol" must be a boolean or null, not a number',
                        q.messages[0]), q.messages


# ---------------------------------------------------------------------------
# Real parsers of the header: HAProxy and nginx, each relaying to a sink


def listening_socket(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen(64)
    return s


class Parser:
    """A program that reads the header, logs the addresses it read ("seen
    SRC:PORT -> DST:PORT") and relays the rest to `sink`. HAProxy is given a
    listening socket bound here (port 0, kept open). nginx binds its own and
    takes no port 0, so it gets a port that was free a moment ago on an
    address of 127.0.0.0/8 that nothing else uses, and another try should
    that port have been taken in between."""

    def __init__(self, name, workdir, sink):
        self.name, self.dir, self.sink = name, Path(workdir), sink
        self.log = self.dir / "access.log"
        self.stderr = open(self.dir / "stderr", "wb")
        self.listener = None
        if name == "haproxy":
            self.listener = listening_socket("127.0.0.1")
            self.host, self.port = self.listener.getsockname()
            fd = self.listener.fileno()
            conf = self.dir / "haproxy.cfg"
            conf.write_text(HAPROXY_CONF.format(fd=fd, sink=sink.port))
            with open(self.log, "wb") as out:  # its log goes to standard output
                self.proc = subprocess.Popen(["haproxy", "-db", "-f", str(conf)], pass_fds=(fd,),
                                             stdin=subprocess.DEVNULL, stdout=out, stderr=self.stderr)
            return
        for _ in range(10):
            self.host = f"127.{random.randint(100, 250)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            with listening_socket(self.host) as probe:
                self.port = probe.getsockname()[1]
            conf = self.dir / "nginx.conf"
            conf.write_text(NGINX_CONF.format(dir=self.dir, module=NGINX_STREAM_MODULE, host=self.host,
                                              port=self.port, sink=sink.port))
            self.proc = subprocess.Popen(
                ["nginx", "-p", str(self.dir), "-c", str(conf), "-e", str(self.dir / "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                if self.port in _listening_ports(self.proc.pid):
                    return
                time.sleep(0.02)
            self.stop_process()  # most likely the port was taken: another one
        raise AssertionError(f"nginx did not start listening: {self.tail()}")

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def wait_line(self, line, timeout=SOCKET_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log.exists() and line in self.log.read_text(errors="replace").splitlines():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"{self.name} did not log {line!r}; its log: {self.tail()}")

    def tail(self):
        texts = []
        for f in (self.log, self.dir / "stderr", self.dir / "error.log"):
            if f.exists():
                texts.append(f"{f.name}: {f.read_text(errors='replace')[-2000:]}")
        return "; ".join(texts)

    def stop_process(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def stop(self):
        self.stop_process()
        self.stderr.close()
        if self.listener:
            self.listener.close()


HAPROXY_CONF = """global
    log stdout format raw local0
    maxconn 256

defaults
    mode tcp
    log global
    timeout connect 5s
    timeout client 30s
    timeout server 30s

frontend from_quelvane
    bind fd@{fd} accept-proxy
    log-format "seen %ci:%cp -> %fi:%fp"
    default_backend sink

backend sink
    server sink 127.0.0.1:{sink}
"""

NGINX_CONF = """load_module {module};
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log notice;
events {{ worker_connections 256; }}
stream {{
    log_format seen 'seen $proxy_protocol_addr:$proxy_protocol_port -> '
                    '$proxy_protocol_server_addr:$proxy_protocol_server_port';
    access_log {dir}/access.log seen;
    server {{
        listen {host}:{port} proxy_protocol;
        proxy_pass 127.0.0.1:{sink};
        proxy_half_close on;
    }}
}}
"""


def missing(name):
    if name == "haproxy":
        return None if shutil.which("haproxy") else "haproxy is not installed (Debian package haproxy)"
    if not shutil.which("nginx"):
        return "nginx is not installed (Debian packages nginx-light and libnginx-mod-stream)"
    if not os.path.exists(NGINX_STREAM_MODULE):
        return "nginx's stream module is not installed (Debian package libnginx-mod-stream)"
    return None


@pytest.fixture(scope="module", params=["haproxy", "nginx"])
def parser(request, tmp_path_factory):
    reason = missing(request.param)
    if reason:
        pytest.skip(reason)
    sink = Backend(record(REPLY))
    p = Parser(request.param, tmp_path_factory.mktemp(request.param), sink)
    yield p
    p.stop()
    sink.close()


def wait_sink_conn(sink, data, timeout=SOCKET_TIMEOUT):
    """Waits for a finished sink connection that received exactly `data`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(c.done.is_set() and bytes(c.data) == data for c in list(sink.conns)):
            return
        time.sleep(0.02)
    raise AssertionError(f"no connection at the sink received the client's {len(data)} bytes exactly")


def logged(host, port):
    host = unmapped(host)
    return f"{host}:{port}"


@pytest.mark.parametrize("branch", ["routed", "default"])
@pytest.mark.parametrize("path", list(PATHS))
def test_real_parser_reads_the_players_address(quelvane, parser, path, branch):
    needs_path(path)
    listen, source, target = PATHS[path]
    q = quelvane(config(listen, parser.address, branch))
    payload = first_bytes(branch) + os.urandom(100_000)
    with client(source, target, q.port) as c:
        src, dst = c.getsockname()[:2], c.getpeername()[:2]
        assert run_client(c, payload) == REPLY
    # The player's address and port as source, the address it connected to
    # as destination; IPv4 for an IPv4 player on the dual-stack listener.
    parser.wait_line(f"seen {logged(*src)} -> {logged(*dst)}")
    wait_sink_conn(parser.sink, payload)
