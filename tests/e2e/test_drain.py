"""The drain waiter, quelvane-drain, against a running quelvane: it returns
once the process relays no connection, and not before; it gives up after
its time-out. In the shipped mode both run as the same unprivileged user, as
in the container image."""

import os
import subprocess
import time

import pytest

from conftest import AS, as_unprivileged, connect, echo, handshake, recv_exact, sanitized, serve, unprivileged_copy

DRAIN = os.environ.get("QUELVANE_DRAIN_BIN", "")

pytestmark = pytest.mark.skipif(not DRAIN, reason="needs the drain waiter (QUELVANE_DRAIN_BIN)")


def drain(*args):
    """Starts the waiter as the user quelvane runs as."""
    cmd = [*as_unprivileged(), unprivileged_copy(DRAIN)] if AS else [DRAIN]
    return subprocess.Popen([*cmd, "--interval", "100", *map(str, args)], stderr=subprocess.PIPE, text=True)


def relayed(q):
    """A player relayed through `q`, echoed once."""
    c = connect(q.port)
    c.sendall(handshake("drain.example") + b"hello")
    recv_exact(c, len(handshake("drain.example")) + 5)
    return c


def test_returns_once_the_last_player_has_left(quelvane, backend):
    """With two players relayed the waiter keeps waiting, also after one has
    left; within a second of the last one leaving it returns 0. An idle
    process is drained at once."""
    q = serve(quelvane, routes=[("drain.example", backend(echo).addr)])
    players = [relayed(q), relayed(q)]
    waiter = drain(q.proc.pid)
    time.sleep(1.0)
    players.pop().close()
    time.sleep(1.0)
    assert waiter.poll() is None, "returned while a player was still relayed"
    players.pop().close()
    left = time.monotonic()
    assert waiter.wait(5) == 0, waiter.stderr.read()
    # A sanitized quelvane takes longer to close the player's pair (seen: 1.2 s
    # under ThreadSanitizer beside other suites); the waiter's own delay is
    # the same.
    assert time.monotonic() - left < (3.0 if sanitized() else 1.0)
    assert "waiting for 4 connections to end" in waiter.stderr.read()

    assert drain(q.proc.pid).wait(5) == 0


def test_gives_up_after_its_time_out(quelvane, backend):
    """A player that stays: the waiter fails with status 1 after its time-out
    and says how many connections are left."""
    q = serve(quelvane, routes=[("drain.example", backend(echo).addr)])
    c = relayed(q)
    started = time.monotonic()
    waiter = drain("--timeout", 1, q.proc.pid)
    assert waiter.wait(10) == 1
    assert 1.0 <= time.monotonic() - started < 5.0
    assert "2 connections still open after 1 s" in waiter.stderr.read()
    c.close()
