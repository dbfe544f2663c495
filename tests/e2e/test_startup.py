"""Start-up: configuration file, summary lines, fatal errors, the listener."""

import os
import re
import resource
import shutil
import socket
import subprocess
import time

import pytest

from conftest import (
    LINE_RE,
    client_tag,
    connect,
    echo,
    handshake,
    needs_ipv6,
    recv_exact,
    serve,
)

LISTEN = "127.0.0.1:0"


def exited(q, timeout=5.0):
    """Exit status and log messages of a run that is expected to end by itself."""
    rc = q.wait_exit(timeout)
    return rc, q.messages


def test_log_lines_carry_local_date_and_time(quelvane):
    # A zone 5 h 30 min east of UTC, given as a POSIX rule so that no zone
    # database is needed; a line stamped in UTC would be off by 5.5 hours.
    before = time.time()
    q = quelvane(
        {"listen": LISTEN, "routes": [{"serverAddress": "a", "backend": "127.0.0.1:1"}]}, env={"TZ": "QVT-05:30"}
    )
    after = time.time()
    east = 5 * 3600 + 30 * 60
    stamps = {
        time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(t + east)) for t in range(int(before) - 1, int(after) + 2)
    }
    assert len(q.raw_lines) == 3
    for raw in q.raw_lines:
        m = LINE_RE.fullmatch(raw)
        assert m, f"malformed line {raw!r}"
        assert m.group(1).decode() in stamps


@pytest.mark.parametrize(
    "config, expected",
    [
        pytest.param(
            {
                "listen": LISTEN,
                "routes": [
                    {"serverAddress": "lobby.example.com", "backend": "127.0.0.1:1001"},
                    {"serverAddress": "survival.example.com", "backend": "survival.internal:25565"},
                    {"serverAddress": "empty.example.com", "backend": ""},
                ],
                "default": "127.0.0.1:1000",
                "logLevel": "info",
            },
            [
                "  lobby.example.com -> 127.0.0.1:1001",
                "  survival.example.com -> survival.internal:25565",
                "  empty.example.com -> ",
                "  (default) -> 127.0.0.1:1000",
            ],
            id="routes-in-file-order-and-default",
        ),
        pytest.param(
            {"listen": LISTEN, "routes": [{"serverAddress": "a", "backend": "127.0.0.1:1"}]},
            ["  a -> 127.0.0.1:1"],
            id="no-default-line-without-default",
        ),
        pytest.param({"listen": LISTEN, "default": ""}, [], id="empty-default-prints-nothing"),
        pytest.param({"listen": LISTEN, "routes": []}, [], id="empty-routes"),
        pytest.param(
            '{"LISTEN": "%s", "Routes": [{"SERVERADDRESS": "a", "Backend": "b:1"}], "DeFault": "d:1"}' % LISTEN,
            ["  a -> b:1", "  (default) -> d:1"],
            id="keys-in-any-letter-case",
        ),
        pytest.param(
            '{"listen": "%s", "motd": 5, "routes": [{"serverAddress": "a", "backend": "b:1", "weight": [1]}],'
            ' "extra": {"x": null}}' % LISTEN,
            ["  a -> b:1"],
            id="unknown-keys-ignored",
        ),
        pytest.param(
            '{"listen": "%s", "default": "first:1", "Default": "second:1", "default": null}' % LISTEN,
            ["  (default) -> second:1"],
            id="repeated-key-last-non-null-wins",
        ),
        pytest.param(
            '{"listen": "%s", "routes": [{"serverAddress": "a", "backend": "b:1"}], "routes": null}' % LISTEN,
            [],
            id="null-routes-empties-table",
        ),
        pytest.param(
            '{"listen": "%s", "routes": [{"serverAddress": "a", "backend": "b:1"}],'
            ' "routes": [{"serverAddress": "c", "backend": "d:1"}]}' % LISTEN,
            ["  c -> d:1"],
            id="repeated-routes-replaces-list",
        ),
        pytest.param(
            '{"listen": "%s", "routes": [null, {"serverAddress": "a", "serverAddress": null}]}' % LISTEN,
            ["   -> ", "  a -> "],
            id="null-route-and-null-fields",
        ),
        pytest.param(
            '\r\n\t {"listen": "%s", "routes": [{"serverAddress": "\\u00e9\\"x\\\\", "backend": "b:1"}]} \r\n\t ' % LISTEN,
            ['  é"x\\ -> b:1'],
            id="surrounding-whitespace-and-escapes",
        ),
    ],
)
def test_summary(quelvane, config, expected):
    q = quelvane(config)
    summary = [f"quelvane starting on {LISTEN}", "routes:", *expected]
    # The log reader may lag behind the listener: wait for the last line.
    q.wait_line(summary[-1], after=len(summary) - 1)
    # The summary is complete before the listener exists; nothing else is logged.
    assert q.messages == summary


