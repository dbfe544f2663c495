"""The steering of the systemd host, without systemd: quelvane-steer sends new
connections to a public address to the listening socket of the newest
quelvane ("generation") with its socket-lookup program, and the service's
main process (quelvane-generation --hold) keeps the public address bound
meanwhile. The suite runs in network and mount namespaces of its own (see
CMakeLists.txt), where it brings up loopback, mounts a bpf file system for
the pins and a cgroup2 hierarchy in folders of its own, and puts each
generation's process in a control group named like its unit
(quelvane@N.service): nothing here touches the machine's network or
mounts."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import connect, echo, handshake, recv_exact, remove_group, serve

STEER = os.environ.get("QUELVANE_STEER_BIN", "")
GENERATION = os.path.join(os.path.dirname(STEER), "quelvane-generation")
PUBLIC = 25565
NOBODY = 65534
SLICE = "quelvane.slice"  # where the package runs its generations and their helpers
EARLIER_SLICE = "system.slice/system-quelvane.slice"  # where an earlier version ran its generations
_steer_group = None  # the group the helper runs in, below the suite's own

pytestmark = pytest.mark.skipif(not STEER, reason="needs the steering helper (QUELVANE_STEER_BIN)")


@pytest.fixture(scope="module")
def place():
    """The namespace's loopback up, a bpf file system with the program loaded,
    a control group folder of the suite's own, and a run folder."""
    assert os.getuid() == 0, "the steering needs root"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="qv-steer-")
    fs = os.path.join(root, "bpf")
    os.mkdir(fs)
    subprocess.run(["mount", "-t", "bpf", "-o", "mode=0700", "bpf", fs], check=True)
    hierarchy = os.path.join(root, "cgroup")
    os.mkdir(hierarchy)
    subprocess.run(["mount", "-t", "cgroup2", "none", hierarchy], check=True)
    # The suite's groups under a parent of its own, laid out as the package
    # lays out its units' (quelvane.slice), with the helper in that slice
    # beside the generations, as in their units' own start.
    groups = os.path.join(hierarchy, os.path.basename(root))
    global _steer_group
    _steer_group = os.path.join(groups, SLICE, "quelvane-steer")
    os.makedirs(_steer_group)
    run = os.path.join(root, "run")
    os.mkdir(run)
    pins = os.path.join(fs, "quelvane")
    with open(f"{run}/public", "w") as f:
        f.write(f"[::]:{PUBLIC}\n")
    r = steer(pins, "load", run, f"{run}/public")
    assert r.returncode == 0, r.stderr
    yield pins, run, groups
    steer(pins, "remove")
    _steer_group = None
    subprocess.run(["umount", fs], check=True)
    remove_group(groups)
    subprocess.run(["umount", hierarchy], check=True)


def in_unit(place, pid, n, slice=SLICE):
    """Moves process `pid` into the control group of unit quelvane@N.service,
    in the slice at `slice` below the suite's groups."""
    group = os.path.join(place[2], slice, f"quelvane@{n}.service")
    os.makedirs(group, exist_ok=True)
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(pid))


