"""Per-connection handling: choosing the backend, replaying the captured bytes,
dropping clients that cannot be served, and every line the handler logs."""

import re
import socket
import time

import pytest

from conftest import (
    STATUS_REQUEST,
    assert_closed_without_data,
    client_tag,
    connect,
    handshake,
    recv_until_eof,
    record,
    refused_port,
    serve,
    summary_length,
    varint,
)


def served_lines(q):
    """Log messages written after the start-up summary."""
    return q.messages[summary_length(q):]


def send_in_pieces(sock, pieces, gap=0.05):
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(gap)  # lets each piece arrive in a read of its own
        sock.sendall(piece)


def split_at(data, cuts):
    bounds = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


# A handshake long enough that its packet length, and its address length, take
# two VarInt bytes each, so cuts can fall inside them.
LONG_ADDRESS = "long-" + "x" * 295 + ".example"
LONG_HS = handshake(LONG_ADDRESS)
assert LONG_HS[0] & 0x80 and len(varint(len(LONG_ADDRESS))) == 2


@pytest.mark.parametrize(
    "address, pieces",
    [
        pytest.param("a.example", [handshake("a.example")], id="handshake-alone"),
        pytest.param(
            "a.example", [handshake("a.example") + STATUS_REQUEST + b"tail"], id="handshake-and-more-in-one-write"
        ),
        pytest.param(
            LONG_ADDRESS,
            split_at(LONG_HS + STATUS_REQUEST, [1, 3, 5, 6, 150, len(LONG_HS) - 1, len(LONG_HS) + 1]),
            id="split-inside-every-field",
        ),
        pytest.param(
            "a.example", [handshake("a.example"), STATUS_REQUEST, b"\x09\x01" + bytes(8)], id="later-packets"
        ),
    ],
)
def test_backend_receives_the_exact_byte_stream(quelvane, backend, address, pieces):
    target = backend(record(reply=b"\x05pong!"))
    q = serve(quelvane, routes=[(address, target.addr)])
    with connect(q.port) as c:
        send_in_pieces(c, pieces)
        c.shutdown(socket.SHUT_WR)
        # The backend sees end of stream after the last byte and can still reply.
        assert recv_until_eof(c) == b"\x05pong!"
        tag = client_tag(c)
    (conn,) = target.wait_conns(1)
    target.wait_done(conn)
    assert bytes(conn.data) == b"".join(pieces)
    q.wait_line(f'{tag} routing "{address}" -> {target.addr}')
    assert served_lines(q) == [f'{tag} routing "{address}" -> {target.addr}']


# Routes name backends B1, B2 (and default D) by placeholder.
@pytest.mark.parametrize(
    "routes, address, quoted, chosen",
    [
        pytest.param([("play.example", "B1")], "play.example", '"play.example"', "B1", id="exact-match"),
        pytest.param([("a", "B1"), ("b", "B2")], "b", '"b"', "B2", id="second-route"),
        pytest.param([("a", "B1"), ("a", "B2")], "a", '"a"', "B1", id="first-match-wins"),
        pytest.param([("a", ""), ("a", "B2")], "a", '"a"', "D", id="empty-backend-goes-to-default"),
        pytest.param([("a", "B1")], "other", '"other"', "D", id="no-match-goes-to-default"),
        pytest.param([("Play.Example", "B1")], "play.example", '"play.example"', "D", id="letter-case-differs"),
        pytest.param([("play.example", "B1")], "play.example.", '"play.example."', "D", id="trailing-dot"),
        pytest.param(
            [("play.example", "B1")], "play.example\0FML3\0", r'"play.example\x00FML3\x00"', "D", id="forge-suffix"
        ),
        pytest.param([("play.example", "B1")], "play.exampl", '"play.exampl"', "D", id="prefix-only"),
        pytest.param([("play.example", "B1")], " play.example", '" play.example"', "D", id="leading-space"),
        pytest.param([("a\0b", "B1")], "a\0b", r'"a\x00b"', "B1", id="zero-byte-matches-exactly"),
        pytest.param([("", "B1")], "", '""', "B1", id="empty-address"),
        pytest.param([("caf\u00e9", "B1")], "cafe\u0301", '"cafe\u0301"', "D", id="no-unicode-normalisation"),
        pytest.param([("caf\u00e9", "B1")], "caf\u00e9", '"caf\u00e9"', "B1", id="non-ascii-exact"),
    ],
)
def test_route_choice(quelvane, backend, routes, address, quoted, chosen):
    backends = {name: backend(record(reply=name.encode())) for name in ("B1", "B2", "D")}
    table = [(a, backends[b].addr if b else "") for a, b in routes]
    q = serve(quelvane, routes=table, default=backends["D"].addr)
    hs = handshake(address)
    with connect(q.port) as c:
        c.sendall(hs)
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == chosen.encode()
        tag = client_tag(c)
    winner = backends[chosen]
    (conn,) = winner.wait_conns(1)
    winner.wait_done(conn)
    assert bytes(conn.data) == hs
    assert {n: len(b.conns) for n, b in backends.items()} == {n: int(n == chosen) for n in backends}
    q.wait_line(f"{tag} routing {quoted} -> {winner.addr}")  # the log reader may lag behind the relay
    assert served_lines(q) == [f"{tag} routing {quoted} -> {winner.addr}"]