@pytest.fixture
def hold_default_port():
    """Holds port 25565 on every address so that quelvane's default listen
    address cannot be bound; skips when the port is in use already."""
    problems = []
    for family, host in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind((host, 25565))
            s.listen(1)
        except OSError as exc:
            s.close()
            problems.append(str(exc))
            continue
        yield
        s.close()
        return
    pytest.skip(f"port 25565 is not free here: {problems}")


@pytest.mark.parametrize(
    "config",
    ["{}", "null", '{"listen": ""}', '{"listen": null}', '{"routes": null}'],
    ids=["empty-object", "null", "empty-listen", "null-listen", "null-routes"],
)
def test_default_listen_address(quelvane, hold_default_port, config):
    # 25565 is held by the test, so the default address shows in the summary
    # and then fails to bind instead of serving on every address.
    q = quelvane(config, wait_listening=False)
    rc, msgs = exited(q)
    assert rc == 1
    assert msgs[:2] == ["quelvane starting on 0.0.0.0:25565", "routes:"]
    assert len(msgs) == 3 and re.fullmatch(r"listen: .+", msgs[2]), msgs


@pytest.fixture
def busy_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        yield s.getsockname()[1]


@pytest.mark.parametrize(
    "listen_kind",
    [
        "port-in-use",
        "missing-port",
        "bad-port",
    ],
)
def test_listen_failure_comes_after_summary(quelvane, busy_port, listen_kind):
    listen = {
        "port-in-use": f"127.0.0.1:{busy_port}",
        "missing-port": "127.0.0.1",
        "bad-port": "127.0.0.1:70000",
    }[listen_kind]
    q = quelvane({"listen": listen, "routes": [{"serverAddress": "a", "backend": "b:1"}]}, wait_listening=False)
    rc, msgs = exited(q)
    assert rc == 1
    assert msgs[:3] == [f"quelvane starting on {listen}", "routes:", "  a -> b:1"]
    assert len(msgs) == 4 and re.fullmatch(r"listen: .+", msgs[3]), msgs


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_unreadable_config_file(quelvane, tmp_path, kind):
    path = tmp_path / "absent.json" if kind == "missing" else tmp_path
    q = quelvane({}, argv=[str(path)], wait_listening=False)
    rc, msgs = exited(q)
    assert rc == 1
    assert len(msgs) == 1 and re.fullmatch(rf"read config {re.escape(str(path))}: .+", msgs[0]), msgs


