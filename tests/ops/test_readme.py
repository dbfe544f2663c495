"""The README's quick start, run as written.

The README marks the fenced blocks that a newcomer copies with an HTML
comment, `<!-- readme-test: NAME -->`, on the line before the block. This
file runs the try-it block (and holds the reader of the marks, which the
booted unit's test uses for the install blocks, where systemd is needed):
the command as written, from a folder laid out as the checkout is after
`scripts/run.sh` (build/release/quelvane, examples/), with stand-in game
servers on the ports that the try-it file names, and the README's sample
log as what must come out. A renamed key or example file, or a changed log
line, fails here.

The try-it file listens on 127.0.0.1:25565 and its servers on 25566 and
25567, fixed ports that another program of this machine may hold: the run
happens in a network namespace of its own (`unshare --net`, with a user
namespace of its own when not root), whose loopback is the test's alone.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from conftest import BINARY, SOURCE_DIR, Started, handshake_for, recv_exact, status_request

README = SOURCE_DIR / "README.md"


def readme_block(name):
    """The text of the fenced block that follows `<!-- readme-test: NAME -->`
    in the README."""
    text = README.read_text()
    m = re.search(rf"^<!-- readme-test: {re.escape(name)} -->\n```[a-z]*\n(.*?)^```$", text, re.S | re.M)
    assert m, f"README.md has no fenced block marked <!-- readme-test: {name} -->"
    return m.group(1)


def readme_commands(name):
    """The commands of a marked shell block: its lines, without comments and
    blank lines."""
    lines = [l.split(" #", 1)[0].rstrip() for l in readme_block(name).splitlines()]
    return [l for l in lines if l and not l.startswith("#")]


def sample_log(name):
    """The messages of a marked sample log, without their time stamps."""
    messages = []
    for line in readme_block(name).splitlines():
        m = re.fullmatch(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)", line)
        assert m, f"a line of the README's sample log without date and time: {line!r}"
        messages.append(m.group(1))
    return messages


# A client line of the sample: "[CLIENT] routing "ADDRESS" -> BACKEND" or
# "[CLIENT] no route for "ADDRESS", dropping".
CLIENT_LINE = re.compile(r'\[(?P<client>[^\]]+):\d+\] (?:routing "(?P<routed>[^"\\]*)" -> (?P<backend>\S+)'
                         r'|no route for "(?P<dropped>[^"\\]*)", dropping)')


def host_port(address):
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


def serve_each(server, answer):
    """Answers each client of the listening socket `server`, on a thread of
    its own, with answer(the first bytes it sent); returns `server`."""

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:  # closed: the test is over
                return
            with conn:
                conn.settimeout(10)
                try:
                    conn.sendall(answer(conn.recv(4096)))
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return server


def stand_in_server(address):
    """A game server stand-in on `address` that answers each client with its
    own address."""
    return serve_each(socket.create_server(host_port(address)), lambda _: f"server {address}".encode())


def run_inside(scratch):
    """In the test's own network namespace: the try-it block run as written
    in `scratch`, players that name each address of the sample log, and
    the log compared with the sample. Raises AssertionError on a
    difference."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    expected = sample_log("try-it log")
    clients = [m for m in map(CLIENT_LINE.fullmatch, expected) if m]
    summary = expected[:len(expected) - len(clients)]
    assert summary and summary[0].startswith("quelvane starting on ") and clients, expected
    listen = summary[0].removeprefix("quelvane starting on ")
    servers = [stand_in_server(b) for b in sorted({m["backend"] for m in clients if m["backend"]})]

    (command,) = readme_commands("try-it")
    proc = subprocess.Popen(["sh", "-c", command], cwd=scratch, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    started = Started(proc)
    try:
        started.read_lines(len(summary), timeout=10)
        assert started.messages == summary, (started.messages, proc.poll())
        for i, m in enumerate(clients):
            address = m["routed"] if m["routed"] is not None else m["dropped"]
            deadline = time.monotonic() + 10
            while True:  # the summary is logged before the listener is bound
                try:
                    player = socket.create_connection(host_port(listen), timeout=10)
                    break
                except ConnectionRefusedError:
                    assert time.monotonic() < deadline, f"nothing listens on {listen}"
                    time.sleep(0.05)
            with player:
                player.sendall(handshake_for(address, 1) + status_request())
                if m["backend"]:
                    answer = f"server {m['backend']}".encode()
                    assert recv_exact(player, len(answer)) == answer, address
                else:
                    assert player.recv(64) == b"", f"{address}: not closed"
                local = player.getsockname()
            started.read_lines(len(summary) + i + 1, timeout=10)
            got = started.messages[len(summary) + i]
            want = expected[len(summary) + i]
            assert got == re.sub(r":\d+\]", f":{local[1]}]", want, count=1), (got, want)
            assert m["client"] == local[0], (m["client"], local)
        assert len(started.messages) == len(expected), started.messages
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        started.stop()
        for s in servers:
            s.close()


def test_try_it_runs_as_written(tmp_path):
    scratch = tmp_path / "checkout"
    (scratch / "build/release").mkdir(parents=True)
    (scratch / "build/release/quelvane").symlink_to(BINARY)
    shutil.copytree(SOURCE_DIR / "examples", scratch / "examples")
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    r = subprocess.run([*unshare, sys.executable, __file__, str(scratch)], capture_output=True, text=True,
                       timeout=120, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0, r.stdout + r.stderr


# The try-it file that scripts/run.sh runs is the one the README shows, and
# it listens on loopback only, as the README says; the packaged example,
# which the install block copies, listens on every address.
def test_examples_listen_where_the_readme_says():
    shown = re.search(r"`examples/try-it\.json`\]\(examples/try-it\.json\).*?```json\n(.*?)```", README.read_text(),
                      re.S)
    assert shown, "the README shows no try-it file"
    try_it = json.loads((SOURCE_DIR / "examples/try-it.json").read_text())
    assert json.loads(shown.group(1)) == try_it
    assert try_it["listen"].startswith("127.0.0.1:")
    assert "examples/try-it.json" in (SOURCE_DIR / "scripts/run.sh").read_text()
    assert json.loads((SOURCE_DIR / "examples/config.json").read_text())["listen"] == "0.0.0.0:25565"


if __name__ == "__main__":
    run_inside(Path(sys.argv[1]))
