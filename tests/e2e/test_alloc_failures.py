"""Running out of memory at any point of a connection's life. A preloaded
malloc fails exactly once, at the Nth allocation after the test arms it; the
sweep arms it before each connection with N = 1, 2, ... until a connection's
whole life (accept, capture, routing, dial, replay, relay both ways, the log
line) no longer reaches the Nth allocation. For every N each peer sees either
the whole stream with an orderly end, or a prefix of it and a reset: never a
gap, never a short stream that ends as if complete. The process serves on."""

import os
import signal
import socket
import threading
import time

import pytest

from conftest import AS, connect, handshake, read_to_end, shared_dir, unprivileged_copy

SHIM = os.environ.get("QUELVANE_FAIL_ALLOC_SHIM")
MAX_N = 400

pytestmark = pytest.mark.skipif(not SHIM, reason="needs the allocation-failure shim (QUELVANE_FAIL_ALLOC_SHIM)")


def echo_and_note(conn):
    """Echoes until the end of stream, passes it on; notes how the stream ended."""
    data = bytearray()
    try:
        while chunk := conn.sock.recv(1 << 16):
            data += chunk
            conn.sock.sendall(chunk)
        conn.sock.shutdown(socket.SHUT_WR)
        conn.outcome = (bytes(data), "eof")
    except ConnectionResetError:
        conn.outcome = (bytes(data), "reset")
    except OSError as exc:  # a send into a reset connection
        conn.outcome = (bytes(data), f"reset ({exc.strerror})")


def judge(side, got, how, whole):
    assert how != "timeout", f"{side}: stalled after {len(got)} of {len(whole)} bytes"
    assert whole.startswith(got), f"{side}: the bytes differ from what was sent after {os.path.commonprefix([got, whole]).__len__()}"
    if how == "eof":
        assert got == whole, f"{side}: orderly end after {len(got)} of {len(whole)} bytes"


def test_every_allocation_of_a_connections_life_may_fail(quelvane, backend, tmp_path):
    control = (shared_dir() if AS else tmp_path) / "fail-alloc"
    control.write_text("0")
    control.chmod(0o666)
    shim = unprivileged_copy(SHIM) if AS else SHIM
    target = backend(echo_and_note)
    q = quelvane(
        {"listen": "127.0.0.1:0", "routes": [{"serverAddress": "sweep.example", "backend": target.addr}]},
        env={"LD_PRELOAD": shim, "QUELVANE_FAIL_ALLOC": str(control)},
    )
    # Small messages go through the relay's buffer, the bulk through pipes
    # (or, with the pipe budget spent, through the buffer again).
    whole = handshake("sweep.example") + b"small" + os.urandom(512 * 1024)
    outcomes = {}
    n = 0
    while True:
        n += 1
        assert n <= MAX_N, f"a connection's life still reached allocation {MAX_N}"
        control.write_text(str(n))
        os.kill(q.proc.pid, signal.SIGUSR2)
        time.sleep(0.01)
        before = len(target.conns)
        try:
            c = connect(q.port)
        except ConnectionResetError:
            # Reset as soon as it was accepted, before connect() returned: on
            # a loaded machine the failure can come that early.
            c = None
        if c is None:
            got, how = b"", "reset"
        else:
            try:
                sender_reset = []

                def send():
                    try:
                        c.sendall(whole[:25])
                        time.sleep(0.005)
                        c.sendall(whole[25:])
                        c.shutdown(socket.SHUT_WR)
                    except ConnectionResetError:
                        sender_reset.append(True)
                    except OSError:
                        pass

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                got, how = read_to_end(c)
                sender.join(10)
                # A reset reports its error once, to whichever call comes first.
                if how == "eof" and sender_reset:
                    how = "reset"
            finally:
                c.close()
        judge(f"N={n} client (last lines: {q.messages[-3:]})", got, how, whole)
        if len(target.conns) > before:
            conn = target.conns[-1]
            target.wait_done(conn)
            judge(f"N={n} backend", *conn.outcome[:1], conn.outcome[1].split()[0], whole)
        assert q.alive(), f"quelvane ended at N={n}"
        fired = control.read_text() == "fired"
        outcomes[how] = outcomes.get(how, 0) + 1
        if not fired:
            break
    print(f"\n{n - 1} allocations swept; client outcomes: {outcomes}")
    # The process serves on, and the last connection went through whole.
    assert how == "eof"