def test_no_argument_reads_the_default_path(quelvane):
    if os.path.exists("/etc/quelvane/config.json"):
        pytest.skip("/etc/quelvane/config.json exists on this machine")
    q = quelvane({}, argv=[], wait_listening=False)
    rc, msgs = exited(q)
    assert rc == 1
    assert len(msgs) == 1 and re.fullmatch(r"read config /etc/quelvane/config\.json: .+", msgs[0]), msgs


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(b"", id="empty-file"),
        pytest.param(b"  \n\t", id="only-whitespace"),
        pytest.param(b"{", id="unterminated"),
        pytest.param(b'{"listen": "127.0.0.1:0",}', id="trailing-comma"),
        pytest.param(b"{} x", id="trailing-data"),
        pytest.param(b"{}{}", id="two-values"),
        pytest.param(b'{"listen": "127.0.0.1:0"} null', id="trailing-null"),
        pytest.param(b'\xef\xbb\xbf{"listen": "127.0.0.1:0"}', id="byte-order-mark"),
        pytest.param(b'{"listen": 25565}', id="listen-number"),
        pytest.param(b'{"routes": {"serverAddress": "a", "backend": "b:1"}}', id="routes-object"),
        pytest.param(b'{"routes": ["a"]}', id="route-string"),
        pytest.param(b'{"routes": [{"serverAddress": 1, "backend": "b:1"}]}', id="server-address-number"),
        pytest.param(b'{"default": ["a:1"]}', id="default-array"),
        pytest.param(b'{"logLevel": true}', id="loglevel-bool"),
        pytest.param(b"[]", id="top-level-array"),
        pytest.param(b'"0.0.0.0:25565"', id="top-level-string"),
        # Syntax is checked as a whole before any field is filled: an error
        # after a type mismatch, or a type error before a syntax error, both fail.
        pytest.param(b'{"listen": "127.0.0.1:0", "routes": [}', id="syntax-error-late"),
    ],
)
def test_malformed_config_is_fatal(quelvane, text):
    q = quelvane(text, wait_listening=False)
    rc, msgs = exited(q)
    assert rc == 1
    # Nothing but the one fatal line: no summary, no listener.
    assert len(msgs) == 1 and re.fullmatch(r"parse config: .+", msgs[0]), msgs


def test_extra_arguments_are_ignored(quelvane, backend, tmp_path):
    other = tmp_path / "other.json"
    other.write_text('{"listen": "127.0.0.1:1", "routes": []}')
    echo_backend = backend(echo)
    q = quelvane(
        {"listen": LISTEN, "routes": [{"serverAddress": "a", "backend": echo_backend.addr}]},
        extra_args=[str(other), "--debug"],
    )
    assert q.messages == [f"quelvane starting on {LISTEN}", "routes:", f"  a -> {echo_backend.addr}"]
    with connect(q.port) as c:
        c.sendall(handshake("a") + b"ping")
        assert recv_exact(c, len(handshake("a")) + 4) == handshake("a") + b"ping"
    # "--debug" did not switch on the debug lines.
    q.wait_for(r"\[127\.0\.0\.1:\d+\] routing \"a\" -> .*")
    assert not any("handshake:" in m for m in q.messages)


