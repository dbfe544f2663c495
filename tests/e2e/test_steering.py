"""The steering of the systemd host, without systemd: quelvane-steer sends new
connections to a public address to the listening socket of the newest
quelvane ("generation") with its socket-lookup program. The suite runs in
network and mount namespaces of its own (see CMakeLists.txt), where it
brings up loopback and mounts a bpf file system for the pins in a folder of
its own: nothing here touches the machine's network or mounts."""

import os
import socket
import subprocess
import tempfile

import pytest

from conftest import connect, echo, handshake, recv_exact, serve

STEER = os.environ.get("QUELVANE_STEER_BIN", "")
PUBLIC = 25565

pytestmark = pytest.mark.skipif(not STEER, reason="needs the steering helper (QUELVANE_STEER_BIN)")


@pytest.fixture(scope="module")
def place():
    """The namespace's loopback up, a bpf file system, and a run folder."""
    assert os.getuid() == 0, "the steering needs root"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="qv-steer-")
    fs = os.path.join(root, "bpf")
    os.mkdir(fs)
    subprocess.run(["mount", "-t", "bpf", "-o", "mode=0700", "bpf", fs], check=True)
    run = os.path.join(root, "run")
    os.mkdir(run)
    yield os.path.join(fs, "quelvane"), run
    steer(os.path.join(fs, "quelvane"), "remove")
    subprocess.run(["umount", fs], check=True)


def steer(pins, *args):
    return subprocess.run([STEER, "--pins", pins, *map(str, args)], capture_output=True, text=True, timeout=30)


def generation(quelvane, backend, place, n, tag, current=True, public=f"[::]:{PUBLIC}"):
    """A quelvane on a port of the kernel's choosing whose clients all go to a
    backend that greets with `tag`, attached as generation `n`."""
    pins, run = place

    def tagged(conn):
        conn.sock.sendall(tag)
        echo(conn)

    q = serve(quelvane, default=backend(tagged).addr, listen="0.0.0.0:0")
    with open(f"{run}/{n}.public", "w") as f:
        f.write(public + "\n")
    if current:
        with open(f"{run}/current", "w") as f:
            f.write(f"{n}\n")
    r = steer(pins, "attach", run, n, q.proc.pid)
    assert r.returncode == 0, r.stderr
    return q


def player(host="127.0.0.1", port=PUBLIC):
    """A connection through the public address; returns it with the tag of
    the backend it reached."""
    c = connect(port, host)
    hello = handshake("steer.example") + b"hello"
    c.sendall(hello)
    tag = recv_exact(c, 1)
    assert recv_exact(c, len(hello)) == hello
    return c, tag


def end(q):
    """Ends a generation on purpose (not a crash, for the fixture's check)."""
    q.stop()
    q.port = None


def refused(host="127.0.0.1", port=PUBLIC):
    with pytest.raises(ConnectionRefusedError):
        connect(port, host).close()
    return True


# New connections to the public address, on every local address of both
# families, go to the newest generation, and their sockets have the public
# address: nothing translated them. A generation's own port refuses
# connections made straight to it, so a draining generation takes no new
# player by any path, while its players keep exchanging bytes.
def test_new_connections_go_to_the_newest_generation(quelvane, backend, place):
    first = generation(quelvane, backend, place, 1, b"1")
    old, tag = player()
    assert tag == b"1"
    assert old.getpeername()[1] == PUBLIC
    assert refused(port=first.port)

    second = generation(quelvane, backend, place, 2, b"2")
    for host in ("127.0.0.1", "127.0.0.9", "::1"):
        c, tag = player(host)
        assert tag == b"2", host
        assert c.getpeername()[:2] == (host, PUBLIC)
        c.close()
    assert refused(port=first.port) and refused(port=second.port)
    old.sendall(b"still here")
    assert recv_exact(old, 10) == b"still here"
    old.close()

    # A generation restarted while another is newest is not steered to.
    third = generation(quelvane, backend, place, 3, b"3", current=False)
    assert player()[1] == b"2"
    assert refused(port=third.port)
    for q in (first, second, third):
        end(q)
    for n in (1, 2, 3):
        assert steer(place[0], "detach", n).returncode == 0


# With no generation listening (the newest has ended), the public port
# refuses, also when someone else has bound it meanwhile; once the steering
# is removed, the kernel's own lookup is back and that listener gets them.
def test_public_port_refuses_while_no_generation_listens(quelvane, backend, place):
    q = generation(quelvane, backend, place, 4, b"4", public=f"127.0.0.1:{PUBLIC}")
    assert player()[1] == b"4"
    end(q)
    with socket.create_server(("0.0.0.0", PUBLIC)) as squatter:
        assert refused()
        squatter.settimeout(0.2)
        with pytest.raises(TimeoutError):
            squatter.accept()
        assert steer(place[0], "detach", 4).returncode == 0
        # The nftables table that earlier versions pointed the public port
        # with goes with the steering: left behind after an upgrade, it
        # would rewrite the port before the lookup.
        earlier = "table inet quelvane {\n chain output {\n  type nat hook output priority -100;\n }\n}\n"
        subprocess.run(["nft", "-f", "-"], input=earlier, text=True, check=True)
        assert steer(place[0], "remove").returncode == 0
        assert subprocess.run(["nft", "list", "table", "inet", "quelvane"], capture_output=True).returncode != 0
        c = connect(PUBLIC)
        squatter.accept()[0].close()
        c.close()


# A process that never listens is given up after 10 s with a reason, and a
# bad public address is refused before anything is loaded.
def test_attach_failures_are_reported(place):
    pins, run = place
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        with open(f"{run}/5.public", "w") as f:
            f.write("[::]:25565\n")
        r = steer(pins, "attach", run, 5, sleeper.pid)
        assert r.returncode == 1 and "did not listen within 10 s" in r.stderr, r.stderr
        with open(f"{run}/6.public", "w") as f:
            f.write("lobby.example.com:25565\n")
        r = steer(pins, "attach", run, 6, sleeper.pid)
        assert r.returncode == 1 and "not an address" in r.stderr, r.stderr
    finally:
        sleeper.kill()
        sleeper.wait()
    assert steer(pins, "attach", run, 7).returncode == 2