def test_backend_named_by_host_name(quelvane, backend):
    with open("/etc/hosts") as f:
        if not re.search(r"^127\.0\.0\.1\s.*\blocalhost\b", f.read(), re.M):
            pytest.skip("localhost is not in /etc/hosts")
    target = backend(record(reply=b"hi"))
    by_name = f"localhost:{target.port}"
    q = serve(quelvane, routes=[("a", by_name)])
    with connect(q.port) as c:
        c.sendall(handshake("a"))
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b"hi"
        q.wait_line(f'{client_tag(c)} routing "a" -> {by_name}')


@pytest.mark.parametrize(
    "routes, first_bytes, expected",
    [
        pytest.param([("a", "B")], handshake("zzz"), 'no route for "zzz", dropping', id="no-route-no-default"),
        pytest.param([("a", "")], handshake("a"), 'no route for "a", dropping', id="empty-backend-no-default"),
        pytest.param([("a", "B")], b"\x01\x7a", "no default backend, dropping", id="not-a-handshake"),
        pytest.param([], b"", "no default backend, dropping", id="closes-at-once"),
    ],
)
def test_unserved_client_is_closed_with_one_line(quelvane, backend, routes, first_bytes, expected):
    unused = backend(record())
    q = serve(quelvane, routes=[(a, unused.addr if b else "") for a, b in routes])
    with connect(q.port) as c:
        c.sendall(first_bytes)
        if not first_bytes:
            c.shutdown(socket.SHUT_WR)
        assert_closed_without_data(c)
        tag = client_tag(c)
    q.wait_line(f"{tag} {expected}")
    q.quiet_for(0.2, len(q.messages))
    assert served_lines(q) == [f"{tag} {expected}"]
    assert unused.conns == []


@pytest.mark.parametrize(
    "first_bytes, route_to, expected",
    [
        pytest.param(handshake("a"), "route", ['routing "a" -> {B}', "dial {B} failed"], id="routed"),
        pytest.param(handshake("zzz"), "default", ['routing "zzz" -> {B}', "dial {B} failed"], id="no-match"),
        pytest.param(b"\x01\x7a", "default", ["dial default {B} failed"], id="failed-handshake"),
    ],
)
@pytest.mark.parametrize("bad_backend", ["refused", "missing-port", "port-out-of-range"])
def test_dial_failure(quelvane, first_bytes, route_to, expected, bad_backend):
    bad = {
        "refused": f"127.0.0.1:{refused_port()}",
        "missing-port": "127.0.0.1",
        "port-out-of-range": "127.0.0.1:70000",
    }[bad_backend]
    if route_to == "route":
        q = serve(quelvane, routes=[("a", bad)])
    else:
        q = serve(quelvane, routes=[("a", "127.0.0.1:1")], default=bad)
    with connect(q.port) as c:
        c.sendall(first_bytes)
        assert_closed_without_data(c)
        tag = client_tag(c)
    wanted = [f"{tag} " + e.format(B=bad) for e in expected]
    q.wait_for(re.escape(wanted[-1]) + ": .+")
    lines = served_lines(q)
    assert len(lines) == len(wanted), lines
    for line, want in zip(lines, wanted):
        # A "failed" line carries the error text after ": ".
        if want.endswith("failed"):
            assert re.fullmatch(re.escape(want + ": ") + ".+", line), line
        else:
            assert line == want


