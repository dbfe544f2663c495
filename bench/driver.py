#!/usr/bin/env python3
"""Runs the benchmark scenarios against every target and reports them.

Called by bench/run.sh once everything is installed and built; standard
library only. Targets: a direct connection to the backend, HAProxy, nginx
(stream module) and quelvane, each on free ports on 127.0.0.1, and two more
quelvanes whose backend is given by name (see NAMED), in mount namespaces of
their own. Every process this script starts runs in a session of its own and
is ended by its id when the script exits, however it exits.
"""
import argparse
import datetime
import json
import os
import platform
import random
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = ["direct", "haproxy", "nginx", "nginx-same", "quelvane", "quelvane-base", "quelvane-hosts", "quelvane-dns"]
PEERS = ["haproxy", "nginx", "nginx-same"]
# nginx-same is nginx told to do what quelvane does on every connection: pass
# a half-close on, and keep-alive (15 s idle, 15 s interval, 9 probes) on
# both sockets (the client's set on the listener, which accepted sockets
# inherit; the backend's per connection).
NGINXES = ["nginx", "nginx-same"]
SERVER_ADDRESS = "bench.test"  # what the load generator's handshake carries

# quelvane with its backend given by name, each in a mount namespace of its
# own where /etc/hosts and /etc/resolv.conf are files of this run:
# "quelvane-hosts" finds the name in that hosts file; "quelvane-dns" gives a
# short name that the search list (the way Kubernetes pods have it) turns
# into a name of the first search domain, which only the bench name server
# (qv-bench-dns, on 127.0.0.X:53) knows. The resolv.conf of both names that
# server, which counts every question it gets. They run only NAMED_SCENARIOS,
# and their figures are compared with quelvane's (the backend as an address).
SEARCH = ["games.svc.cluster.local", "svc.cluster.local", "cluster.local"]
NAMED = {"quelvane-hosts": "backend.bench.test", "quelvane-dns": "backend"}
NAMED_SCENARIOS = ["rate", "cost"]
DNS_NAME = f"backend.{SEARCH[0]}"
QUELVANES = ["quelvane", *NAMED]
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

# Durations per mode: seconds of warm-up and measurement, hold times.
# Cost: connection-rate cycles counted for CPU time and context switches,
# under strace for system calls, and (quelvane) under the allocation counter.
MODES = {
    "quick": dict(rate_warmup=0.5, rate_seconds=1.0, stream_warmup=0.3, stream_seconds=0.8,
                  ping_seconds=1.0, ping_warmup=500, hold=0.5, settle=0.5, memory_reps=1,
                  cost_cycles=3000, strace_cycles=1000, alloc_cycles=1000),
    "medium": dict(rate_warmup=0.5, rate_seconds=3.0, stream_warmup=0.5, stream_seconds=2.5,
                   ping_seconds=3.0, ping_warmup=1000, hold=2.0, settle=0.5, memory_reps=1,
                   cost_cycles=10000, strace_cycles=3000, alloc_cycles=3000),
    "full": dict(rate_warmup=1.0, rate_seconds=5.0, stream_warmup=1.0, stream_seconds=4.0,
                 ping_seconds=4.0, ping_warmup=2000, hold=5.0, settle=1.0, memory_reps=None,
                 cost_cycles=10000, strace_cycles=3000, alloc_cycles=3000),
}

BURST_CLIENTS, BURST_WINDOW_MS, BURST_TIMEOUT_MS = 5000, 100, 10000
RATE_CONNS, RATE_PAYLOAD = 64, 32
BURST = f"burst of {BURST_CLIENTS:,}"

# Each metric: key, label, unit, the scenario that yields it, the field, which
# way is better ("up" or "down"), and a formatter.
METRICS = [
    ("rate", "connection rate, {conns} clients", "conn/s", "rate", "rate", "up", "{:,.0f}"),
    ("rate_p50", "connection cycle p50", "µs", "rate", "p50us", "down", "{:,.0f}"),
    ("rate_p99", "connection cycle p99", "µs", "rate", "p99us", "down", "{:,.0f}"),
    ("rate_idle", "machine idle during the rate run", "%", "rate", "idlePercent", None, "{:.1f}"),
    ("up1", "throughput up, 1 conn", "Gbit/s", "up1", "gbps", "up", "{:.2f}"),
    ("down1", "throughput down, 1 conn", "Gbit/s", "down1", "gbps", "up", "{:.2f}"),
    ("up8", "throughput up, 8 conns", "Gbit/s", "up8", "gbps", "up", "{:.2f}"),
    ("down8", "throughput down, 8 conns", "Gbit/s", "down8", "gbps", "up", "{:.2f}"),
    ("up64", "throughput up, 64 conns", "Gbit/s", "up64", "gbps", "up", "{:.2f}"),
    ("down64", "throughput down, 64 conns", "Gbit/s", "down64", "gbps", "up", "{:.2f}"),
    ("ping_p50", "ping-pong 64 B p50", "µs", "pingpong", "p50us", "down", "{:.1f}"),
    ("ping_p99", "ping-pong 64 B p99", "µs", "pingpong", "p99us", "down", "{:.1f}"),
    ("ping_p999", "ping-pong 64 B p99.9", "µs", "pingpong", "p999us", "down", "{:.1f}"),
    ("burst_p50", f"{BURST}: routed and echoed p50", "ms", "burst", "p50ms", "down", "{:,.2f}"),
    ("burst_p99", f"{BURST}: routed and echoed p99", "ms", "burst", "p99ms", "down", "{:,.2f}"),
    ("burst_max", f"{BURST}: routed and echoed max", "ms", "burst", "maxMs", "down", "{:,.2f}"),
    ("burst_last", f"{BURST}: until the last echoed", "ms", "burst", "lastMs", "down", "{:,.2f}"),
    ("burst_served", f"{BURST}: echoed", "clients", "burst", "served", None, "{:,.0f}"),
    ("burst_started", f"{BURST}: all connects made within", "ms", "burst", "startedWithinMs", None, "{:,.1f}"),
    ("cost_syscalls", "system calls per routed connection", "calls", "cost", "syscallsPerConn", "down", "{:.1f}"),
    ("cost_ctxsw", "context switches per routed connection", "switches", "cost", "ctxSwitchesPerConn", "down",
     "{:.2f}"),
    ("cost_cpu", "CPU time per routed connection", "µs", "cost", "cpuUsPerConn", "down", "{:.1f}"),
    ("cost_allocs", "heap allocations per routed connection", "allocs", "cost", "allocsPerConn", None, "{:.2f}"),
    ("dns_rate", "name-server queries per routed connection, rate window", "queries", "rate", "dnsQueriesPerConn",
     None, "{:.2f}"),
    ("dns_cost", "name-server queries per routed connection, cost cycles", "queries", "cost", "dnsQueriesPerConn",
     None, "{:.2f}"),
    ("idle5k_rss", "idle pairs 5,000: RSS per pair", "B", "idle5000", "rssPerPairB", "down", "{:,.0f}"),
    ("idle5k_fds", "idle pairs 5,000: fds per pair", "fds", "idle5000", "fdsPerConn", "down", "{:.2f}"),
    ("idle5k_echo", "idle pairs 5,000: still echo", "pairs", "idle5000", "echoedAfter", None, "{:,.0f}"),
    ("idle9k_rss", "idle pairs 9,500: RSS per pair", "B", "idle9500", "rssPerPairB", "down", "{:,.0f}"),
    ("idle9k_fds", "idle pairs 9,500: fds per pair", "fds", "idle9500", "fdsPerConn", "down", "{:.2f}"),
    ("idle9k_echo", "idle pairs 9,500: still echo", "pairs", "idle9500", "echoedAfter", None, "{:,.0f}"),
    ("capture_rss", "waiting in capture: RSS per client", "B", "capture", "rssPerClientB", "down", "{:,.0f}"),
]

