"""Addresses from the configuration reach C interfaces (getaddrinfo,
inet_pton, the resolver), where a zero byte ends a text: such an address is
refused whole, and nothing ever listens on or connects to a shortened one."""

import socket
import time

import pytest

from conftest import assert_closed_without_data, client_tag, connect, echo, handshake, refused_port, serve

LISTEN_TEXTS = {
    "port then more digits": "127.0.0.1:{port}\x002",
    "port then the zero byte": "127.0.0.1:{port}\x00",
    "host": "127.0.0.1\x00.evil.example:{port}",
    "only the zero byte as port": ":\x00",
}


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("case", list(LISTEN_TEXTS))
def test_listen_address_with_a_zero_byte_is_fatal(quelvane, case):
    port = refused_port()
    text = LISTEN_TEXTS[case].format(port=port)
    q = quelvane({"listen": text}, wait_listening=False)
    assert q.wait_exit() == 1
    assert q.messages[-1] == f"listen: listen tcp {text}: zero byte in address"
    assert refuses(port)


BACKEND_TEXTS = {
    "name after the host": "127.0.0.1\x00.evil.example:{port}",
    "a name cut to localhost": "localhost\x00x:{port}",
    "after the port": "127.0.0.1:{port}\x00",
    "inside the port": "127.0.0.1:{port}\x001",
}


@pytest.mark.parametrize("case", list(BACKEND_TEXTS))
@pytest.mark.parametrize("branch", ["route", "default"])
def test_backend_with_a_zero_byte_is_never_dialled(quelvane, backend, case, branch):
    """Routed, or the default after a failed handshake: the dial fails with
    its line and the client is closed; the shortened address is never
    connected to."""
    b = backend(echo)
    text = BACKEND_TEXTS[case].format(port=b.port)
    if branch == "route":
        q = serve(quelvane, routes=[("zero.example", text)])
        first, prefix = handshake("zero.example"), "dial"
    else:
        q = serve(quelvane, default=text)
        first, prefix = b"\x01\x7a", "dial default"  # not a handshake
    with connect(q.port) as c:
        c.sendall(first)
        assert_closed_without_data(c)
        q.wait_line(f"{client_tag(c)} {prefix} {text} failed: address {text}: zero byte in address")
    time.sleep(0.2)
    assert b.conns == []