def test_failed_handshake_goes_to_default_with_its_bytes_and_no_log(quelvane, backend):
    default = backend(record(reply=b"bye"))
    q = serve(quelvane, routes=[("a", "127.0.0.1:1")], default=default.addr)
    with connect(q.port) as c:
        c.sendall(b"\x01\x7ahello")
        time.sleep(0.05)
        c.sendall(b" and more")
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b"bye"
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert bytes(conn.data) == b"\x01\x7ahello and more"
    # With debug off, a failed handshake sent to the default logs nothing.
    q.quiet_for(0.3, summary_length(q))


def test_client_closing_at_once_still_dials_the_default(quelvane, backend):
    default = backend(record())
    q = serve(quelvane, default=default.addr)
    with connect(q.port) as c:
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b""
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert conn.eof.is_set() and bytes(conn.data) == b""
    q.quiet_for(0.2, summary_length(q))


# ---------------------------------------------------------------------------
# Debug lines


@pytest.mark.parametrize(
    "log_level, debug",
    [("debug", True), ("DEBUG", False), ("Debug", False), ("info", False), ("debug ", False), (None, False)],
)
def test_debug_switch(quelvane, backend, log_level, debug):
    target = backend(record())
    extra = {} if log_level is None else {"logLevel": log_level}
    q = serve(quelvane, routes=[("a", target.addr)], **extra)
    first = handshake("a") + STATUS_REQUEST
    with connect(q.port) as c:
        c.sendall(first)
        c.shutdown(socket.SHUT_WR)
        recv_until_eof(c)
        tag = client_tag(c)
    routing = f'{tag} routing "a" -> {target.addr}'
    q.wait_line(routing)
    expected = [f'{tag} handshake: serverAddress="a", raw={len(first)} bytes', routing] if debug else [routing]
    assert served_lines(q) == expected


@pytest.mark.parametrize(
    "sent, close, failure, hex_dump",
    [
        pytest.param(b"\x01\x7a", False, "not handshake: pid=122", "017a", id="packet-id-122"),
        pytest.param(b"\x06\xff\xff\xff\xff\x0f\x00", False, "not handshake: pid=-1", "06ffffffff0f00", id="pid-negative"),
        pytest.param(b"\x00", False, "packet id: varint: unexpected end", "00", id="zero-length-packet"),
        pytest.param(b"\x06\x80\x80\x80\x80\x80\x00", False, "packet id: varint: too big", "06808080808000", id="pid-too-big"),
        pytest.param(b"\x02\x00\x80", False, "protocol version: varint: unexpected end", "020080", id="version-cut"),
        pytest.param(b"\x07\x00\x80\x80\x80\x80\x80\x00", False, "protocol version: varint: too big", "0700808080808000", id="version-too-big"),
        pytest.param(b"", True, "read: .+", None, id="closes-at-once"),
        pytest.param(b"\x10\x00\x05", True, "read after 3 bytes: .+", "100005", id="incomplete-then-close"),
    ],
)
def test_handshake_failure_debug_lines(quelvane, sent, close, failure, hex_dump):
    q = serve(quelvane, debug=True)
    with connect(q.port) as c:
        c.sendall(sent)
        if close:
            c.shutdown(socket.SHUT_WR)
        assert_closed_without_data(c)
        tag = client_tag(c)
    q.wait_line(f"{tag} no default backend, dropping")
    lines = served_lines(q)
    assert re.fullmatch(re.escape(f"{tag} handshake parse failed: ") + failure, lines[0]), lines
    hex_lines = [f"{tag} raw hex ({len(sent)} bytes): {hex_dump}"] if hex_dump else []
    assert lines[1:] == [*hex_lines, f"{tag} no default backend, dropping"]


def test_hex_dump_shows_first_128_of_300_bytes(quelvane, backend):
    default = backend(record())
    q = serve(quelvane, default=default.addr, debug=True)
    # A packet length of 32767 that never completes, then the client ends.
    sent = b"\xff\xff\x01" + bytes((i * 7 + 0xA0) % 256 for i in range(297))
    with connect(q.port) as c:
        c.sendall(sent)
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b""
        tag = client_tag(c)
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert bytes(conn.data) == sent
    _, m = q.wait_for(re.escape(f"{tag} raw hex (300 bytes): ") + "(.*)")
    assert m.group(1) == sent[:128].hex() and len(m.group(1)) == 256
    lines = served_lines(q)
    assert len(lines) == 2 and re.fullmatch(re.escape(f"{tag} handshake parse failed: read after ") + r"\d+ bytes: .+", lines[0])


