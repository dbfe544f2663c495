"""The drain waiter, quelvane-drain, against a running quelvane: it returns
once the process relays no connection, and not before; it gives up after
its time-out. In the shipped mode both run as the same unprivileged user, as
in the container image.

Each test's quelvane listens on a loopback address of its own: the other
suites, running beside this one, find "free" ports on 127.0.0.1 by binding
port 0 and closing it, then connect there (to see a refusal, say); on
127.0.0.1 they could reach this quelvane and add to what the waiter counts."""

import os
import random
import signal
import subprocess
import time

import pytest

from conftest import AS, as_unprivileged, connect, echo, handshake, recv_exact, serve, unprivileged_copy

DRAIN = os.environ.get("QUELVANE_DRAIN_BIN", "")

pytestmark = pytest.mark.skipif(not DRAIN, reason="needs the drain waiter (QUELVANE_DRAIN_BIN)")


def drain(*args):
    """Starts the waiter as the user quelvane runs as."""
    cmd = [*as_unprivileged(), unprivileged_copy(DRAIN)] if AS else [DRAIN]
    return subprocess.Popen([*cmd, "--interval", "100", *map(str, args)], stderr=subprocess.PIPE, text=True)


@pytest.fixture
def host():
    """A loopback address of this test's own, outside 127.0.0.0/24."""
    return f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def serve_on(quelvane, backend, host):
    """A quelvane on `host` that relays drain.example to an echo backend there."""
    return serve(quelvane, routes=[("drain.example", backend(echo, host=host).addr)], listen=f"{host}:0")


def relayed(q, host):
    """A player relayed through `q`, echoed once."""
    c = connect(q.port, host)
    c.sendall(handshake("drain.example") + b"hello")
    recv_exact(c, len(handshake("drain.example")) + 5)
    return c


def test_returns_once_the_last_player_has_left(quelvane, backend, host):
    """With two players relayed the waiter keeps waiting, also after one has
    left; once the last one has left it returns 0. An idle process is
    drained as soon as a second reading confirms it."""
    q = serve_on(quelvane, backend, host)
    players = [relayed(q, host), relayed(q, host)]
    waiter = drain(q.proc.pid)
    time.sleep(1.0)
    players.pop().close()
    time.sleep(1.0)
    assert waiter.poll() is None, "returned while a player was still relayed"
    players.pop().close()
    # It returns, however busy the machine (generously bounded); that it did
    # not return before the last player left was checked just above.
    assert waiter.wait(60) == 0, waiter.stderr.read()
    assert "waiting for 4 connections to end" in waiter.stderr.read()

    assert drain(q.proc.pid).wait(5) == 0


def test_gives_up_after_its_time_out(quelvane, backend, host):
    """A player that stays: the waiter fails with status 1 after its time-out
    and says how many connections are left."""
    q = serve_on(quelvane, backend, host)
    c = relayed(q, host)
    started = time.monotonic()
    waiter = drain("--timeout", 1, q.proc.pid)
    assert waiter.wait(60) == 1
    assert time.monotonic() - started >= 1.0  # not before its time-out
    assert "2 connections still open after 1 s" in waiter.stderr.read()
    c.close()


def test_waits_for_players_not_accepted_yet(quelvane, backend, host):
    """Connections in the listener's queue, which quelvane has not accepted
    (here because it is stopped), are players too: the waiter counts them
    beside a relayed player's two, and once all have gone it returns 0."""
    q = serve_on(quelvane, backend, host)
    players = [relayed(q, host)]
    os.kill(q.proc.pid, signal.SIGSTOP)
    try:
        players += [connect(q.port, host) for _ in range(2)]
        waiter = drain("--timeout", 1, q.proc.pid)
        assert waiter.wait(10) == 1
        assert "4 connections still open after 1 s" in waiter.stderr.read()
    finally:
        os.kill(q.proc.pid, signal.SIGCONT)
    for c in players:
        c.close()
    waiter = drain("--timeout", 5, q.proc.pid)
    assert waiter.wait(10) == 0, waiter.stderr.read()