def steer(pins, *args):
    def join():
        if _steer_group:
            with open(os.path.join(_steer_group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    return subprocess.run([STEER, "--pins", pins, *map(str, args)], capture_output=True, text=True, timeout=30,
                          preexec_fn=join)


def generation(quelvane, backend, place, n, tag, current=True, public=f"[::]:{PUBLIC}", slice=SLICE):
    """A quelvane on a port of the kernel's choosing whose clients all go to a
    backend that greets with `tag`, attached as generation `n` (its group in
    the slice at `slice`)."""
    pins, run, _ = place

    def tagged(conn):
        conn.sock.sendall(tag)
        echo(conn)

    host = public.rsplit(":", 1)[0].strip("[]")
    listen = "0.0.0.0:0" if host in ("::", "0.0.0.0") else f"{public.rsplit(':', 1)[0]}:0"
    q = serve(quelvane, default=backend(tagged).addr, listen=listen)
    in_unit(place, q.proc.pid, n, slice)
    with open(f"{run}/{n}.public", "w") as f:
        f.write(public + "\n")
    if current:
        set_current(place, n)
    r = steer(pins, "attach", run, n, q.proc.pid)
    assert r.returncode == 0, r.stderr
    return q


def set_current(place, n):
    """Names generation `n` the one that takes new players in the service's
    state, as the generations program does (the rest of the state kept)."""
    path = f"{place[1]}/state.json"
    try:
        with open(path) as f:
            state = json.load(f)
    except FileNotFoundError:
        state = {}
    state["current"] = n
    with open(f"{path}.tmp", "w") as f:
        json.dump(state, f)
    os.replace(f"{path}.tmp", path)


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
        assert steer(place[0], "remove").returncode == 0
        c = connect(PUBLIC)
        squatter.accept()[0].close()
        c.close()
    assert steer(place[0], "load", place[1]).returncode == 0


# A generation's own listener is refused at its address alone: another
# program's listener on the same port at another address of the host keeps
# its connections.
def test_only_the_generations_own_address_is_refused(quelvane, backend, place):
    q = generation(quelvane, backend, place, 8, b"8", public=f"127.0.0.1:{PUBLIC}")
    with socket.create_server(("127.0.0.2", q.port)) as neighbour:
        assert refused(port=q.port)
        c = connect(q.port, "127.0.0.2")
        neighbour.accept()[0].close()
        c.close()
    assert player()[1] == b"8"
    end(q)
    assert steer(place[0], "detach", 8).returncode == 0


# A process that never listens is given up after 10 s with a reason, and a
# bad public address is refused before anything is loaded.
def test_attach_failures_are_reported(place):
    pins, run, _ = place
    sleeper = subprocess.Popen(["sleep", "30"])
    in_unit(place, sleeper.pid, 5)
    try:
        with open(f"{run}/5.public", "w") as f:
            f.write("[::]:25565\n")
        r = steer(pins, "attach", run, 5, sleeper.pid)
        assert r.returncode == 1 and f"did not listen on [::]:{PUBLIC} within 10 s" in r.stderr, r.stderr
        with open(f"{run}/6.public", "w") as f:
            f.write("lobby.example.com:25565\n")
        r = steer(pins, "attach", run, 6, sleeper.pid)
        assert r.returncode == 1 and "not an address" in r.stderr, r.stderr
    finally:
        sleeper.kill()
        sleeper.wait()
    assert steer(pins, "attach", run, 7).returncode == 2


# The steering has one owner at a time, and moves only forwards: an attach
# of an older generation that read "current" before a reload switched to a
# newer one (here: current names it again) does not take the public address
# back, and once the steering is removed (the service stopped) a late
# attach fails instead of loading it again: the public port stays the
# kernel's.
def test_steering_moves_forwards_and_is_not_loaded_again(quelvane, backend, place):
    pins, run, _ = place
    newer = generation(quelvane, backend, place, 12, b"N")
    assert player()[1] == b"N"
    older = generation(quelvane, backend, place, 11, b"O")
    assert player()[1] == b"N"
    assert refused(port=older.port)

    assert steer(pins, "remove").returncode == 0
    r = steer(pins, "attach", run, 12, newer.proc.pid)
    assert r.returncode == 1 and "not loaded" in r.stderr, r.stderr
    assert not os.path.exists(pins)
    assert player(port=newer.port)[1] == b"N"  # the kernel's own lookup again
    for q in (older, newer):
        end(q)
    assert steer(pins, "load", run).returncode == 0


LISTENERS = """
import socket, sys
side = socket.create_server(("127.0.0.2", 0))
public = socket.create_server(("::", 0), family=socket.AF_INET6, dualstack_ipv6=True)
print(side.getsockname()[1], public.getsockname()[1], flush=True)
while True:
    conn, _ = public.accept()
    conn.sendall(b"P")
    conn.close()
"""


# The steering takes a listening socket only from the process of the
# generation it is told of (its unit's control group), and of that process
# only the socket on the public address: a process of another unit is
# refused, and a listener opened first on another address is left alone.
def test_attach_takes_only_the_generations_socket_on_the_public_address(quelvane, backend, place):
    pins, run, _ = place
    stranger = serve(quelvane, default=backend().addr, listen="0.0.0.0:0")
    in_unit(place, stranger.proc.pid, 13)
    with open(f"{run}/14.public", "w") as f:
        f.write(f"[::]:{PUBLIC}\n")
    set_current(place, 14)
    r = steer(pins, "attach", run, 14, stranger.proc.pid)
    assert r.returncode == 1 and "is not generation 14's" in r.stderr and "quelvane@13.service" in r.stderr, r.stderr
    connect(stranger.port).close()  # not refused: nothing was taken

    two = subprocess.Popen([sys.executable, "-c", LISTENERS], stdout=subprocess.PIPE, text=True)
    try:
        side, public = map(int, two.stdout.readline().split())
        in_unit(place, two.pid, 14)
        r = steer(pins, "attach", run, 14, two.pid)
        assert r.returncode == 0, r.stderr
        c = connect(PUBLIC)
        assert recv_exact(c, 1) == b"P"
        c.close()
        assert refused(port=public)
        connect(side, "127.0.0.2").close()
    finally:
        two.kill()
        two.wait()
    end(stranger)
    assert steer(pins, "detach", 14).returncode == 0


# Only this deployment's groups: a process in a group of the generation's
# unit name elsewhere in the hierarchy (a container's or another
# deployment's slice, another slice of this one) is refused, and nothing is
# taken from it; one in the group an earlier version of the package gave
# its generations is steered to.
def test_attach_takes_a_generation_only_where_this_deployment_puts_it(quelvane, backend, place):
    pins, run, _ = place
    with open(f"{run}/21.public", "w") as f:
        f.write(f"[::]:{PUBLIC}\n")
    set_current(place, 21)
    for where in (f"elsewhere/{SLICE}", "system.slice", f"elsewhere/{EARLIER_SLICE}"):
        stranger = serve(quelvane, default=backend().addr, listen="0.0.0.0:0")
        in_unit(place, stranger.proc.pid, 21, where)
        r = steer(pins, "attach", run, 21, stranger.proc.pid)
        assert r.returncode == 1 and "is not generation 21's" in r.stderr, (where, r.stderr)
        assert f"{where}/quelvane@21.service" in r.stderr, r.stderr
        connect(stranger.port).close()  # not refused: nothing was taken
        end(stranger)
    earlier = generation(quelvane, backend, place, 22, b"E", slice=EARLIER_SLICE)
    assert player()[1] == b"E"
    assert refused(port=earlier.port)
    end(earlier)
    assert steer(pins, "detach", 22).returncode == 0


def hold(config_dir, listen):
    """The service's main process, holding `listen`; returns it once it has
    bound the address (written its public file)."""
    with open(f"{config_dir}/config.json", "w") as f:
        f.write(f'{{"listen": "{listen}", "default": "127.0.0.1:1"}}')
    holder = subprocess.Popen([GENERATION, "--hold", f"{config_dir}/config.json", config_dir],
                              stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while not os.path.exists(f"{config_dir}/public"):
        assert holder.poll() is None, holder.stderr.read()
        assert time.monotonic() < deadline, "the holder did not bind within 10 s"
        time.sleep(0.02)
    return holder


def bind_as_nobody(host, port):
    """Whether an unprivileged user's bind of host:port succeeds, trying
    every option that lets binds share an address."""
    code = f"""
import socket, sys
family = socket.AF_INET6 if ":" in {host!r} else socket.AF_INET
s = socket.socket(family)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    s.bind(({host!r}, {port}))
except OSError as e:
    sys.exit(f"{{e.errno}}")
"""
    r = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", sys.executable,
                        "-c", code], capture_output=True, text=True, timeout=30)
    return r.returncode == 0


# While the service runs, its main process keeps the public address: no
# other user binds the port on any address it covers, whatever options they
# set, while the steering still hands the players to the generation; a
# client that reaches the held socket itself is reset; once it stops the
# port is free again. A port that another
# program listens on fails the start with a line that names that program,
# and a configuration that moves the public address fails the generation's
# check (only a restart moves it).
def test_main_process_holds_the_public_address(quelvane, backend, place):
    folder = tempfile.mkdtemp(prefix="qv-hold-")
    holder = hold(folder, f"0.0.0.0:{PUBLIC}")
    try:
        with open(f"{folder}/public") as f:
            assert f.read() == f"[::]:{PUBLIC}\n"
        for host in ("0.0.0.0", "::", "127.0.0.1", "::1", "127.0.0.9"):
            assert not bind_as_nobody(host, PUBLIC), host
        q = generation(quelvane, backend, place, 15, b"H")
        assert player()[1] == b"H"
        assert player("::1")[1] == b"H"

        with open(f"{folder}/config.json", "w") as f:
            f.write(f'{{"listen": "127.0.0.1:{PUBLIC}", "default": "127.0.0.1:1"}}')
        r = subprocess.run([GENERATION, "--held", f"{folder}/public", f"{folder}/config.json", folder, "16"],
                           capture_output=True, text=True)
        assert r.returncode == 1 and "cannot move it" in r.stderr, r.stderr
        with open(f"{folder}/config.json", "w") as f:
            f.write(f'{{"listen": ":{PUBLIC}", "default": "127.0.0.1:1"}}')
        r = subprocess.run([GENERATION, "--held", f"{folder}/public", f"{folder}/config.json", folder, "16"],
                           capture_output=True, text=True)
        assert r.returncode == 0 and r.stdout == f"[::]:{PUBLIC}\n", r.stderr
    finally:
        holder.send_signal(signal.SIGTERM)
        assert holder.wait(10) == 0
    assert not os.path.exists(f"{folder}/public")
    assert bind_as_nobody("127.0.0.1", PUBLIC)

    # Where nothing steers (before the steering is loaded), a client that
    # reaches the held socket is reset at once rather than left waiting:
    # on a busy machine the reset may come before the client's connect
    # returns, otherwise at its first read.
    holder = hold(folder, f"127.0.0.1:{PUBLIC + 2}")
    try:
        with pytest.raises(ConnectionResetError):
            c = connect(PUBLIC + 2)
            try:
                c.settimeout(5)
                c.recv(1)
            finally:
                c.close()
    finally:
        holder.send_signal(signal.SIGTERM)
        assert holder.wait(10) == 0
    end(q)
    assert steer(place[0], "detach", 15).returncode == 0

    taken = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                              sys.executable, "-c", f"""
import socket, sys, time
s = socket.create_server(("127.0.0.1", {PUBLIC + 1}))
print("ready", flush=True)
time.sleep(30)
"""], stdout=subprocess.PIPE, text=True)
    try:
        assert taken.stdout.readline() == "ready\n"
        with open(f"{folder}/config.json", "w") as f:
            f.write(f'{{"listen": "127.0.0.1:{PUBLIC + 1}", "default": "127.0.0.1:1"}}')
        r = subprocess.run([GENERATION, "--hold", f"{folder}/config.json", folder], capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == 1, r.stderr
        assert "Address already in use" in r.stderr and f"process {taken.pid} (python3)" in r.stderr, r.stderr
        assert "user nobody" in r.stderr or f"uid {NOBODY}" in r.stderr, r.stderr
    finally:
        taken.kill()
        taken.wait()
    shutil.rmtree(folder)


# What the host must allow is checked when the steering is loaded, and a
# refusal says what is missing: without the capabilities to load a BPF
# program, the load fails naming them; a folder whose program is attached to
# another live network namespace (a second deployment sharing it) is
# refused, not taken over.
def test_load_says_what_the_host_lacks(place):
    pins, run, _ = place
    other = os.path.join(os.path.dirname(pins), "other")
    r = subprocess.run(["setpriv", "--inh-caps=-all", "--bounding-set=-all", STEER, "--pins", other, "load", run],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "CAP_BPF" in r.stderr, r.stderr
    assert not os.path.exists(os.path.join(other, "link"))

    elsewhere = subprocess.Popen(["unshare", "--net", "sleep", "60"])
    try:
        deadline = time.monotonic() + 5
        while os.readlink(f"/proc/{elsewhere.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
            assert time.monotonic() < deadline, "no network namespace of its own"
            time.sleep(0.02)
        r = subprocess.run(["nsenter", f"--net=/proc/{elsewhere.pid}/ns/net", STEER, "--pins", other, "load", run],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        r = steer(other, "load", run)
        assert r.returncode == 1 and "belongs to another network namespace" in r.stderr, r.stderr
    finally:
        elsewhere.kill()
        elsewhere.wait()
    # Its namespace gone, what is left there steers nothing and is replaced.
    deadline = time.monotonic() + 10
    while (r := steer(other, "load", run)).returncode != 0:
        assert time.monotonic() < deadline, r.stderr
        time.sleep(0.2)
    assert steer(other, "remove").returncode == 0


EARLIER_TABLE = """table inet quelvane {
	chain prerouting {
		type nat hook prerouting priority -100; policy accept;
		ip daddr 127.0.0.1 tcp dport 25565 dnat ip to 127.0.0.1:40001
	}
	chain output {
		type nat hook output priority -100; policy accept;
		ip daddr 127.0.0.1 tcp dport 25565 dnat ip to 127.0.0.1:40001
	}
}
"""


# The nftables table that a version before the socket lookup pointed the
# public port with is removed by the first stop after the upgrade (that
# version's run left its N.nft files), and only when it is exactly that
# version's: an operator's table of the same name, or any table on a host
# that never ran that version, is left alone.
def test_stop_removes_only_the_earlier_versions_table(place):
    pins, run, _ = place
    listed = lambda: subprocess.run(["nft", "list", "table", "inet", "quelvane"], capture_output=True).returncode == 0
    earlier_run = tempfile.mkdtemp(prefix="qv-earlier-")
    open(os.path.join(earlier_run, "1.nft"), "w").close()
    operators = EARLIER_TABLE.replace("policy accept;\n", "policy accept;\n\t\tcounter\n", 1)
    try:
        for table, folder, removed in ((EARLIER_TABLE, earlier_run, True), (operators, earlier_run, False),
                                       (EARLIER_TABLE, run, False), (EARLIER_TABLE, None, False)):
            subprocess.run(["nft", "-f", "-"], input=table, text=True, check=True)
            r = steer(pins + "-none", "remove", *([folder] if folder else []))
            assert r.returncode == 0, r.stderr
            assert listed() != removed, (table, folder)
            subprocess.run(["nft", "delete", "table", "inet", "quelvane"], capture_output=True)
    finally:
        shutil.rmtree(earlier_run)


# The attach holds one pidfd from its check of the process on: a generation
# that listens only a while after its start is waited for through that same
# pidfd, never through one opened again by number every few milliseconds
# (a generation that ended meanwhile and its number used again would hand
# another process's listener the players); one whose process has ended when
# it is looked at fails the attach, naming it.
def test_attach_holds_one_pidfd_from_its_check_on(place, tmp_path):
    pins, run, _ = place
    late = subprocess.Popen([sys.executable, "-c", "import socket, time\ntime.sleep(0.8)\n"
                             "s = socket.create_server(('0.0.0.0', 0))\ntime.sleep(30)\n"])
    try:
        in_unit(place, late.pid, 31)
        with open(f"{run}/31.public", "w") as f:
            f.write(f"0.0.0.0:{PUBLIC}\n")
        trace = tmp_path / "trace"
        # LeakSanitizer cannot run under ptrace: an AddressSanitizer build
        # is traced with its other checks only.
        env = dict(os.environ)
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=pidfd_open", "-o", str(trace), STEER, "--pins", pins,
                            "attach", run, "31", str(late.pid)], capture_output=True, text=True, timeout=30, env=env,
                           preexec_fn=lambda: open(os.path.join(_steer_group, "cgroup.procs"), "w").write(
                               str(os.getpid())))
        assert r.returncode == 0, r.stderr
        assert "listens on port" in r.stderr, r.stderr
        opened = [l for l in trace.read_text().splitlines() if "pidfd_open(" in l]
        assert len(opened) == 1, f"{len(opened)} pidfds opened while waiting:\n" + "\n".join(opened[:5])
    finally:
        late.kill()
        late.wait()
    assert steer(pins, "detach", 31).returncode == 0
    r = steer(pins, "attach", run, 31, late.pid)
    assert r.returncode == 1 and "31" in r.stderr, r.stderr