def test_ten_reads_without_a_handshake(quelvane, backend):
    default = backend(record(reply=b"ok"))
    q = serve(quelvane, default=default.addr, debug=True)
    pieces = [b"\xff\xff\x01"] + [bytes([0x41 + i]) for i in range(15)]
    with connect(q.port) as c:
        send_in_pieces(c, pieces, gap=0.04)
        c.sendall(b"!after")
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b"ok"
        tag = client_tag(c)
    _, m = q.wait_for(re.escape(f"{tag} handshake parse failed: could not parse handshake after ") + r"(\d+) bytes")
    held = int(m.group(1))
    assert 12 <= held <= len(b"".join(pieces))  # ten reads of one piece or more each
    whole = b"".join(pieces) + b"!after"
    q.wait_line(f"{tag} raw hex ({held} bytes): {whole[:held].hex()}")
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    # Nothing is lost or repeated between the capture and the relay.
    assert bytes(conn.data) == whole


def test_a_capture_larger_than_a_new_socket_takes_reaches_the_backend_whole(quelvane, backend):
    # A first packet that claims 32 KiB: the capture holds eight full reads
    # before it can judge it, more than a fresh connection's send buffer
    # takes at once, so the replay has to wait for the backend to read.
    default = backend(record(reply=b"ok"))
    q = serve(quelvane, default=default.addr)
    whole = b"\xff\xff\x01" + bytes(range(256)) * 192 + b"!after"
    with connect(q.port) as c:
        c.sendall(whole)
        c.shutdown(socket.SHUT_WR)
        assert recv_until_eof(c) == b"ok"
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert len(conn.data) == len(whole) and bytes(conn.data) == whole


# ---------------------------------------------------------------------------
# Quoting of server addresses in log lines


@pytest.mark.parametrize(
    "address, quoted",
    [
        pytest.param(b'say "hi"', r'"say \"hi\""', id="double-quote"),
        pytest.param(b"back\\slash", r'"back\\slash"', id="backslash"),
        pytest.param(b"line\nfeed", r'"line\nfeed"', id="newline"),
        pytest.param(b"\x07\x08\x0c\r\t\x0b", r'"\a\b\f\r\t\v"', id="named-controls"),
        pytest.param(b"nul\x00byte", r'"nul\x00byte"', id="zero-byte"),
        pytest.param(b"\x1b[31m\x7f\x01", r'"\x1b[31m\x7f\x01"', id="other-controls-and-delete"),
        pytest.param(b"bad\xffutf8", r'"bad\xffutf8"', id="invalid-utf8"),
        pytest.param(b"cut\xc3", r'"cut\xc3"', id="truncated-sequence"),
        pytest.param(b"\xc0\x80", r'"\xc0\x80"', id="overlong"),
        pytest.param(b"\xed\xa0\x80", r'"\xed\xa0\x80"', id="surrogate"),
        pytest.param("\u00e9".encode(), '"\u00e9"', id="e-acute"),
        pytest.param("\u65e5\u672c.jp \U0001f600".encode(), '"\u65e5\u672c.jp \U0001f600"', id="printable-non-ascii"),
        pytest.param("a\u00a0b\u200bc".encode(), r'"a\u00a0b\u200bc"', id="non-printable-bmp"),
        pytest.param("\U000e0001".encode(), r'"\U000e0001"', id="non-printable-astral"),
    ],
)
def test_server_address_quoting(quelvane, address, quoted):
    q = serve(quelvane)
    with connect(q.port) as c:
        c.sendall(handshake(address))
        assert_closed_without_data(c)
        tag = client_tag(c)
    q.wait_line(f"{tag} no route for {quoted}, dropping")


def test_quoting_in_routing_and_debug_lines(quelvane, backend):
    default = backend(record())
    q = serve(quelvane, default=default.addr, debug=True)
    address = b'q"b\\s\nn\x00z\xff' + "\u00e9".encode()
    quoted = r'"q\"b\\s\nn\x00z\xff' + '\u00e9"'
    hs = handshake(address)
    with connect(q.port) as c:
        c.sendall(hs)
        c.shutdown(socket.SHUT_WR)
        recv_until_eof(c)
        tag = client_tag(c)
    q.wait_line(f"{tag} routing {quoted} -> {default.addr}")
    assert served_lines(q) == [
        f"{tag} handshake: serverAddress={quoted}, raw={len(hs)} bytes",
        f"{tag} routing {quoted} -> {default.addr}",
    ]
    (conn,) = default.wait_conns(1)
    default.wait_done(conn)
    assert bytes(conn.data) == hs
