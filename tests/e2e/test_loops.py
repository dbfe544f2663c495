"""quelvane runs one event loop per CPU it may use: the CPUs of its affinity
mask, capped by its control group's CPU quota, as an operator sets them
(taskset, CPUAffinity=, --cpuset-cpus; CPUQuota=, --cpus, limits.cpu)."""

import os
import uuid
from pathlib import Path

import pytest

ALLOWED = sorted(os.sched_getaffinity(0))


def loop_count(q):
    """The loops of a running quelvane: the main thread runs the first, each
    other one has a thread named quelvane-loopN."""
    names = []
    for task in os.listdir(f"/proc/{q.proc.pid}/task"):
        try:
            names.append(Path(f"/proc/{q.proc.pid}/task/{task}/comm").read_text().strip())
        except OSError:
            pass
    return 1 + sum(n.startswith("quelvane-loop") for n in names)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def serve_pinned(quelvane, cpus, wrapper=()):
    return quelvane(
        {"listen": "127.0.0.1:0", "routes": []},
        wrapper=["taskset", "-c", cpu_list(cpus), *wrapper],
    )


# The loop count is the size of the affinity mask, whichever CPUs it holds.
@pytest.mark.parametrize("n", sorted({1, 2, 4, len(ALLOWED)}))
def test_loops_follow_the_affinity_mask(quelvane, n):
    if n > len(ALLOWED):
        pytest.skip(f"the test may use only {len(ALLOWED)} CPUs")
    # The last CPUs rather than the first: a mask that does not start at 0.
    q = serve_pinned(quelvane, ALLOWED[-n:])
    assert loop_count(q) == n


# ---------------------------------------------------------------------------
# CPU quota: a control group of the test's own, in the hierarchy that holds the
# cpu controller (cgroup v2's cpu.max, or v1's cpu.cfs_quota_us).


def _cgroup_mounts():
    """(type, mount point) of every cgroup file system, from mountinfo."""
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split(" ")
        dash = fields.index("-")
        fstype, superopts = fields[dash + 1], fields[dash + 3]
        point = fields[4].replace("\\040", " ")
        if fstype == "cgroup2":
            found.append(("v2", point))
        elif fstype == "cgroup" and "cpu" in superopts.split(","):
            found.append(("v1", point))
    return found


class QuotaGroup:
    """A group made for one test directly under a hierarchy's root, with a
    name no one else uses; removed at the end."""

    def __init__(self):
        self.kind = self.path = None
        if os.geteuid() != 0:
            self.why = "making a control group needs root"
            return
        why = []
        for kind, point in _cgroup_mounts():
            path = Path(point) / f"quelvane-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
            try:
                path.mkdir()
            except OSError as e:
                why.append(f"{kind} at {point}: {e.strerror}")
                continue
            if (kind == "v2" and (path / "cpu.max").exists()) or (kind == "v1" and (path / "cpu.cfs_quota_us").exists()):
                self.kind, self.path = kind, path
                return
            path.rmdir()
            why.append(f"{kind} at {point}: the cpu controller is not enabled there")
        self.why = "no writable hierarchy with the cpu controller (" + "; ".join(why or ["none mounted"]) + ")"

    def set_quota(self, quota_us, period_us=100000):
        if self.kind == "v2":
            (self.path / "cpu.max").write_text(f"{quota_us} {period_us}\n")
        else:
            (self.path / "cpu.cfs_period_us").write_text(f"{period_us}\n")
            (self.path / "cpu.cfs_quota_us").write_text(f"{quota_us}\n")

    def wrapper(self):
        """A command that moves itself into the group, then execs the binary."""
        return ["sh", "-c", f'echo $$ > "{self.path}/cgroup.procs" && exec "$0" "$@"']

    def remove(self):
        if self.path is not None:
            self.path.rmdir()


@pytest.fixture
def quota_group():
    group = QuotaGroup()
    if group.path is None:
        pytest.skip(group.why)
    yield group
    group.remove()


# A quota caps the loops below the affinity mask, rounded up to whole CPUs.
# (The group is asked for first, so that it is removed after quelvane has
# been stopped: only an empty group can go.)
@pytest.mark.parametrize("quota_us,want", [(50000, 1), (150000, 2)])
def test_loops_are_capped_by_the_cpu_quota(quota_group, quelvane, quota_us, want):
    cpus = ALLOWED[: max(want + 1, min(4, len(ALLOWED)))]
    quota_group.set_quota(quota_us)
    q = serve_pinned(quelvane, cpus, wrapper=quota_group.wrapper())
    assert loop_count(q) == min(want, len(cpus))