# Rows where the name targets also show their difference to quelvane.
DIFFERENCE_ROWS = {"cost_syscalls", "cost_ctxsw", "cost_cpu", "cost_allocs"}

# "cost" comes last: strace slows the target while it is attached.
TIMED = ["rate", "up1", "down1", "up8", "down8", "up64", "down64", "pingpong", "burst", "cost"]
STREAMS = {"up1": ("up", 1), "down1": ("down", 1), "up8": ("up", 8), "down8": ("down", 8), "up64": ("up", 64),
           "down64": ("down", 64)}
# Figures whose ratio of the larger CPU set to the smaller is the scaling row.
SCALING = ["rate", "up1", "down1", "up8", "down8", "up64", "down64"]
MEMORY = ["idle5000", "idle9500", "capture"]
CAPTURE_CLIENTS = 5000

started = []  # Popen objects of every process this script started


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def stop(proc, grace=3.0):
    """Ends one process this script started, and its session."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    else:
        # The leader is gone; children it left in its session (nginx workers) go too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    if proc in started:
        started.remove(proc)


def stop_all():
    for proc in list(started):
        stop(proc)


def on_signal(signum, _frame):
    stop_all()
    sys.exit(128 + signum)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def parse_cpus(text):
    """A CPU list as taskset -c takes it ("10-13", "0,2,4-5") as a sorted list."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    if not out:
        raise ValueError(f"empty CPU list {text!r}")
    return sorted(out)


def cpu_text(cpus):
    """The shortest taskset -c form of a CPU list."""
    runs, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            runs.append(f"{start}" if start == c else f"{start}-{c}")
            start = None
    return ",".join(runs)


def spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=None, cpus=None):
    """Starts a process in a session of its own. It runs on the driver's CPUs
    (the load side's) unless given cpus (a proxy's set)."""
    def setup():
        raise_nofile()
        if cpus:
            os.sched_setaffinity(0, cpus)

    proc = subprocess.Popen(argv, stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=setup,
                            env=None if env is None else {**os.environ, **env})
    started.append(proc)
    return proc


def free_port():
    """A port below the ephemeral range that binds now. Ports inside that
    range are the source ports of the load's own connections: a listener
    chosen there may find its port taken (or held in TIME_WAIT) by them."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low - 1, 2048)
    for _ in range(200):
        port = random.randint(max(1024, top - 12000), top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def listening(port):
    """True when some socket listens on 127.0.0.1:port (read from /proc, so
    no connection is made that a target would have to handle)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1] == want and parts[3] == "0A":
                return True
    return False


def wait_listening(port, proc, what, timeout=10.0):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if listening(port):
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode} before listening")
        time.sleep(0.02)
    raise RuntimeError(f"{what} is not listening on 127.0.0.1:{port} after {timeout:.0f} s")


def bound_udp(addr, port):
    """True when some UDP socket is bound to addr:port (IPv4, from /proc)."""
    want = "".join(f"{b:02X}" for b in reversed(socket.inet_aton(addr))) + f":{port:04X}"
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == want for line in f.readlines()[1:])


class NameServer:
    """qv-bench-dns on 127.0.0.X:53, answering DNS_NAME. It prints one JSON
    line of counts on its stdout for every SIGUSR1, sent by snapshot() or, as
    a rate window opens and closes, by the load generator."""

    def __init__(self, tools, work):
        self.proc, self.buf = None, b""
        for _ in range(20):
            addr = f"127.0.0.{random.randint(150, 250)}"
            if bound_udp(addr, 53):
                continue
            proc = spawn([f"{tools}/qv-bench-dns", "--listen", f"{addr}:53", "--answer", f"{DNS_NAME}=127.0.0.1",
                          "--ttl", "0", "--max-seconds", "7200"],
                         stdout=subprocess.PIPE, stderr=open(f"{work}/dns-{addr}.err", "w"))
            until = time.monotonic() + 5
            while proc.poll() is None and not bound_udp(addr, 53) and time.monotonic() < until:
                time.sleep(0.02)
            if proc.poll() is None and bound_udp(addr, 53):
                self.proc, self.addr = proc, addr
                break
            stop(proc)  # the address was taken meanwhile: another one
        if self.proc is None:
            raise RuntimeError("qv-bench-dns could not bind port 53 on any 127.0.0.X tried")
        self.fd = self.proc.stdout.fileno()
        os.set_blocking(self.fd, False)

    def lines(self, n, timeout=5.0):
        """The next n lines of counts, or None when they do not come in time."""
        out = []
        until = time.monotonic() + timeout
        while True:
            while len(out) < n and b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                out.append(json.loads(line))
            if len(out) == n:
                return out
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk

    def drain(self):
        """Drops lines nobody waited for (the marks of a load that failed)."""
        try:
            while chunk := os.read(self.fd, 65536):
                self.buf += chunk
        except BlockingIOError:
            pass
        self.buf = self.buf[self.buf.rfind(b"\n") + 1:]

    def snapshot(self):
        self.drain()
        os.kill(self.proc.pid, signal.SIGUSR1)
        got = self.lines(1)
        return got[0] if got else None


def queries_between(before, after, conns):
    """What the name server was asked between two snapshots, per routed
    connection."""
    by = {k: round((v - before["byQuery"].get(k, 0)) / conns, 3) for k, v in after["byQuery"].items()
          if v != before["byQuery"].get(k, 0)}
    q = after["queries"] - before["queries"]
    return {"dnsConns": conns, "dnsQueries": q, "dnsQueriesPerConn": q / conns, "dnsByQueryPerConn": by,
            "dnsNxDomainPerConn": (after["nxDomain"] - before["nxDomain"]) / conns}


class Target:
    """One running target: its port, and the pids whose memory counts."""

    def __init__(self, name, port, proc, children):
        self.name, self.port, self.proc, self.children = name, port, proc, children


