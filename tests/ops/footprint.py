"""What the system-level operations tests (image, boot, scale-out) add to this
machine, and how every piece of it is taken away again.

A test records each thing before it makes it: a process it starts, a network
namespace, a link, an nftables table, the tables that a daemon it starts may
change, a kernel setting, a mount point, a folder or file. `Footprint.undo()`
removes them all, whether the test passed or failed. The record is also
written to /run/quelvane-test/<pid>.json, so that a run that was killed
before it could clean up (a time-out of the test runner) is cleaned up by the
next run: `sweep()` undoes the record of every owner that no longer runs.

Only root can do any of this; `require_root()` says so clearly instead of
letting a test fail deep inside a command.
"""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

STATE_DIR = Path("/run/quelvane-test")
# Folders of the tests' daemons and machines (on disk, not in memory).
WORK_DIR = Path("/var/tmp/quelvane-test")
# Names of namespaces, links and tables start with this and the owner's pid.
PREFIX = "qvt"


def require_root():
    assert os.geteuid() == 0, "these tests start daemons, namespaces and firewall rules: run them as root"


def sh(*cmd, check=True, timeout=120, **kw):
    """Runs a command (bounded), returning its CompletedProcess; with check,
    a failure raises with everything the command printed."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))}: exit {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def process_start_time(pid):
    """The start time of a process in clock ticks since boot, or None when it
    is gone (or a zombie); a pid with another start time is another process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


def nft_table_text(family, name):
    r = sh("nft", "list", "table", family, name, check=False)
    return r.stdout if r.returncode == 0 else None


def end_process(pid, started, grace=10.0):
    """SIGTERM, then SIGKILL after `grace` seconds, to the process `pid`
    if it is still the one that started at `started`."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        if process_start_time(pid) != started:
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if process_start_time(pid) != started:
                return
            try:  # reap it when it is our own child
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.05)


def processes_mentioning(text):
    found = []
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit() and int(proc.name) != os.getpid():
            try:
                if text.encode() in (proc / "cmdline").read_bytes():
                    found.append(int(proc.name))
            except OSError:
                continue
    return found


def mounts_below(path):
    """Mount points at or below `path`, deepest first."""
    path = str(path).rstrip("/")
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(set(found), key=len, reverse=True)


CGROUP_ROOT = Path("/sys/fs/cgroup")


def own_cgroup():
    """This process's control group path (the named systemd hierarchy's, or
    the unified one's)."""
    lines = Path("/proc/self/cgroup").read_text().splitlines()
    for prefix in (":name=systemd:", "0::"):
        for line in lines:
            if prefix in line:
                return line.split(prefix, 1)[1]
    return "/"


def cgroups_at(rel):
    """The folders of control group `rel` in every mounted hierarchy."""
    if not CGROUP_ROOT.is_dir():
        return []
    found = [h / rel.lstrip("/") for h in CGROUP_ROOT.iterdir() if h.is_dir()]
    if (CGROUP_ROOT / "cgroup.procs").exists():  # the unified hierarchy alone
        found.append(CGROUP_ROOT / rel.lstrip("/"))
    return [d for d in found if d.is_dir() and d != CGROUP_ROOT]


def remove_cgroup(rel):
    """Kills whatever still runs in control group `rel` (and below) and
    removes its folders. Returns what could not be removed."""
    problems = []
    for top in cgroups_at(rel):
        groups = sorted((d for d in top.rglob("*") if d.is_dir()), key=lambda d: len(d.parts), reverse=True)
        groups.append(top)
        deadline = time.monotonic() + 5
        for g in groups:
            while True:
                try:
                    pids = (g / "cgroup.procs").read_text().split()
                except FileNotFoundError:
                    break
                if not pids or time.monotonic() > deadline:
                    break
                for pid in pids:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.05)
            try:
                g.rmdir()
            except FileNotFoundError:
                pass
            except OSError as e:
                problems.append(f"cgroup {g}: {e}")
    return problems


def remove_tree(path):
    """Removes a folder that may have file systems mounted below it (a
    debootstrap or a container that stopped half-way): unmounts them first,
    and never deletes across a mount. Returns what could not be removed."""
    problems = []
    for point in mounts_below(path):
        r = sh("umount", point, check=False)
        if r.returncode != 0:
            r = sh("umount", "--lazy", point, check=False)
        if r.returncode != 0:
            problems.append(f"mount {point}: {r.stderr.strip()}")
    if Path(path).exists() and not mounts_below(path):
        sh("rm", "-rf", "--one-file-system", path, check=False, timeout=600)
    if Path(path).exists():
        problems.append(f"folder {path} remains")
    return problems