def test_closed_standard_descriptors_are_held_on_dev_null(quelvane, backend):
    """Started with descriptors 0, 1 and 2 closed, quelvane holds them on
    /dev/null; otherwise its listener, a loop's epoll set and its wake-up
    descriptor take those numbers, and the log is written to the last."""
    echo_backend = backend(echo)

    def close_standard():
        for fd in (0, 1, 2):
            os.close(fd)

    q = quelvane({"listen": LISTEN, "routes": [{"serverAddress": "a", "backend": echo_backend.addr}]},
                 preexec_fn=close_standard)
    assert [os.readlink(f"/proc/{q.proc.pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
    # Each connection logs a line; the relay is untouched by it.
    for _ in range(3):
        with connect(q.port) as c:
            c.sendall(handshake("a") + b"ping")
            assert recv_exact(c, len(handshake("a")) + 4) == handshake("a") + b"ping"


@pytest.mark.parametrize(
    "listen_host, client_host",
    [
        ("0.0.0.0", "127.0.0.1"),
        pytest.param("0.0.0.0", "::1", marks=needs_ipv6),
        ("[::]", "127.0.0.1"),
        pytest.param("[::]", "::1", marks=needs_ipv6),
        ("", "127.0.0.1"),
        pytest.param("", "::1", marks=needs_ipv6),
    ],
)
def test_wildcard_listener_takes_ipv4_and_ipv6_clients(quelvane, backend, listen_host, client_host):
    echo_backend = backend(echo)
    q = serve(quelvane, routes=[("play", echo_backend.addr)], listen=f"{listen_host}:0")
    with connect(q.port, client_host) as c:
        hs = handshake("play")
        c.sendall(hs + b"data")
        assert recv_exact(c, len(hs) + 4) == hs + b"data"
        # "[127.0.0.1:N]" for IPv4 (never IPv4-mapped IPv6), "[[::1]:N]" for IPv6.
        q.wait_line(f'{client_tag(c)} routing "play" -> {echo_backend.addr}')


@needs_ipv6
def test_ipv6_only_listener_and_backend(quelvane, backend):
    echo_backend = backend(echo, host="::1")
    q = serve(quelvane, routes=[("v6", echo_backend.addr)], listen="[::1]:0")
    with connect(q.port, "::1") as c:
        hs = handshake("v6")
        c.sendall(hs + b"over six")
        assert recv_exact(c, len(hs) + 8) == hs + b"over six"
        q.wait_line(f'[[::1]:{c.getsockname()[1]}] routing "v6" -> [::1]:{echo_backend.port}')
    # Not listening on IPv4.
    with pytest.raises(ConnectionRefusedError):
        connect(q.port, "127.0.0.1").close()


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss from iproute2")
def test_keepalive_on_client_and_backend_connections(quelvane, backend):
    echo_backend = backend(echo)
    q = serve(quelvane, routes=[("a", echo_backend.addr)])
    with connect(q.port) as c:
        c.sendall(handshake("a"))
        recv_exact(c, len(handshake("a")))
        client_port = c.getsockname()[1]
        out = subprocess.run(
            ["ss", "-tnoH", "state", "established", f"( sport = :{q.port} or dport = :{echo_backend.port} )"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout
    timers = {}
    for line in out.splitlines():
        fields = line.split()
        m = re.search(r"timer:\(keepalive,(\d+)sec", line)
        timers[(fields[2], fields[3])] = int(m.group(1)) if m else None
    accepted = (f"127.0.0.1:{q.port}", f"127.0.0.1:{client_port}")
    dialled = [k for k in timers if k[1] == echo_backend.addr]
    assert accepted in timers and len(dialled) == 1, out
    # 15 s of idle time before the first probe, on both of quelvane's sockets.
    for key in (accepted, dialled[0]):
        assert timers[key] is not None and 10 <= timers[key] <= 15, out


@pytest.mark.skipif(any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS")),
                    reason="the sanitizers need descriptors of their own: UBSan's first type check of an object "
                    "probes memory through a pipe, and reports a false error when it cannot make one")
def test_accept_failures_are_logged_and_the_loop_goes_on(quelvane, backend):
    # With few descriptors, accepting fails until some are free again.
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    echo_backend = backend(echo)
    q = quelvane(
        {"listen": LISTEN, "routes": [{"serverAddress": "a", "backend": echo_backend.addr}]},
        preexec_fn=few_descriptors,
        cpus=2,  # the loops' own descriptors fit in the limit
    )
    summary = len(q.raw_lines)
    silent = []
    try:
        for _ in range(40):
            silent.append(connect(q.port))
            if len(q.raw_lines) > summary:  # silent clients log nothing: an accept line
                break
            time.sleep(0.02)
        first, _ = q.wait_for(r"accept: .+", timeout=5)
        # The kernel reports a lack of descriptors before it looks at the
        # queue, so that line may have come with nobody waiting: with one
        # client waiting for sure, it tries again.
        silent.append(connect(q.port))
        q.wait_for(r"accept: .+", timeout=5, after=first + 1)
    finally:
        for s in silent:
            s.close()
    # Descriptors are free again: a new client is served. Until the silent
    # clients left in the queue have been accepted and dropped, the other
    # loop holds their descriptors, and a client routed meanwhile may find
    # none for its dial (its line says so): the next one is served.
    deadline = time.monotonic() + 10
    while True:
        with connect(q.port) as c:
            c.sendall(handshake("a") + b"again")
            try:
                assert recv_exact(c, len(handshake("a")) + 5, timeout=10) == handshake("a") + b"again"
                break
            except AssertionError:
                tag = re.escape(client_tag(c))
                q.wait_for(rf"{tag} dial .* failed: .*Too many open files", timeout=5)
        assert time.monotonic() < deadline, "no client served once the descriptors were back"
        time.sleep(0.1)
    assert q.alive()
