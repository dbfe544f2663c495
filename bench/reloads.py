#!/usr/bin/python3
"""What a reload of the systemd host's service costs as generations pile up
draining behind it.

    flock /tmp/quelvane-boot.lock bench/reloads.py [--build-dir DIR] [--cpus LIST]
        [--counts 1,50,100,200] [--reps 3] [--window S] [--keep S]

Root. Boots the project's package in systemd-nspawn exactly as the boot test
does (tests/ops/test_boot.py's fixture, its footprint removed at the end),
with the container pinned to --cpus (default: the first 2 CPUs this process
may use; each generation runs one loop per CPU it may use, so two CPUs keep
200 generations at two loops each). The players and the backends live in the
players' network namespace, on the other CPUs.

Each reload changes the file (a backend port of its own), so a player knows
which generation relays it. One player is kept connected to every
generation, so each replaced one drains (its waiter, quelvane-drain@N, polls
its sockets) until the end. For the count of 1 the replaced generation has
no player and retires before the next reload.

Printed per count of draining generations (after the reload): the median
wall time of `systemctl reload quelvane.service` over --reps reloads, the
median time from the reload's start until a new player reaches the new
generation (a player is tried every 50 ms), the CPU time per second that the
waiters, PID 1 (its own and its reaped children's: the reload's script,
systemctl, the steering's attach), the generations and the whole container
use while nothing happens (--window seconds), and the number of units
systemd has loaded. --dropin UNIT:FILE puts a drop-in in place first (to
measure a unit setting). --keep S leaves the container up S seconds after the last
count (for strace or perf), printing its leader's pid.

The package is made (cpack) from --build-dir (default build/test), which must
be built.
"""

import argparse
import json
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
HZ = os.sysconf("SC_CLK_TCK")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=str(REPO / "build/test"))
    p.add_argument("--cpus", help="the container's CPUs (default: the first 2 of this process's)")
    p.add_argument("--counts", default="1,50,100,200")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--window", type=float, default=10.0)
    p.add_argument("--keep", type=float, default=0.0)
    p.add_argument("--dropin", action="append", default=[], metavar="UNIT:FILE",
                   help="a drop-in for UNIT (e.g. quelvane@.service), put in place before the first reload")
    return p.parse_args()


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


args = parse_args()
# conftest reads the build tree from the environment when it is imported.
os.environ["QUELVANE_BUILD_DIR"] = str(Path(args.build_dir).resolve())
sys.path.insert(0, str(REPO / "tests/ops"))
import test_boot  # noqa: E402
from conftest import handshake_for  # noqa: E402
from footprint import WORK_DIR, Footprint, require_root, sweep  # noqa: E402

BACKEND_BASE = 30000


class TmpDirs:
    """The part of pytest's tmp_path_factory that the boot fixture uses."""

    def __init__(self):
        WORK_DIR.mkdir(parents=True, exist_ok=True)
        self.top = Path(tempfile.mkdtemp(prefix="reloads-", dir=WORK_DIR))

    def mktemp(self, name):
        return Path(tempfile.mkdtemp(prefix=name, dir=self.top))


class Backends:
    """Listeners on the players' side, one port per generation's file: each
    connection gets its port (2 bytes) and is then held, or, for a port that
    is not the newest, reset at once (a probe that reached an older
    generation)."""

    def __init__(self, m):
        self.m, self.sel, self.newest, self.held = m, selectors.DefaultSelector(), None, []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def add(self, port):
        s = test_boot.listener(self.m, port)
        s.setblocking(False)
        with self.lock:
            self.sel.register(s, selectors.EVENT_READ, port)
        self.newest = port

    def _serve(self):
        while True:
            with self.lock:
                events = self.sel.select(0.05) if self.sel.get_map() else []
            if not events:
                time.sleep(0.01)
            for key, _ in events:
                try:
                    conn, _ = key.fileobj.accept()
                except BlockingIOError:
                    continue
                conn.sendall(struct.pack(">H", key.data))
                if key.data == self.newest:
                    self.held.append(conn)
                else:
                    reset(conn)


