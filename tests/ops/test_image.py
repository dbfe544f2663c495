"""The container image, built and run for real.

The suite starts a Docker daemon of its own (Debian's docker.io, with its own
data root, exec root and socket; its own default bridge is off), makes the
base image locally (debootstrap from the repository apt uses, cached between
runs, then `docker import` under the name of the Dockerfile's FROM lines),
builds deploy/Dockerfile on each Debian release it supports (the build
argument DEBIAN_RELEASE: its default, then the other) and runs each image the
way deploy/kubernetes/ runs it: read-only root, every capability dropped, no new privileges, the numeric
non-root user, the configuration mounted read-only. Two stand-in game servers
(tests/ops/backend.pl) run beside it on a user-defined network, reached by
container name. Clients connect over loopback to the published port.

While the daemon runs, loopback is exempt from connection tracking (its NAT
rules would otherwise make the kernel track every loopback connection). The
daemon, its rules, bridges and images, and that exemption are all removed
when the suite ends, passed or failed (conftest.footprint).
"""

import json
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest
import yaml

from conftest import (BUILD_DIR, SOURCE_DIR, backend_answer, connect, expected_summary, handshake_for, login_start,
                      parse_log, ping_pong, record_figures, status_request)
from debian_base import tarball
from footprint import STATE_DIR, WORK_DIR, sh

# Debian's client, which matches Debian's daemon (another client earlier on
# the PATH may default to a builder that this daemon does not have).
DOCKER = "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"
DOCKERFILE = SOURCE_DIR / "deploy" / "Dockerfile"
DEPLOYMENT = SOURCE_DIR / "deploy" / "kubernetes" / "deployment.yaml"
IMAGE_CONFIG = SOURCE_DIR / "deploy" / "config.json"
BACKEND = Path(__file__).resolve().parent / "backend.pl"

# Loopback is not tracked while the daemon's NAT rules exist.
NOTRACK = """\
table inet {name} {{
  chain prerouting {{ type filter hook prerouting priority raw; policy accept; iif "lo" notrack; }}
  chain output {{ type filter hook output priority raw; policy accept; oif "lo" notrack; }}
}}
"""

figures = {}


class Docker:
    """A Docker daemon of this suite and the client that talks to it."""

    def __init__(self, fp, log_path):
        self.fp = fp
        self.data_root = WORK_DIR / f"{fp.owner}.docker"
        self.exec_root = STATE_DIR / f"{fp.owner}.docker"
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DOCKER_HOST": f"unix://{self.exec_root}/docker.sock"}
        self.log_path = log_path

    def start(self):
        for exe in (DOCKER, DOCKERD):
            assert Path(exe).is_file(), f"{exe} missing: Debian's docker.io (scripts/install-deps.sh --test)"
        fp = self.fp
        # What the daemon changes outside its own folders: iptables tables,
        # IP forwarding, a key file and two folders under /run.
        fp.guard_nft_tables("ip nat", "ip filter", "ip6 nat", "ip6 filter")
        fp.guard_sysctl("net.ipv4.ip_forward")
        fp.add_file_if_absent("/etc/docker/key.json")
        for d in ("/run/docker", "/run/containerd"):
            if not Path(d).exists():
                fp.add_dir(d)
        # Its containers go into a control group of their own (killed, if
        # need be, and removed at the end).
        self.cgroup = "/" + fp.name("docker")
        fp.add_cgroup_if_absent(self.cgroup)
        fp.add_dir(self.data_root)
        fp.add_dir(self.exec_root)
        fp.add_processes_mentioning(str(self.exec_root) + "/")
        self.data_root.mkdir(parents=True, exist_ok=True)
        self.exec_root.mkdir(parents=True, exist_ok=True)

        table = fp.name("_notrack")
        fp.add_nft_table("inet", table)
        sh("nft", "-f", "-", input=NOTRACK.format(name=table))

        log = open(self.log_path, "w")
        proc = subprocess.Popen(
            [DOCKERD, "--data-root", self.data_root, "--exec-root", self.exec_root,
             "--host", self.env["DOCKER_HOST"], "--pidfile", self.exec_root / "dockerd.pid",
             "--bridge=none", "--shutdown-timeout=2", "--cgroup-parent", self.cgroup],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.env)
        fp.add_process(proc.pid)
        deadline = time.monotonic() + 60
        while self("version", check=False).returncode != 0:
            assert proc.poll() is None, f"dockerd exited: {Path(self.log_path).read_text()[-3000:]}"
            assert time.monotonic() < deadline, f"dockerd did not answer in 60 s: {Path(self.log_path).read_text()[-3000:]}"
            time.sleep(0.2)
        self.proc = proc

    def __call__(self, *args, check=True, timeout=300, **kw):
        return sh(DOCKER, *args, check=check, timeout=timeout, env=self.env, **kw)

    def remove_everything(self):
        """Containers, networks and images of this daemon (its data root goes
        with the footprint)."""
        ids = self("ps", "-aq", check=False).stdout.split()
        if ids:
            self("rm", "-f", *ids, check=False)
        self("network", "prune", "-f", check=False)
        ids = self("images", "-aq", check=False).stdout.split()
        if ids:
            self("rmi", "-f", *sorted(set(ids)), check=False)