class Footprint:
    """The record of one test process. Every add_* call saves the record
    before the caller makes the thing, so a crash in between leaves nothing
    unrecorded."""

    def __init__(self, owner=None):
        self.owner = owner or os.getpid()
        self.path = STATE_DIR / f"{self.owner}.json"
        self.data = {"owner_started": process_start_time(self.owner), "processes": [], "netns": [], "links": [], "nft_tables": [], "nft_restore": {},
                     "sysctls": {}, "cgroups": [], "dirs": [], "files": [], "mentioning": []}

    @classmethod
    def load(cls, path):
        fp = cls(int(path.stem))
        fp.data.update(json.loads(path.read_text()))
        return fp

    def name(self, what):
        """A name for a namespace, link or table of this owner."""
        return f"{PREFIX}{self.owner}{what}"

    def _save(self):
        STATE_DIR.mkdir(parents=True, exist_ok=True)
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(json.dumps(self.data))
        tmp.replace(self.path)

    def _add(self, key, value):
        if value not in self.data[key]:
            self.data[key].append(value)
        self._save()

    def add_process(self, pid):
        self._add("processes", [pid, process_start_time(pid)])

    def add_netns(self, name):
        self._add("netns", name)

    def add_link(self, name):
        self._add("links", name)

    def add_nft_table(self, family, name):
        self._add("nft_tables", f"{family} {name}")

    def guard_nft_tables(self, *tables):
        """Tables ("family name") that a daemon may create or change: each is
        put back as it is now (or deleted, when it does not exist now)."""
        for t in tables:
            self.data["nft_restore"].setdefault(t, nft_table_text(*t.split()))
        self._save()

    def guard_sysctl(self, key):
        path = Path("/proc/sys") / key.replace(".", "/")
        self.data["sysctls"].setdefault(key, path.read_text().strip())
        self._save()

    def add_processes_mentioning(self, text):
        """Processes whose command line holds `text` (helpers that a daemon
        starts detached, such as container shims, named by the daemon's
        folder) are ended too."""
        self._add("mentioning", text)

    def add_cgroup_if_absent(self, rel):
        """A control group that something we start makes (with everything
        that runs in it, killed at the end), unless it is there already."""
        if not cgroups_at(rel):
            self._add("cgroups", rel)

    def add_dir(self, path):
        """A folder to remove at the end, with whatever is mounted below it."""
        self._add("dirs", str(path))

    def add_file_if_absent(self, path):
        """A file that something we start may create: removed at the end
        unless it was there before."""
        if not Path(path).exists():
            self._add("files", str(path))

    def undo(self):
        """Removes everything recorded, in the reverse order of making it,
        and returns the list of what could not be removed."""
        problems = []
        d = self.data
        for pid, started in reversed(d["processes"]):
            end_process(pid, started)
            if process_start_time(pid) == started:
                problems.append(f"process {pid} still runs")
        for text in d["mentioning"]:
            for pid in processes_mentioning(text):
                end_process(pid, process_start_time(pid), grace=2)
                if process_start_time(pid) is not None:
                    problems.append(f"process {pid} still runs")
        for rel in reversed(d["cgroups"]):
            problems += remove_cgroup(rel)
        for ns in reversed(d["netns"]):
            if Path("/run/netns", ns).exists():
                for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
                    end_process(int(pid), process_start_time(int(pid)), grace=2)
                r = sh("ip", "netns", "delete", ns, check=False)
                if r.returncode != 0:
                    problems.append(f"netns {ns}: {r.stderr.strip()}")
        for link in reversed(d["links"]):
            if Path("/sys/class/net", link).exists():
                r = sh("ip", "link", "delete", link, check=False)
                if r.returncode != 0:
                    problems.append(f"link {link}: {r.stderr.strip()}")
        for table, text in d["nft_restore"].items():
            family, name = table.split()
            if nft_table_text(family, name) != text:
                sh("nft", "delete", "table", family, name, check=False)
                if text is not None:
                    r = sh("nft", "-f", "-", input=text, check=False)
                    if r.returncode != 0:
                        problems.append(f"restoring nft table {table}: {r.stderr.strip()}")
        for table in reversed(d["nft_tables"]):
            family, name = table.split()
            if nft_table_text(family, name) is not None:
                r = sh("nft", "delete", "table", family, name, check=False)
                if r.returncode != 0:
                    problems.append(f"nft table {table}: {r.stderr.strip()}")
        for key, value in d["sysctls"].items():
            path = Path("/proc/sys") / key.replace(".", "/")
            if path.read_text().strip() != value:
                path.write_text(value + "\n")
        for f in d["files"]:
            Path(f).unlink(missing_ok=True)
        for top in reversed(d["dirs"]):
            problems += remove_tree(top)
        if not problems:
            self.path.unlink(missing_ok=True)
            for parent in (STATE_DIR, WORK_DIR):
                try:
                    parent.rmdir()  # only when no other run's record or folder is left in it
                except OSError:
                    pass
        return problems


def sweep():
    """Undoes the records of test processes that no longer run (killed before
    they could clean up). Returns what it could not remove."""
    problems = []
    if not STATE_DIR.is_dir():
        return problems
    for path in sorted(STATE_DIR.glob("*.json")):
        if not path.stem.isdigit():
            continue
        fp = Footprint.load(path)
        if process_start_time(fp.owner) != fp.data.get("owner_started"):
            problems += fp.undo()
    return problems