def reset(sock):
    """Closes with a reset: nothing lingers in TIME_WAIT, nor half-open."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def try_player(m):
    """A player's connection: (socket, backend port it reached) or None."""
    try:
        c = test_boot.dial(m, timeout=5)
    except OSError:
        return None
    try:
        c.sendall(handshake_for("play.example.com", 2))
        tag = b""
        while len(tag) < 2:
            chunk = c.recv(2 - len(tag))
            if not chunk:
                raise ConnectionError("closed")
            tag += chunk
        return c, struct.unpack(">H", tag)[0]
    except OSError:
        reset(c)
        return None


def config_for(port):
    return json.dumps({"listen": f"{test_boot.SERVICE}:{test_boot.PORT}",
                       "routes": [{"serverAddress": "play.example.com", "backend": f"{test_boot.PLAYERS}:{port}"}]})


def reload_once(m, backends, port, keep_player):
    """Reloads onto a file whose backend is `port`: (reload s, s until a
    player reached the new generation, the player or None)."""
    backends.add(port)
    test_boot.write_config(m, config_for(port))
    started = time.monotonic()
    proc = subprocess.Popen(["nsenter", "-t", str(m.leader), "-a", "systemctl", "reload", "quelvane.service"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    took, player, done = None, None, None
    while took is None or done is None:
        if done is None and proc.poll() is not None:
            done = time.monotonic() - started
            if proc.returncode != 0:
                raise SystemExit(f"reload failed: {proc.stdout.read()}")
        if took is None:
            got = try_player(m)
            if got and got[1] == port:
                took = time.monotonic() - started
                player = got[0]
            else:
                if got:
                    reset(got[0])
                if time.monotonic() - started > 120:
                    raise SystemExit("no player reached the new generation within 120 s")
                time.sleep(0.05)
        else:
            time.sleep(0.01)
    if not keep_player:
        reset(player)  # a plain close is a half-close, passed on, that the backend never answers
        player = None
    return done, took, player


def container_pids(m):
    """{host pid: unit} of every process in the container."""
    ns = Path(f"/proc/{m.leader}/ns/pid").readlink()
    found = {}
    for proc in Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and (proc / "ns/pid").readlink() == ns:
                line = next(l for l in (proc / "cgroup").read_text().splitlines() if ":name=systemd:" in l or
                            l.startswith("0::"))
                found[int(proc.name)] = line.rsplit("/", 1)[-1]
        except (OSError, StopIteration):
            continue
    return found


def ticks(pid, children=False):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    t = int(fields[11]) + int(fields[12])
    return t + int(fields[13]) + int(fields[14]) if children else t


def cpu_window(m, seconds):
    """CPU seconds per second over `seconds`: waiters, PID 1 (with its
    reaped children), generations, the whole container."""
    def sample():
        pids = container_pids(m)
        per = {}
        for pid, unit in pids.items():
            t = ticks(pid, children=(pid == m.leader))
            if t is not None:
                per[pid] = (unit, t)
        return per

    a = sample()
    t0 = time.monotonic()
    time.sleep(seconds)
    b = sample()
    elapsed = time.monotonic() - t0
    sums = {"waiters": 0, "pid1": 0, "generations": 0, "all": 0}
    for pid, (unit, t) in b.items():
        if pid not in a:
            continue
        d = t - a[pid][1]
        sums["all"] += d
        if pid == m.leader:
            sums["pid1"] += d
        elif unit.startswith("quelvane-drain@"):
            sums["waiters"] += d
        elif unit.startswith("quelvane@"):
            sums["generations"] += d
    return {k: v / HZ / elapsed for k, v in sums.items()}


def draining(m):
    out = m.run("systemctl", "list-units", "--plain", "--no-legend", "--state=active,activating",
                "quelvane-drain@*.service").stdout
    return len(out.splitlines())


def units(m):
    return len(m.run("systemctl", "list-units", "--all", "--plain", "--no-legend").stdout.splitlines())


def main():
    require_root()
    counts = [int(c) for c in args.counts.split(",")]
    mine = sorted(os.sched_getaffinity(0))
    cpus = sorted(cpu_list(args.cpus)) if args.cpus else mine[:2]
    others = [c for c in mine if c not in cpus] or mine
    left = sweep()
    assert not left, f"leftovers of an earlier run could not be removed: {left}"
    fp = Footprint()
    tmp = TmpDirs()
    fp.add_dir(tmp.top)
    # systemd-nspawn, and so every process of the container, inherits this.
    os.sched_setaffinity(0, cpus)
    boot = test_boot.machine.__pytest_wrapped__.obj(fp, tmp)
    try:
        m = next(boot)
        os.sched_setaffinity(0, others)  # the players, backends and this script
        print(f"container on CPUs {cpus}, players and backends on {others}; "
              f"quelvane {Path(args.build_dir).resolve()}", flush=True)
        m.wait_for("quelvane active", lambda: m.state("quelvane.service") == "active", timeout=30)
        if args.dropin:
            for dropin in args.dropin:
                unit, _, path = dropin.partition(":")
                folder = m.tree / "etc/systemd/system" / f"{unit}.d"
                folder.mkdir(parents=True, exist_ok=True)
                (folder / "bench.conf").write_text(Path(path).read_text())
                print(f"drop-in for {unit}: {path}", flush=True)
            m.run("systemctl", "daemon-reload")
            m.run("systemctl", "restart", "quelvane.service")
        backends = Backends(m)
        port = BACKEND_BASE
        players = []
        rows = []
        print(f"{'draining':>8} {'reload s':>9} {'to new players s':>16} {'waiters CPU/s':>13} "
              f"{'PID 1 CPU/s':>11} {'generations CPU/s':>17} {'container CPU/s':>15} {'units':>6}", flush=True)
        for count in counts:
            times = []
            if count == 1:
                # A replaced generation without players: it retires after its
                # waiter's minimum wait, before the next reload.
                for _ in range(args.reps):
                    port += 1
                    m.wait_for("no generation draining", lambda: draining(m) == 0, timeout=60)
                    done, took, _ = reload_once(m, backends, port, keep_player=False)
                    times.append((done, took))
                # Then one generation with a player, replaced: one drains
                # while the CPU is counted, and the next reloads replace
                # generations that have players.
                for _ in range(2):
                    port += 1
                    done, took, p = reload_once(m, backends, port, keep_player=True)
                    players.append(p)
            else:
                while draining(m) < count:
                    port += 1
                    before = draining(m)
                    done, took, p = reload_once(m, backends, port, keep_player=True)
                    players.append(p)
                    if before + 1 > count - args.reps:
                        times.append((done, took))
            cpu = cpu_window(m, args.window)
            row = {"draining": count, "reload_s": statistics.median(t[0] for t in times),
                   "to_new_players_s": statistics.median(t[1] for t in times), "reloads": times,
                   "cpu": cpu, "units": units(m)}
            rows.append(row)
            print(f"{count:>8} {row['reload_s']:>9.2f} {row['to_new_players_s']:>16.2f} {cpu['waiters']:>13.3f} "
                  f"{cpu['pid1']:>11.3f} {cpu['generations']:>17.3f} {cpu['all']:>15.3f} {row['units']:>6}",
                  flush=True)
        print(json.dumps({"cpus": cpus, "rows": rows}))
        if args.keep:
            print(f"container leader pid {m.leader} kept {args.keep} s", flush=True)
            time.sleep(args.keep)
    finally:
        boot.close()
        problems = fp.undo()
        if problems:
            print(f"could not remove: {problems}", file=sys.stderr)


if __name__ == "__main__":
    main()