@pytest.fixture(scope="module")
def docker(footprint, tmp_path_factory):
    d = Docker(footprint, tmp_path_factory.mktemp("dockerd") / "dockerd.log")
    d.start()
    try:
        yield d
    finally:
        d.remove_everything()


def dockerfile_release():
    m = re.search(r"^ARG DEBIAN_RELEASE=(\S+)$", DOCKERFILE.read_text(), re.M)
    assert m, "deploy/Dockerfile sets no DEBIAN_RELEASE"
    return m.group(1)


# The image is built and run on Debian 12 and 13: the build argument's default
# first (its figures carry no prefix), then the other.
RELEASES = [dockerfile_release()] + sorted({"bookworm", "trixie"} - {dockerfile_release()})


def base_images(release):
    """The images the FROM lines of deploy/Dockerfile name for `release`,
    other than its own stages."""
    names, stages = set(), set()
    for m in re.finditer(r"^FROM\s+(\S+)(?:\s+AS\s+(\S+))?", DOCKERFILE.read_text(), re.M | re.I):
        image = m.group(1).replace("${DEBIAN_RELEASE}", release)
        if image not in stages:
            names.add(image)
        if m.group(2):
            stages.add(m.group(2))
    return names


@pytest.fixture(scope="module", params=RELEASES)
def release(request):
    return request.param


def figure(release, name):
    return name if release == RELEASES[0] else f"{release}: {name}"


@pytest.fixture(scope="module")
def image(docker, release):
    """The image built from deploy/Dockerfile on `release`; its build times
    go to the figures."""
    bases = base_images(release)
    assert len(bases) == 1, f"one local base serves every stage, the FROM lines name {bases}"
    (base,) = bases
    started = time.monotonic()
    path, debootstrap_s = tarball(release, slim=True)
    docker("import", path, base, timeout=600)
    fig = {"base image (debootstrap, cached between runs) s": round(debootstrap_s, 1),
           "base image import s": round(time.monotonic() - started - debootstrap_s, 1)}

    tag = f"quelvane:test-{docker.fp.owner}-{release}"
    started = time.monotonic()
    # The build's own downloads (apt in the build stage) use the machine's
    # network directly: the daemon has no default bridge.
    r = docker("build", "--network", "host", "--build-arg", f"DEBIAN_RELEASE={release}", "-f", DOCKERFILE,
               "-t", tag, SOURCE_DIR, check=False, timeout=1500)
    assert r.returncode == 0, f"docker build failed:\n{r.stdout[-5000:]}{r.stderr[-3000:]}"
    fig["docker build s"] = round(time.monotonic() - started, 1)
    fig["image build total s"] = round(fig["docker build s"] + debootstrap_s + fig["base image import s"], 1)
    size = int(docker("image", "inspect", "-f", "{{.Size}}", tag).stdout)
    fig["image size MB"] = round(size / 1e6, 1)
    fig["base image size MB"] = round(int(docker("image", "inspect", "-f", "{{.Size}}", base).stdout) / 1e6, 1)
    figures.update({figure(release, k): v for k, v in fig.items()})
    return tag