class Bench:
    def __init__(self, args):
        self.args = args
        self.mode = MODES["quick" if args.quick else "medium" if args.medium else "full"]
        self.tools = args.tools
        self.work = tempfile.mkdtemp(prefix="qv-bench-")
        self.backend_port = free_port()
        self.backend = None
        self.targets = [t for t in TARGETS if t in args.targets.split(",")]
        self.names = None  # the name server, while name targets run
        self.wrappers = {}  # name target -> the command that runs quelvane in its mount namespace
        # The proxies' CPU sets, the one running now, and the load side's.
        self.sets = args.cpu_sets
        self.cpus = self.sets[0]
        self.load_cpus = args.load_cpu_list
        self.load_threads = args.load_threads
        # CPU set -> target -> scenario -> [results, each with its repetition]
        self.raws = {cpu_text(c): {t: {} for t in self.targets} for c in self.sets}
        self.timings = {}
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        # The proxy holds two descriptors a pair plus its own few dozen.
        self.pairs_big = min(9500, (hard - 200) // 2)
        if self.pairs_big < 9500:
            log(f"descriptor hard limit is {hard}: the large idle scenario holds {self.pairs_big} pairs")

    @property
    def raw(self):
        return self.raws[cpu_text(self.cpus)]

    # ---- processes -------------------------------------------------------

    def start_backend(self):
        """--backends processes on one port (SO_REUSEPORT), on the load side's
        CPUs, so that the direct connection is a ceiling and not one thread."""
        self.backends = []
        for i in range(self.args.backends):
            proc = spawn([f"{self.tools}/qv-bench-backend", "--listen", f"127.0.0.1:{self.backend_port}",
                          "--max-seconds", "7200"], stderr=open(f"{self.work}/backend-{i}.err", "w"))
            self.backends.append(proc)
            wait_listening(self.backend_port, proc, "qv-bench-backend")
        self.backend = self.backends[0]

    def prepare_names(self):
        """Starts the name server and writes the hosts and resolv.conf files
        the name targets see; when that cannot be done here, they are left
        out of the run, with the reason."""
        named = [t for t in self.targets if t in NAMED]
        if not named:
            return
        why = None
        if os.geteuid() != 0:
            why = "needs root (a mount namespace of its own, port 53)"
        elif not shutil.which("unshare"):
            why = "needs unshare (util-linux)"
        else:
            probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
            if probe.returncode != 0:
                why = f"no mount namespace here: {probe.stderr.decode(errors='replace').strip()[:200]}"
        if why is None:
            try:
                self.names = NameServer(self.tools, self.work)
            except RuntimeError as e:
                why = str(e)
        if why is not None:
            log(f"left out: {', '.join(named)}: {why}")
            self.targets = [t for t in self.targets if t not in NAMED]
            return
        localhost = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
        files = {
            "quelvane-hosts": (f"{localhost}127.0.0.1 {NAMED['quelvane-hosts']}\n",
                               f"nameserver {self.names.addr}\n"),
            "quelvane-dns": (localhost,
                             f"nameserver {self.names.addr}\nsearch {' '.join(SEARCH)}\noptions ndots:5\n"),
        }
        script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'
        for t in named:
            hosts, resolv = f"{self.work}/{t}.hosts", f"{self.work}/{t}.resolv.conf"
            with open(hosts, "w") as f:
                f.write(files[t][0])
            with open(resolv, "w") as f:
                f.write(files[t][1])
            self.wrappers[t] = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", hosts,
                                resolv]
        log(f"name server on {self.names.addr}:53 for {', '.join(named)}")

    def start(self, name, env=None):
        """Starts a target; env (quelvanes only) is added to its environment."""
        if name == "direct":
            return Target(name, self.backend_port, None, False)
        port = free_port()
        conf_dir = f"{self.work}/{name}-{port}"
        os.makedirs(conf_dir)
        backend = f"127.0.0.1:{self.backend_port}"
        if name == "haproxy":
            path = f"{conf_dir}/haproxy.cfg"
            with open(path, "w") as f:
                f.write(HAPROXY_CONF.format(port=port, backend=backend, threads=len(self.cpus),
                                            splice=HAPROXY_SPLICE[self.args.haproxy_splice]))
            proc = spawn(["haproxy", "-db", "-f", path], stderr=open(f"{conf_dir}/stderr", "w"), cpus=self.cpus)
            children = False
        elif name in NGINXES:
            path = f"{conf_dir}/nginx.conf"
            same = name == "nginx-same"
            with open(path, "w") as f:
                f.write(NGINX_CONF.format(port=port, backend=backend, dir=conf_dir, module=NGINX_STREAM_MODULE,
                                          workers=len(self.cpus), listen_extra=NGINX_SAME_LISTEN if same else "",
                                          extra=NGINX_SAME if same else ""))
            proc = spawn(["nginx", "-p", conf_dir, "-c", path, "-e", f"{conf_dir}/error.log"],
                         stderr=open(f"{conf_dir}/stderr", "w"), cpus=self.cpus)
            children = True
        else:
            path = f"{conf_dir}/quelvane.json"
            if name in NAMED:
                backend = f"{NAMED[name]}:{self.backend_port}"
            with open(path, "w") as f:
                json.dump({"listen": f"127.0.0.1:{port}",
                           "routes": [{"serverAddress": SERVER_ADDRESS, "backend": backend}]}, f)
            argv = [self.args.base if name == "quelvane-base" else self.args.quelvane, path]
            if name in NAMED:
                # unshare, sh and env each exec the next: the pid is quelvane's.
                # The environment is given after the mounts, to quelvane alone.
                if env:
                    argv = ["env", *(f"{k}={v}" for k, v in env.items()), *argv]
                    env = None
                argv = self.wrappers[name] + argv
            # One log line per routed connection: kept out of the figures' way.
            proc = spawn(argv, stderr=subprocess.DEVNULL, env=env, cpus=self.cpus)
            children = False
        wait_listening(port, proc, name)
        if name in NGINXES:
            time.sleep(0.2)  # the master listens before its workers are up
        return Target(name, port, proc, children)

    def halt(self, target):
        if target.proc is not None:
            stop(target.proc)

    # ---- scenarios -------------------------------------------------------

    def load(self, args, timeout):
        cmd = [f"{self.tools}/qv-bench-load"] + [str(a) for a in args]
        proc = spawn(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stop(proc)
            return {"error": f"timed out after {timeout} s"}
        finally:
            if proc in started:
                started.remove(proc)
        for line in reversed(out.decode(errors="replace").splitlines()):
            if line.startswith("{"):
                return json.loads(line)
        return {"error": (err.decode(errors="replace").strip() or f"exit status {proc.returncode}")[-300:]}

    def scenario_args(self, scenario, target):
        m = self.mode
        base = ["--target", f"127.0.0.1:{target.port}"]
        watch = []
        if target.proc is not None:
            watch = ["--watch", target.proc.pid, "--watch-children", 1 if target.children else 0]
        if scenario == "rate":
            return ["rate", *base, "--conns", self.args.rate_conns, "--threads", self.load_threads,
                    "--payload", RATE_PAYLOAD,
                    "--warmup", m["rate_warmup"], "--seconds", m["rate_seconds"]], \
                m["rate_warmup"] + m["rate_seconds"] + 30
        if scenario in STREAMS:
            way, conns = STREAMS[scenario]
            return ["stream", *base, "--dir", way, "--conns", conns, "--threads", self.load_threads, "--warmup",
                    m["stream_warmup"], "--seconds", m["stream_seconds"]], m["stream_warmup"] + m["stream_seconds"] + 30
        if scenario == "pingpong":
            return ["pingpong", *base, "--size", 64, "--warmup-count", m["ping_warmup"],
                    "--seconds", m["ping_seconds"]], m["ping_seconds"] + 30
        if scenario == "burst":
            return ["burst", *base, "--clients", BURST_CLIENTS, "--window-ms", BURST_WINDOW_MS, "--payload",
                    RATE_PAYLOAD, "--timeout-ms", BURST_TIMEOUT_MS], (BURST_WINDOW_MS + BURST_TIMEOUT_MS) / 1000 + 30
        if scenario.startswith("idle"):
            pairs = 5000 if scenario == "idle5000" else self.pairs_big
            return ["idle", *base, *watch, "--pairs", pairs, "--hold", m["hold"], "--settle", m["settle"],
                    "--sources", 32], 180
        if scenario == "capture":
            return ["capture", *base, *watch, "--clients", CAPTURE_CLIENTS, "--settle", m["settle"],
                    "--sources", 32], 120
        raise ValueError(scenario)

    def run_one(self, scenario, target, rep):
        t0 = time.monotonic()
        if scenario == "cost":
            result = self.cost(target)
        elif scenario == "rate":
            # The machine's idle share tells a proxy that leaves cores
            # waiting (latency) from one that needs more of them (work).
            idle_before = machine_idle()
            if target.name in NAMED:
                result = self.rate_counting_queries(target)
            else:
                result = self.load(*self.scenario_args(scenario, target))
            idle_after = machine_idle()
            if "error" not in result and idle_after[1] > idle_before[1]:
                result["idlePercent"] = 100 * (idle_after[0] - idle_before[0]) / (idle_after[1] - idle_before[1])
        else:
            args, timeout = self.scenario_args(scenario, target)
            result = self.load(args, timeout)
        took = time.monotonic() - t0
        self.timings[scenario] = self.timings.get(scenario, 0.0) + took
        result["rep"] = rep
        self.raw[target.name].setdefault(scenario, []).append(result)
        if "error" in result or result.get("failures"):
            log(f"  {scenario} via {target.name}: {result.get('error') or result.get('failureKinds')}")
        for part in ("straceError", "allocError", "dnsError"):
            if part in result:
                log(f"  {scenario} via {target.name}: {result[part]}")
        return result

    def rate_counting_queries(self, target):
        """The rate scenario, with the name server's counts taken as the
        measured window opens and closes (the load generator signals it)."""
        args, timeout = self.scenario_args("rate", target)
        self.names.drain()
        result = self.load(args + ["--mark-pid", self.names.proc.pid], timeout)
        if "error" in result:
            return result
        marks = self.names.lines(2)
        if marks is None:
            return {**result, "dnsError": "the name server's counts at the window's edges did not come"}
        if not result.get("cycles"):
            return {**result, "dnsError": "no connection completed in the window"}
        return {**result, **queries_between(marks[0], marks[1], result["cycles"])}

    # ---- cost per routed connection ----------------------------------------

    def cycles(self, target, n):
        """Runs exactly n connection-rate cycles; None when all completed,
        else what went wrong."""
        r = self.load(["rate", "--target", f"127.0.0.1:{target.port}", "--conns", self.args.rate_conns, "--threads",
                       self.load_threads, "--payload", RATE_PAYLOAD, "--cycles", n], 600)
        if "error" in r:
            return r["error"]
        if r.get("cycles") != n or r.get("failures"):
            return f"{r.get('cycles')} of {n} cycles completed; {r.get('failureKinds')}"
        return None

    def cost(self, target):
        """System calls, context switches and CPU time per routed connection
        of one running proxy, over known numbers of completed cycles; for
        quelvane also its heap allocations, from an instance of its own."""
        m = self.mode
        pids = proxy_pids(target)
        out = {"scenario": "cost", "processes": len(pids), "threads": sum(len(tasks_of(p)) for p in pids)}
        # CPU time and context switches, with nothing attached to the proxy.
        n = m["cost_cycles"]
        named = target.name in NAMED
        asked = self.names.snapshot() if named else None
        server_before = sample([self.names.proc.pid]) if named else None
        before = sample(pids)
        failed = self.cycles(target, n)
        time.sleep(0.3)  # the last closes are handled
        after = sample(pids)
        if failed:
            return {**out, "error": f"cost: {failed}"}
        tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
        if named:
            # The name server's own CPU time is not the proxy's; kept to show it is small.
            server_after = sample([self.names.proc.pid])
            answered = self.names.snapshot()
            if asked is None or answered is None:
                out["dnsError"] = "the name server's counts did not come"
            else:
                out.update(queries_between(asked, answered, n))
                out["nameServerCpuUsPerConn"] = (server_after["utime"] + server_after["stime"] -
                                                 server_before["utime"] - server_before["stime"]) * tick_us / n
        vol, invol = after["vol"] - before["vol"], after["invol"] - before["invol"]
        out.update(cycles=n, ctxSwitchesPerConn=(vol + invol) / n, voluntaryPerConn=vol / n,
                   involuntaryPerConn=invol / n,
                   cpuUsPerConn=(after["utime"] + after["stime"] - before["utime"] - before["stime"]) * tick_us / n,
                   userUsPerConn=(after["utime"] - before["utime"]) * tick_us / n,
                   sysUsPerConn=(after["stime"] - before["stime"]) * tick_us / n)
        out.update(self.count_syscalls(target, pids, m["strace_cycles"]))
        if target.name in QUELVANES:
            out.update(self.count_allocs(target.name, m["alloc_cycles"]))
        return out

    def count_syscalls(self, target, pids, n):
        """`strace -c -f` attached to every thread of every process of the
        proxy for exactly n cycles."""
        if not shutil.which("strace"):
            return {"straceError": "strace is not installed"}
        path = f"{self.work}/strace-{target.name}-{target.port}.txt"
        argv = ["strace", "-c", "-f", "-q", "-o", path]
        for pid in pids:
            argv += ["-p", str(pid)]
        tracer = spawn(argv, stderr=open(f"{path}.err", "w"))
        try:
            until = time.monotonic() + 10
            while not all(traced_by(pid, tracer.pid) for pid in pids):
                if tracer.poll() is not None or time.monotonic() > until:
                    with open(f"{path}.err") as f:
                        return {"straceError": f"strace did not attach: {f.read().strip()[-200:]}"}
                time.sleep(0.05)
            failed = self.cycles(target, n)
            time.sleep(0.3)
        finally:
            if tracer.poll() is None:
                os.kill(tracer.pid, signal.SIGINT)  # detaches and writes the summary
                try:
                    tracer.wait(30)
                except subprocess.TimeoutExpired:
                    pass
            stop(tracer)
        if failed:
            return {"straceError": f"under strace: {failed}"}
        calls, errors, total = parse_strace(path)
        if total is None:
            return {"straceError": "strace wrote no summary"}
        return {"straceCycles": n, "syscallsPerConn": total[0] / n, "syscallErrorsPerConn": total[1] / n,
                "syscalls": {name: round(c / n, 3) for name, c in calls.items()},
                "syscallErrors": {name: round(e / n, 3) for name, e in errors.items() if e}}

    def count_allocs(self, name, n):
        """Heap allocations of a quelvane of its own (started as the target
        `name` is), with the counting library preloaded, which snapshots its
        counters on SIGUSR2."""
        library = f"{self.tools}/libqvb-alloc-count.so"
        if not os.path.exists(library):
            return {"allocError": f"{library} is missing"}
        counts = f"{self.work}/allocs-{time.monotonic_ns()}.txt"
        target = self.start(name, env={"LD_PRELOAD": library, "QVB_ALLOC_OUT": counts})
        try:
            failed = self.cycles(target, 200)  # pools and caches set up before counting
            time.sleep(0.3)
            os.kill(target.proc.pid, signal.SIGUSR2)
            time.sleep(0.3)
            failed = failed or self.cycles(target, n)
            time.sleep(0.5)  # the last closes are handled
            os.kill(target.proc.pid, signal.SIGUSR2)
            time.sleep(0.3)
        finally:
            self.halt(target)
        if failed:
            return {"allocError": f"with the allocation counter: {failed}"}
        try:
            with open(counts) as f:
                snaps = [dict(kv.split("=") for kv in line.split()) for line in f if line.strip()]
        except OSError:
            snaps = []
        if len(snaps) < 2:
            return {"allocError": "the allocation counter wrote no snapshots"}
        a, b = snaps[-2], snaps[-1]
        return {"allocCycles": n, "allocsPerConn": (int(b["allocs"]) - int(a["allocs"])) / n,
                "freesPerConn": (int(b["frees"]) - int(a["frees"])) / n,
                "allocBytesPerConn": (int(b["bytes"]) - int(a["bytes"])) / n}

    def order(self, rep):
        """The targets in a different order each repetition."""
        k = rep % len(self.targets)
        return self.targets[k:] + self.targets[:k]

    def run(self):
        self.start_backend()
        wanted = set(self.args.scenarios.split(","))
        timed = [s for s in TIMED if s in wanted]
        memory = [s for s in MEMORY if s in wanted]
        if any(s in NAMED_SCENARIOS for s in timed):
            self.prepare_names()
        else:
            self.targets = [t for t in self.targets if t not in NAMED]
        self.raws = {k: {t: v[t] for t in self.targets} for k, v in self.raws.items()}
        reps = self.args.reps
        memory_reps = self.mode["memory_reps"] or reps
        for rep in range(reps):
            order = self.order(rep)
            # The CPU sets take turns inside each repetition, in a different
            # order each time, so that a scaling ratio compares neighbours.
            sets = self.sets if rep % 2 == 0 else self.sets[::-1]
            for cpus in sets:
                self.cpus = cpus
                where = f"proxies on CPUs {cpu_text(cpus)}"
                if timed:
                    log(f"repetition {rep + 1}/{reps}, {where}: timed scenarios, targets {', '.join(order)}")
                    running = {name: self.start(name) for name in order}
                    try:
                        for scenario in timed:
                            for name in order:
                                if scenario == "cost" and name == "direct":
                                    continue  # no proxy whose cost could be counted
                                if name in NAMED and scenario not in NAMED_SCENARIOS:
                                    continue
                                self.run_one(scenario, running[name], rep)
                    finally:
                        for t in running.values():
                            self.halt(t)
                if rep < memory_reps and memory:
                    log(f"repetition {rep + 1}/{memory_reps}, {where}: held-connection scenarios")
                    for scenario in memory:
                        for name in order:
                            if name == "direct" or name in NAMED:
                                continue  # no proxy whose memory could be measured, or one by name
                            t = self.start(name)
                            try:
                                self.run_one(scenario, t, rep)
                            finally:
                                self.halt(t)
        for proc in self.backends:
            stop(proc)
        if self.names:
            stop(self.names.proc)

    # ---- results ---------------------------------------------------------

    def medians(self):
        table = []
        for key, label, unit, scenario, field, better, fmt in METRICS:
            label = label.format(conns=self.args.rate_conns)
            values, spread = {}, {}
            for t in self.targets:
                runs = [r[field] for r in self.raw[t].get(scenario, []) if "error" not in r and field in r]
                if runs:
                    values[t] = statistics.median(runs)
                    spread[t] = (min(runs), max(runs))
            peers = [values[p] for p in PEERS if p in values]
            best = None
            if better and peers:
                best = max(peers) if better == "up" else min(peers)
            ratios = {t: (v / best if best else None) for t, v in values.items()}
            # Ratios within each repetition (the targets ran side by side),
            # to the best peer of that repetition: their median and range
            # are steadier on a shared machine than a ratio of medians.
            by_rep = {}
            for t in self.targets:
                for r in self.raw[t].get(scenario, []):
                    if "error" not in r and field in r:
                        by_rep.setdefault(r.get("rep", 0), {})[t] = r[field]
            rep_ratios = {}
            if better:
                for got in by_rep.values():
                    ps = [got[p] for p in PEERS if p in got and got[p] > 0]
                    if not ps:
                        continue
                    b = max(ps) if better == "up" else min(ps)
                    for t, v in got.items():
                        rep_ratios.setdefault(t, []).append(v / b)
            # The name targets against quelvane with the backend as an address.
            versus = {}
            base = values.get("quelvane")
            for t in NAMED:
                if t in values and base is not None:
                    versus[t] = {"ratio": values[t] / base if base else None, "difference": values[t] - base}
            total = {("idle5000", "echoedAfter"): 5000, ("idle9500", "echoedAfter"): self.pairs_big,
                     ("burst", "served"): BURST_CLIENTS}.get((scenario, field))
            table.append(dict(key=key, label=label, unit=unit, scenario=scenario, field=field, better=better,
                              format=fmt, values=values, best_peer=best, ratios=ratios, rep_ratios=rep_ratios,
                              spread=spread, versus_quelvane=versus, total=total))
        return [row for row in table if row["values"]]

    def cell(self, row, target):
        if target not in row["values"]:
            return "—"
        v = row["values"][target]
        text = row["format"].format(v)
        if row["total"] is not None:
            return f"{text}/{row['total']:,}"
        if target in NAMED:
            versus = row["versus_quelvane"].get(target)
            if versus is None:
                return text
            parts = [] if versus["ratio"] is None else [f"{versus['ratio']:.2f}×"]
            if row["key"] in DIFFERENCE_ROWS:
                diff = row["format"].replace("{:", "{:+").format(versus["difference"])
                if not diff.strip("+-0.,"):
                    diff = "±" + diff[1:]  # no "-0.0" for a difference that rounds to nothing
                parts.append(diff)
            return f"{text} ({', '.join(parts)})" if parts else text
        per = row["rep_ratios"].get(target)
        if per and len(per) > 1:
            return f"{text} ({statistics.median(per):.2f}×, {min(per):.2f}–{max(per):.2f})"
        r = row["ratios"].get(target)
        if r is None:
            return text
        return f"{text} ({r:.2f}×)"

    def markdown(self, rows):
        head = ["figure", "unit"] + [f"{t} (vs quelvane)" if t in NAMED else t for t in self.targets]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in rows:
            arrow = {"up": " ↑", "down": " ↓", None: ""}[row["better"]]
            lines.append("| " + " | ".join([row["label"] + arrow, row["unit"]] +
                                           [self.cell(row, t) for t in self.targets]) + " |")
        return "\n".join(lines)


def names_note(bench):
    """What the name targets are, for the report, or "" without them."""
    named = [t for t in bench.targets if t in NAMED]
    if not named:
        return ""
    text = ("Backend by name (rate and cost only), each quelvane in a mount namespace of its own with a hosts file "
            "and a resolv.conf of the run's: ")
    kinds = []
    if "quelvane-hosts" in named:
        kinds.append(f"quelvane-hosts dials `{NAMED['quelvane-hosts']}:PORT`, which its hosts file maps to 127.0.0.1")
    if "quelvane-dns" in named:
        kinds.append(f"quelvane-dns dials `{NAMED['quelvane-dns']}:PORT`, which is not in its hosts file; its "
                     f"resolv.conf has `search {' '.join(SEARCH)}` and `options ndots:5`, and the bench name server "
                     f"answers `{DNS_NAME}` with A 127.0.0.1, TTL 0, no data for AAAA, NXDOMAIN for any other name")
    text += "; ".join(kinds) + (". The resolv.conf of both names that server, which counts every question; "
                                "per routed connection over the rate window (the load generator signals the server "
                                "as the window opens and closes) and over the cost scenario's cycles. In their "
                                "columns the ratio in brackets is to quelvane (backend as an address) of the same "
                                "run, followed for the per-connection costs by the difference.")
    per_query = {}
    for r in bench.raw.get("quelvane-dns", {}).get("cost", []):
        for k, v in r.get("dnsByQueryPerConn", {}).items():
            per_query.setdefault(k, []).append(v)
    if per_query:
        text += (" quelvane-dns questions per routed connection (cost cycles, median): " +
                 ", ".join(f"{k} {statistics.median(v):.2f}" for k, v in sorted(per_query.items())) + ".")
    return text


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if len(fields) > 1 and fields[1] == str(pid):  # field 4, the parent
                out.append(int(entry))
    return out


def stat_fields(pid):
    """The fields of /proc/PID/stat from the state on (field 3), or []."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return []
    return text[text.rfind(")") + 2:].split()


def proxy_pids(target):
    """The proxy's processes: its own and, for nginx, its workers."""
    pid = target.proc.pid
    return [pid] + (children_of(pid) if target.children else [])


def tasks_of(pid):
    try:
        return [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return []


def machine_idle():
    """Idle and total clock ticks of the whole machine (idle + iowait)."""
    with open("/proc/stat") as f:
        ticks = [int(v) for v in f.readline().split()[1:]]
    return ticks[3] + ticks[4], sum(ticks[:8])


def sample(pids):
    """CPU time (clock ticks, whole processes) and context switches (summed
    over every thread) of the given processes."""
    out = dict(utime=0, stime=0, vol=0, invol=0)
    for pid in pids:
        fields = stat_fields(pid)
        if len(fields) > 12:
            out["utime"] += int(fields[11])  # field 14
            out["stime"] += int(fields[12])  # field 15
        for tid in tasks_of(pid):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            out["vol"] += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            out["invol"] += int(line.split()[1])
            except OSError:
                pass
    return out


def traced_by(pid, tracer):
    """True when every thread of pid is traced by tracer."""
    tasks = tasks_of(pid)
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                traced = any(line.startswith("TracerPid:") and int(line.split()[1]) == tracer for line in f)
        except OSError:
            traced = False
        if not traced:
            return False
    return bool(tasks)


def parse_strace(path):
    """Calls and errors per system call, and the total row, of `strace -c`."""
    calls, errors, total = {}, {}, None
    try:
        with open(path) as f:
            lines = f.readlines()
    except OSError:
        return calls, errors, None
    for line in lines:
        parts = line.split()
        if len(parts) < 5 or not parts[0].replace(".", "").isdigit():
            continue
        name = parts[-1]
        n = int(parts[3])
        e = int(parts[4]) if len(parts) == 6 else 0
        if name == "total":
            total = (n, e)
        else:
            calls[name], errors[name] = n, e
    return calls, errors, total


# "auto" leaves the choice to HAProxy, which on loopback was seen to copy
# with recv/send only; "forced" splices both ways, as this benchmark means.
HAPROXY_SPLICE = {
    "forced": "    option splice-request\n    option splice-response",
    "auto": "    option splice-auto",
}

HAPROXY_CONF = """global
    nbthread {threads}
    # Two descriptors a pair, and a few pipes for splicing, fit in 20,000.
    maxconn 9700
    maxpipes 128

defaults
    mode tcp
{splice}
    timeout connect 5s
    timeout client 10m
    timeout server 10m

frontend bench
    bind 127.0.0.1:{port}
    default_backend game

backend game
    server game1 {backend}
"""

NGINX_CONF = """load_module {module};
worker_processes {workers};
worker_rlimit_nofile 20000;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;

events {{
    worker_connections 19900;
}}

stream {{
    server {{
        listen 127.0.0.1:{port} reuseport backlog=4096{listen_extra};
        proxy_pass {backend};
        proxy_connect_timeout 5s;
        proxy_timeout 10m;
{extra}    }}
}}
"""


NGINX_SAME_LISTEN = " so_keepalive=15s:15s:9"
NGINX_SAME = "        proxy_half_close on;\n        proxy_socket_keepalive on;\n"


def versions(quelvane):
    out = {}
    for name, cmd in [("haproxy", ["haproxy", "-v"]), ("nginx", ["nginx", "-v"])]:
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            out[name] = ((p.stdout or "") + (p.stderr or "")).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            out[name] = "unavailable"
    out["quelvane"] = quelvane
    return out


COLOURS = {"direct": "#d9d9d9", "haproxy": "#4c72b0", "nginx": "#55a868", "nginx-same": "#a6d96a",
           "quelvane": "#dd5a2b", "quelvane-base": "#8c2d04", "quelvane-hosts": "#f4a582", "quelvane-dns": "#fdd0a2"}


def chart(saved, png):
    """One panel per kind of figure (connection rate, CPU per connection,
    throughput, round-trip latency, memory per idle pair), every target's
    median as a bar with its repetitions' range, per CPU set; the direct
    connection, where it has the figure, as the hatched ceiling."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("no matplotlib (python3-matplotlib): no chart")
        return False
    targets = [t for t in saved["targets"] if t not in NAMED]
    sets = saved["cpuSets"]

    def series(key):
        """target -> [(median, lo, hi) per CPU set] of one figure."""
        out = {}
        for cs in sets:
            row = next((f for f in cs["figures"] if f["key"] == key), None)
            for t in targets:
                v = row["values"].get(t) if row else None
                lo, hi = (row.get("spread", {}).get(t) or (v, v)) if row else (None, None)
                out.setdefault(t, []).append((v, lo, hi))
        return out

    def bars(ax, groups, unit, title, fmt="{:,.0f}"):
        """groups: [(label, key, set index)]; one cluster of bars per group
        that has a figure (scenarios left out of the run leave no gap)."""
        groups = [g for g in groups if any(series(g[1])[t][g[2]][0] is not None for t in targets)]
        if not groups:
            ax.set_visible(False)
            return
        shown = [t for t in targets if any(series(k)[t][i][0] is not None for _, k, i in groups)]
        width = 0.8 / max(1, len(shown))
        for j, t in enumerate(shown):
            xs, ys, errs = [], [], [[], []]
            for g, (_, key, i) in enumerate(groups):
                v, lo, hi = series(key)[t][i]
                if v is None:
                    continue
                xs.append(g - 0.4 + width * (j + 0.5))
                ys.append(v)
                errs[0].append(max(0, v - (lo if lo is not None else v)))
                errs[1].append(max(0, (hi if hi is not None else v) - v))
            ax.bar(xs, ys, width, color=COLOURS.get(t, "#999999"), label=t,
                   edgecolor="#555555" if t == "direct" else "none", hatch="//" if t == "direct" else None,
                   yerr=errs, capsize=2, error_kw={"elinewidth": 0.8, "ecolor": "#333333"})
            if t == "quelvane":
                for x, y in zip(xs, ys):
                    ax.annotate(fmt.format(y), (x, y), textcoords="offset points", xytext=(0, 3), ha="center",
                                fontsize=7, color="#a03010")
        # Room above the tallest median for its label; a repetition far
        # above the rest (a stall of the shared machine) runs off the panel
        # rather than squashing every bar, and the panel says so.
        tops = [series(k)[t][i][0] or 0 for _, k, i in groups for t in shown]
        highs = [series(k)[t][i][2] or 0 for _, k, i in groups for t in shown]
        top = max(tops) * 1.15 if tops and max(tops) > 0 else None
        if top:
            if max(highs) > top * 1.3:
                top = max(tops) * 1.3
                ax.text(0.99, 0.98, "whiskers cut at the top", transform=ax.transAxes, ha="right", va="top",
                        fontsize=7, color="#666666")
            else:
                top = max(top, max(highs) * 1.05)
            ax.set_ylim(0, top)
        ax.set_xticks(range(len(groups)))
        ax.set_xticklabels([g[0] for g in groups], fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel(unit)
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
        for g in range(1, len(groups)):
            if groups[g][2] != groups[g - 1][2]:
                ax.axvline(g - 0.5, color="#888888", linewidth=0.8, linestyle=":")

    names = [f"{cs['count']} CPUs" for cs in sets]
    per_set = lambda label, key: [(f"{label}\n{names[i]}" if label else names[i], key, i)
                                  for i in range(len(sets))]
    fig = plt.figure(figsize=(16, 10.5))
    grid = fig.add_gridspec(2, 6, hspace=0.42, wspace=0.9)
    bars(fig.add_subplot(grid[0, 0:2]), per_set("", "rate"), "connections/s",
         f"Connection rate ↑ ({saved['rateConns']} clients cycling)")
    bars(fig.add_subplot(grid[0, 2:4]), per_set("", "cost_cpu"), "µs", "CPU time per routed connection ↓",
         "{:.0f}")
    bars(fig.add_subplot(grid[0, 4:6]), per_set("", "idle5k_rss"), "bytes", "Memory per idle pair ↓ (5,000 pairs)")
    streams = [("up 1", "up1"), ("down 1", "down1"), ("up 8", "up8"), ("down 8", "down8"), ("up 64", "up64"),
               ("down 64", "down64")]
    groups = [(f"{label}\n{names[i]}", key, i) for i in range(len(sets)) for label, key in streams]
    bars(fig.add_subplot(grid[1, 0:4]), groups, "Gbit/s", "Throughput ↑ (streams at once)", "{:.1f}")
    pings = [("p50", "ping_p50"), ("p99", "ping_p99"), ("p99.9", "ping_p999")]
    groups = [(f"{label}\n{names[i]}", key, i) for i in range(len(sets)) for label, key in pings]
    ax = fig.add_subplot(grid[1, 4:6])
    bars(ax, groups, "µs", "Round trip, 64 B ping-pong ↓", "{:.0f}")
    legend = {}
    for a in fig.axes:
        for h, label in zip(*a.get_legend_handles_labels()):
            legend.setdefault(label, h)
    if legend:
        fig.legend(list(legend.values()), list(legend), loc="upper center", ncol=len(legend), frameon=False,
                   fontsize=10, bbox_to_anchor=(0.5, 0.975))
    fig.suptitle("quelvane beside HAProxy and nginx at equal CPUs; the direct connection (hatched) is the ceiling",
                 fontsize=13, y=0.995)
    import textwrap
    fig.text(0.5, 0.01, textwrap.fill(saved["caption"], 210), ha="center", va="bottom", fontsize=8.5)
    fig.subplots_adjust(top=0.91, bottom=0.13, left=0.05, right=0.99)
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return True


def rewrite_readme(readme, block):
    start, end = "<!-- bench-table -->", "<!-- /bench-table -->"
    with open(readme) as f:
        text = f.read()
    if start not in text:
        log(f"{readme} has no {start} line: README left as it is")
        return
    new_block = f"{start}\n{block}\n{end}"
    if end in text:
        text = re.sub(re.escape(start) + r".*?" + re.escape(end), lambda _m: new_block, text, count=1, flags=re.S)
    else:
        text = text.replace(start, new_block, 1)
    with open(readme, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--replot":
        # Draws the chart of a results file again, e.g. after a change of style.
        path = sys.argv[2]
        with open(path) as f:
            saved = json.load(f)
        ok = chart(saved, os.path.join(os.path.dirname(path) or ".", "latest.png"))
        sys.exit(0 if ok else 1)
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tools", required=True, help="folder with qv-bench-load and qv-bench-backend")
    ap.add_argument("--quelvane", required=True, help="the quelvane binary")
    ap.add_argument("--results", required=True, help="folder for latest.json, latest.md and latest.png")
    ap.add_argument("--readme", default="", help="README whose bench-table block is rewritten")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--base", default="", help="a second quelvane binary, the target quelvane-base (before and after)")
    ap.add_argument("--base-commit", default="", help="the commit --base was built from")
    ap.add_argument("--commit", default="", help="the commit the quelvane binary was built from, exactly")
    ap.add_argument("--medium", action="store_true", help="windows of 3 s: a two-set run in about 20 minutes")
    ap.add_argument("--cpus", action="append", default=[],
                    help="CPU set of the proxies (taskset -c form); repeat for a run at several sizes (0-1)")
    ap.add_argument("--load-cpus", default="",
                    help="CPUs of the load generator and backends (default: the others the driver may use)")
    ap.add_argument("--load-threads", type=int, default=0, help="load generator threads (default: its CPUs, at most 8)")
    ap.add_argument("--backends", type=int, default=0, help="backend processes (default: the load CPUs, at most 8)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--targets", default="", help="default: every target (quelvane-base only with --base)")
    ap.add_argument("--scenarios", default=",".join(TIMED + MEMORY))
    ap.add_argument("--rate-conns", type=int, default=RATE_CONNS,
                    help="clients at once in the connection-rate and cost cycles")
    ap.add_argument("--haproxy-splice", choices=sorted(HAPROXY_SPLICE), default="forced")
    args = ap.parse_args()
    args.targets = args.targets or ",".join(t for t in TARGETS if t != "quelvane-base" or args.base)
    if "quelvane-base" in args.targets.split(",") and not args.base:
        ap.error("the target quelvane-base needs --base PATH")
    unknown = set(args.targets.split(",")) - set(TARGETS)
    if unknown:
        ap.error(f"unknown target(s) {', '.join(sorted(unknown))}; known: {', '.join(TARGETS)}")

    mine = sorted(os.sched_getaffinity(0))
    try:
        args.cpu_sets = [parse_cpus(c) for c in (args.cpus or ["0-1"])]
        load = parse_cpus(args.load_cpus) if args.load_cpus else None
    except ValueError as e:
        ap.error(f"--cpus/--load-cpus: {e}")
    args.cpu_sets.sort(key=len)
    used = {c for cs in args.cpu_sets for c in cs}
    # The load side on the CPUs the proxies do not have; on a machine with no
    # others (2 CPUs) it shares theirs, and the report says so.
    args.load_cpu_list = load or [c for c in mine if c not in used] or mine
    args.load_threads = args.load_threads or min(8, len(args.load_cpu_list))
    args.backends = args.backends or min(8, len(args.load_cpu_list))
    try:
        os.sched_setaffinity(0, args.load_cpu_list)  # what this driver starts inherits it
    except OSError as e:
        ap.error(f"load CPUs {cpu_text(args.load_cpu_list)}: {e}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    raise_nofile()
    t0 = time.monotonic()
    bench = Bench(args)
    try:
        bench.run()
        report(bench, args, time.monotonic() - t0)
    finally:
        stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)


def names_setup(bench):
    """The name targets' backends and the files their namespaces see."""
    if not bench.wrappers:
        return None
    out = {"nameServer": f"{bench.names.addr}:53", "answers": {DNS_NAME: "127.0.0.1"}, "targets": {}}
    for t, argv in bench.wrappers.items():
        hosts, resolv = argv[-2], argv[-1]
        with open(hosts) as f, open(resolv) as g:
            out["targets"][t] = {"backend": f"{NAMED[t]}:{bench.backend_port}", "hosts": f.read(),
                                 "resolvConf": g.read()}
    return out


def commit_of(repo):
    """The commit the measured quelvane was built from, "+changes" when its
    sources differ from it (the figures are then of that tree, not of the
    commit)."""
    try:
        head = subprocess.run(["git", "-C", repo, "rev-parse", "--short=12", "HEAD"], capture_output=True, text=True,
                              timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no", "--", "src",
                                "CMakeLists.txt"], capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return (head or "unknown") + ("+changes" if dirty else "")


def scaling(bench):
    """Each target's figure on the largest CPU set over the same figure on
    the smallest, per repetition (the two ran next to each other)."""
    if len(bench.sets) < 2:
        return []
    small, large = cpu_text(bench.sets[0]), cpu_text(bench.sets[-1])
    out = []
    for key, label, unit, scenario, field, better, fmt in METRICS:
        if key not in SCALING:
            continue
        values = {}
        for t in bench.targets:
            def by_rep(k):
                return {r["rep"]: r[field] for r in bench.raws[k][t].get(scenario, [])
                        if "error" not in r and field in r and r[field] > 0}
            a, b = by_rep(small), by_rep(large)
            per = [b[r] / a[r] for r in a if r in b]
            if per:
                values[t] = {"median": statistics.median(per), "min": min(per), "max": max(per), "reps": per}
        if values:
            out.append({"key": key, "label": label.format(conns=bench.args.rate_conns), "values": values})
    return out


def report(bench, args, elapsed):
    """Prints the tables and writes the results, the chart and the README block."""
    mode = "quick" if args.quick else "medium" if args.medium else "full"
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    memory_reps = bench.mode["memory_reps"] or args.reps
    m = bench.mode
    commit = args.commit or commit_of(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sets, tables = [], []
    for cpus in bench.sets:
        bench.cpus = cpus
        rows = bench.medians()
        loops = [r.get("threads") for r in bench.raw.get("quelvane", {}).get("cost", []) if "threads" in r]
        sets.append({"cpus": cpu_text(cpus), "count": len(cpus), "quelvaneThreads": loops[0] if loops else None,
                     "figures": [{k: r[k] for k in ("key", "label", "unit", "better", "values", "best_peer", "ratios",
                                                    "rep_ratios", "spread", "versus_quelvane", "total")}
                                 for r in rows],
                     "raw": bench.raw})
        threads = f", quelvane {loops[0]} threads (its loops and the log writer)" if loops else ""
        tables.append(f"**Proxies on {len(cpus)} CPUs ({cpu_text(cpus)}): HAProxy nbthread {len(cpus)}, nginx "
                      f"worker_processes {len(cpus)}{threads}**\n\n" + bench.markdown(rows))
    scale = scaling(bench)
    if scale:
        shown = [t for t in bench.targets if any(t in r["values"] for r in scale)]
        lines = [f"**Scaling: figure on {len(bench.sets[-1])} CPUs over the same figure on {len(bench.sets[0])}, "
                 f"per repetition (median, range)**", "", "| figure | " + " | ".join(shown) + " |",
                 "|" + "---|" * (len(shown) + 1)]
        for r in scale:
            cells = []
            for t in shown:
                v = r["values"].get(t)
                cells.append("—" if v is None else f"{v['median']:.2f}× ({v['min']:.2f}–{v['max']:.2f})")
            lines.append(f"| {r['label']} | " + " | ".join(cells) + " |")
        tables.append("\n".join(lines))
    table = "\n\n".join(tables)
    load = (f"load generator ({bench.load_threads} threads) and {args.backends} backend processes on CPUs "
            f"{cpu_text(bench.load_cpus)}")
    if set(bench.load_cpus) & set(c for cs in bench.sets for c in cs):
        load += " (the same CPUs as the proxies: this machine has no others)"
    if args.base:
        load += f"; quelvane-base is the build of commit {args.base_commit or args.base}, run side by side"
    note = (f"{mode} run, {when}, commit {commit}, {os.cpu_count()} CPUs on the machine (shared with other work "
            f"while it ran: compare within a run, not across runs), Linux {platform.release()}; each proxy pinned "
            f"to the CPU set of its table (taskset), {load}. Median of {args.reps} repetitions (held-connection "
            f"figures: {memory_reps}); the CPU sets and the targets take turns inside each repetition. In brackets: "
            f"the ratio to the best peer (HAProxy, nginx, nginx-same) within each repetition, median and range; "
            f"↑ higher is better, ↓ lower is better; direct = the client straight to the backend, the ceiling. "
            f"The throughput load side copies no payload: it sends with sendfile from a memory file and "
            f"discards with recv(MSG_TRUNC), in the load generator and in the backends alike. "
            f"nginx-same is nginx doing quelvane's work (`proxy_half_close on`, `proxy_socket_keepalive on`, "
            f"`so_keepalive=15s:15s:9` on the listener). HAProxy splice: {args.haproxy_splice}. "
            f"Burst: {BURST_CLIENTS:,} clients due evenly over {BURST_WINDOW_MS} ms (the load generator's actual "
            f"span is the \"all connects made within\" row), each timed from its connect "
            f"until the {RATE_PAYLOAD} bytes it sent after its handshake came back. Per routed connection, over "
            f"connection-rate cycles through a running proxy (all its processes and threads): CPU time "
            f"(user + system) and context switches (voluntary + involuntary) over {m['cost_cycles']:,} cycles, "
            f"system calls under `strace -c -f` over {m['strace_cycles']:,}, heap allocations (quelvanes only, "
            f"counting library preloaded) over {m['alloc_cycles']:,}.")
    names = names_note(bench)
    if names:
        note += "\n\n" + names
    print()
    print(table)
    print()
    print(note)
    print("time per scenario (all targets and repetitions): " +
          ", ".join(f"{k} {v:.0f} s" for k, v in bench.timings.items()) + f"; total {elapsed:.0f} s")

    os.makedirs(args.results, exist_ok=True)
    png = os.path.join(args.results, "latest.png")
    caption = (f"{when}, commit {commit}. " +
               "; ".join(f"{cs['count']} CPUs = proxies pinned to {cs['cpus']} (HAProxy nbthread {cs['count']}, "
                         f"nginx worker_processes {cs['count']}" +
                         (f", quelvane {cs['quelvaneThreads']} threads: its loops and the log writer" if cs["quelvaneThreads"] else "") + ")"
                         for cs in sets) +
               f"; {load}. Bars: median of {args.reps} repetitions, whiskers: their range (memory: "
               f"{memory_reps}). Machine shared with other work.")
    result = {
        "mode": mode, "when": when, "commit": commit, "reps": args.reps, "memoryReps": memory_reps,
        "haproxySplice": args.haproxy_splice, "rateConns": args.rate_conns,
        "machine": {"cores": os.cpu_count(), "kernel": platform.release(),
                    "nofileHard": resource.getrlimit(resource.RLIMIT_NOFILE)[1], "shared": True},
        "loadCpus": cpu_text(bench.load_cpus), "loadThreads": bench.load_threads, "backends": args.backends,
        "versions": versions(args.quelvane), "targets": bench.targets, "seconds": round(elapsed, 1),
        "names": names_setup(bench), "caption": caption,
        "secondsPerScenario": {k: round(v, 1) for k, v in bench.timings.items()},
        "cpuSets": sets, "scaling": scale,
    }
    with open(os.path.join(args.results, "latest.json"), "w") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
    have_chart = chart(result, png)
    with open(os.path.join(args.results, "latest.md"), "w") as f:
        f.write(table + "\n\n" + note + "\n")
    log(f"results: {args.results}/latest.json, latest.md" + (", latest.png" if have_chart else ""))
    if args.readme:
        rel = os.path.relpath(png, os.path.dirname(os.path.abspath(args.readme)))
        block = table + "\n\n" + note + ("\n\n" + f"![benchmark chart]({rel})" if have_chart else "")
        rewrite_readme(args.readme, block)
        log(f"{args.readme}: bench-table block rewritten")


if __name__ == "__main__":
    main()