def deployment_container():
    dep = yaml.safe_load(DEPLOYMENT.read_text())
    pod = dep["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    return pod, container


def memory_bytes(quantity):
    m = re.fullmatch(r"(\d+)(Ki|Mi|Gi)?", quantity)
    assert m, f"memory quantity {quantity}"
    return int(m.group(1)) * {None: 1, "Ki": 1024, "Mi": 1024**2, "Gi": 1024**3}[m.group(2)]


def run_options(config_dir):
    """`docker run` options that give the container what the Deployment
    gives the pod. A security setting that this cannot express fails, so a
    change to the manifest cannot go untested."""
    pod, c = deployment_container()
    psc, csc = pod.get("securityContext", {}), c.get("securityContext", {})
    assert set(psc) <= {"runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile"}, psc
    assert set(csc) <= {"allowPrivilegeEscalation", "readOnlyRootFilesystem", "capabilities"}, csc
    assert psc.get("seccompProfile", {"type": "RuntimeDefault"}) == {"type": "RuntimeDefault"}  # Docker's default
    user, group = psc.get("runAsUser"), psc.get("runAsGroup")
    assert user and psc.get("runAsNonRoot"), "the pod must run as a numeric non-root user"
    opts = ["--user", f"{user}:{group}" if group else str(user)]
    if csc.get("readOnlyRootFilesystem"):
        opts.append("--read-only")
    if csc.get("allowPrivilegeEscalation") is False:
        opts += ["--security-opt", "no-new-privileges"]
    caps = csc.get("capabilities", {})
    opts += [f"--cap-drop={x}" for x in caps.get("drop", [])] + [f"--cap-add={x}" for x in caps.get("add", [])]
    limit = c.get("resources", {}).get("limits", {}).get("memory")
    if limit:
        opts += ["--memory", str(memory_bytes(limit))]
    (mount,) = c["volumeMounts"]
    opts += ["-v", f"{config_dir}:{mount['mountPath']}{':ro' if mount.get('readOnly') else ''}"]
    for p in c["ports"]:
        opts += ["-p", f"127.0.0.1::{p['containerPort']}"]
    return opts, c.get("args", [])


def published_port(docker, name):
    out = docker("port", name, "25565/tcp").stdout.split()[0]
    return int(out.rsplit(":", 1)[1])


def container_log(docker, name):
    r = docker("logs", name, check=False)
    return parse_log(r.stdout + r.stderr)


def wait_log(docker, name, count, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        messages = container_log(docker, name)
        if len(messages) >= count or time.monotonic() > deadline:
            return messages
        time.sleep(0.1)


def main_process(docker, name):
    """The host pid of quelvane in the container (tini's child)."""
    init = int(docker("inspect", "-f", "{{.State.Pid}}", name).stdout)
    children = Path(f"/proc/{init}/task/{init}/children").read_text().split()
    assert len(children) == 1, f"tini has children {children}"
    return int(children[0])


def status_fields(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


@pytest.fixture(scope="module")
def deployed(docker, release, image, tmp_path_factory):
    """The two stand-in game servers and quelvane, named as in the image's
    own configuration, on a user-defined network. Returns the name of the
    quelvane container and its loopback port. Removed again afterwards, for
    the next release's image."""
    network = docker.fp.name("n")
    docker.fp.add_link(network)  # the network's bridge carries the same name
    docker("network", "create", "-o", f"com.docker.network.bridge.name={network}", network)
    try:
        yield start_deployment(docker, release, image, network, tmp_path_factory)
    finally:
        ids = docker("ps", "-aq", check=False).stdout.split()
        if ids:
            docker("rm", "-f", *ids, check=False)
        docker("network", "rm", network, check=False)


def start_deployment(docker, release, image, network, tmp_path_factory):
    base = next(iter(base_images(release)))
    for backend in ("lobby", "survival"):
        docker("run", "-d", "--name", backend, "--network", network, "--read-only", "--cap-drop=ALL",
               "-v", f"{BACKEND}:/backend.pl:ro", base, "perl", "/backend.pl", backend, "25565")
        assert wait_log_plain(docker, backend, f"{backend} listening")
    config_dir = tmp_path_factory.mktemp("config")
    (config_dir / "config.json").write_bytes(IMAGE_CONFIG.read_bytes())
    config_dir.chmod(0o755)
    (config_dir / "config.json").chmod(0o644)
    opts, args = run_options(config_dir)
    docker("run", "-d", "--name", "quelvane", "--network", network, *opts, image, *args)
    return "quelvane", published_port(docker, "quelvane")


def wait_log_plain(docker, name, text, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = docker("logs", name, check=False)
        if text in r.stdout + r.stderr:
            return True
        time.sleep(0.1)
    return False


# The image holds the packaged program and tini, no compiler or build tool, and
# runs tini as PID 1 with quelvane as its child (a process that is PID 1 gets
# no default action for SIGTERM); quelvane-check passes the image's own file.
def test_image_contents(docker, image):
    r = docker("run", "--rm", "--entrypoint", "/bin/sh", image, "-c",
               "dpkg-query -W -f='${Package} ${Version}\\n' quelvane tini;"
               " for t in g++ gcc clang cmake ninja cpack; do command -v $t; done; true")
    version = re.search(r"project\(quelvane VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    lines = r.stdout.split("\n")
    assert lines[0] == f"quelvane {version}", r.stdout
    assert lines[1].startswith("tini "), r.stdout
    assert [l for l in lines[2:] if l] == [], f"build tools in the image: {r.stdout}"
    entry = json.loads(docker("image", "inspect", "-f", "{{json .Config.Entrypoint}}", image).stdout)
    assert entry[0] == "/usr/bin/tini" and "/usr/bin/quelvane" in entry
    # The check before applying comes with it, and the image's own file
    # passes it: the summary that quelvane logs, and no key ignored.
    r = docker("run", "--rm", "--entrypoint", "/usr/bin/quelvane-check", image, "/etc/quelvane/config.json",
               check=False)
    assert (r.returncode, r.stdout.splitlines()) == (0, expected_summary(json.loads(IMAGE_CONFIG.read_text()))), r


# Run as the Deployment runs it, quelvane logs its summary, routes status and
# login handshakes by server address to the two backends by container name,
# sends an unknown name to the default, replays every byte unchanged and
# relays the ping that follows; the process has the user, capabilities,
# privileges, seccomp filter and read-only mounts that the manifest asks for.
def test_serves_as_deployed(docker, deployed):
    name, port = deployed
    config = json.loads(IMAGE_CONFIG.read_text())
    summary = expected_summary(config)
    assert wait_log(docker, name, len(summary))[:len(summary)] == summary

    cases = [  # (server address, next state, backend expected)
        ("lobby.example.com", 1, "lobby"),
        ("survival.example.com", 1, "survival"),
        ("survival.example.com", 2, "survival"),
        ("lobby.example.com", 2, "lobby"),
        ("unknown.example.com", 1, "lobby"),
    ]
    for i, (address, state, expected) in enumerate(cases):
        sent = handshake_for(address, state) + (status_request() if state == 1 else login_start(f"player{i}"))
        with connect(port) as c:
            c.sendall(sent)
            answer = backend_answer(c)
            assert answer["backend"] == expected, (address, state, answer)
            assert answer["received"] == sent, (address, state)
            if state == 1:
                ping_pong(c, 1000 + i)
    messages = wait_log(docker, name, len(summary) + len(cases))
    routed = [re.sub(r"^\[[^]]+\] ", "", m) for m in messages[len(summary):]]
    assert routed == [f'routing "{a}" -> {config["default"] if a.startswith("unknown") else e + ":25565"}'
                      for a, _, e in cases], messages

    pid = main_process(docker, name)
    status = status_fields(pid)
    pod, _ = deployment_container()
    user = str(pod["securityContext"]["runAsUser"])
    assert status["Uid"] == [user] * 4 and status["Gid"][0] == str(pod["securityContext"]["runAsGroup"])
    for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[cap][0], 16) == 0, (cap, status[cap])
    assert status["NoNewPrivs"] == ["1"]
    assert status["Seccomp"] == ["2"], "no seccomp filter"
    mounts = {}
    for line in Path(f"/proc/{pid}/mountinfo").read_text().splitlines():
        parts = line.split()
        mounts[parts[4]] = parts[5].split(",")
    assert "ro" in mounts["/"], mounts["/"]
    assert "ro" in mounts["/etc/quelvane"], mounts["/etc/quelvane"]


# The Deployment's preStop hook, run in the container as Kubernetes runs it
# (exec, as the image's user, with the container's capabilities, privileges
# and read-only root): the drain waiter finds quelvane and keeps waiting
# while a player is relayed, and returns 0 within a second of its leaving.
def test_prestop_hook_waits_for_the_players(docker, deployed):
    name, port = deployed
    _, container = deployment_container()
    command = container["lifecycle"]["preStop"]["exec"]["command"]
    player = connect(port)
    player.sendall(handshake_for("lobby.example.com", 1) + status_request())
    backend_answer(player)
    hook = subprocess.Popen([DOCKER, "exec", name, *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=docker.env)
    try:
        time.sleep(6.0)  # past the hook's least wait
        assert hook.poll() is None, f"the hook returned while a player was relayed: {hook.stderr.read()}"
        ping_pong(player, 7)
        player.close()
        # It returns (generously bounded); that it did not before the
        # player left was checked just above.
        assert hook.wait(60) == 0, hook.stderr.read()
    finally:
        player.close()
        if hook.poll() is None:
            hook.kill()
            hook.wait(5)
        hook.stderr.close()


# While the daemon's NAT rules are in place, loopback connections leave no
# entry in the connection tracking table; connections on the daemon's bridges
# still do (so tracking is on, and only loopback is exempt).
def test_loopback_is_not_tracked(docker, deployed):
    assert "chain DOCKER" in sh("nft", "list", "table", "ip", "nat").stdout
    _, port = deployed
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        lo_port = listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", lo_port), timeout=5) as c:
            conn, _ = listener.accept()
            conn.close()
            with connect(port) as through:  # to the published port, on to the container
                through.sendall(handshake_for("lobby.example.com", 1) + status_request())
                backend_answer(through)
                table = Path("/proc/net/nf_conntrack").read_text()
            client_port = c.getsockname()[1]
    assert f"sport={client_port} dport={lo_port}" not in table
    assert f"dport={port} " not in table, "a loopback connection to the published port was tracked"
    network = docker("network", "inspect", "-f", "{{(index .IPAM.Config 0).Subnet}}", docker.fp.name("n")).stdout
    prefix = network.strip().split(".")[0] + "." + network.strip().split(".")[1] + "."
    assert re.search(rf"src={re.escape(prefix)}\S+ dst={re.escape(prefix)}\S+ sport=\d+ dport=25565", table), \
        "no tracked connection on the container network: is tracking on at all?"


# On SIGTERM (docker stop) the container ends in under a second, with the
# status of a process that SIGTERM ended, and a relayed player is
# disconnected. Without tini in front, quelvane as PID 1 ignores SIGTERM and
# is killed when the grace time runs out: that is why the image has tini.
def test_stops_at_once_on_sigterm(docker, release, image, deployed, tmp_path):
    name, port = deployed
    relayed = connect(port)
    relayed.sendall(handshake_for("lobby.example.com", 1) + status_request())
    backend_answer(relayed)
    started = time.monotonic()
    docker("stop", "-t", "10", name)
    seconds = time.monotonic() - started
    figures[figure(release, "container stop on SIGTERM s")] = round(seconds, 3)
    relayed.settimeout(5)
    try:
        assert relayed.recv(1) == b"", "the relayed connection stays open"
    except ConnectionResetError:
        pass
    finally:
        relayed.close()
    assert docker("inspect", "-f", "{{.State.ExitCode}}", name).stdout.strip() == "143"
    assert seconds < 1.0, f"docker stop took {seconds:.2f} s"

    bare = "quelvane-without-tini"
    config_dir = tmp_path / "config"
    config_dir.mkdir(mode=0o755)
    (config_dir / "config.json").write_bytes(IMAGE_CONFIG.read_bytes())
    (config_dir / "config.json").chmod(0o644)
    opts, args = run_options(config_dir)
    docker("run", "-d", "--name", bare, "--network", docker.fp.name("n"), *opts,
           "--entrypoint", "/usr/bin/quelvane", image, *args)
    assert wait_log_plain(docker, bare, "quelvane starting")
    started = time.monotonic()
    docker("stop", "-t", "2", bare)
    bare_seconds = time.monotonic() - started
    figures[figure(release, "stop without tini (grace 2 s) s")] = round(bare_seconds, 2)
    assert docker("inspect", "-f", "{{.State.ExitCode}}", bare).stdout.strip() == "137"
    assert bare_seconds >= 2.0


def teardown_module():
    if figures:
        record_figures("image", figures)
