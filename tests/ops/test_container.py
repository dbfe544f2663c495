"""The container build file deploy/Dockerfile, checked without a container
engine (none runs here): its stages and COPY sources resolve, the files it
copies are enough to configure the build and hold every source file the
program is compiled from, the package it copies between stages is the one
CPack makes, and the runtime stage runs the packaged binary as a non-root
user on a configuration the program accepts."""

import fnmatch
import json
import re
import shlex
import shutil
from pathlib import Path, PurePosixPath

import pytest
import yaml

from conftest import BUILD_DIR, CMAKE, SOURCE_DIR, run, start_on_loopback

DOCKERFILE = SOURCE_DIR / "deploy" / "Dockerfile"


def instructions(text):
    """[(INSTRUCTION, arguments)] with continuation lines joined and comments
    dropped."""
    out, current = [], ""
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.endswith("\\"):
            current += line[:-1] + " "
            continue
        current += line
        word, _, rest = current.partition(" ")
        out.append((word.upper(), rest.strip()))
        current = ""
    assert current == "", "the file ends inside a continued line"
    return out


class Stage:
    def __init__(self, index, image, name):
        self.index, self.image, self.name = index, image, name
        self.steps = []  # (INSTRUCTION, arguments, WORKDIR at that point)


def stages():
    args, found, workdir = {}, [], "/"
    for word, rest in instructions(DOCKERFILE.read_text()):
        if word == "ARG" and not found:
            key, _, value = rest.partition("=")
            args[key] = value
            continue
        if word == "FROM":
            m = re.fullmatch(r"(\S+)(?:\s+AS\s+(\S+))?", rest, re.I)
            assert m, f"FROM {rest}"
            image = re.sub(r"\$\{(\w+)\}", lambda v: args[v.group(1)], m.group(1))
            found.append(Stage(len(found), image, m.group(2)))
            workdir = "/"
            continue
        assert found, f"{word} before the first FROM"
        if word == "WORKDIR":
            workdir = str(PurePosixPath(workdir) / rest)
        found[-1].steps.append((word, rest, workdir))
    return found


def copy_parts(rest):
    """(flags, sources, destination) of a COPY in shell form."""
    words = shlex.split(rest)
    flags = dict(w[2:].split("=", 1) for w in words if w.startswith("--"))
    paths = [w for w in words if not w.startswith("--")]
    return flags, paths[:-1], paths[-1]


def resolve(dest, workdir):
    return PurePosixPath(workdir) / dest


def project_version():
    return re.search(r"project\(quelvane VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)


@pytest.fixture(scope="module")
def build_context(tmp_path_factory):
    """The build stage laid out as a file tree: every file its COPY lines
    bring in from the repository, at the place they land. Returns (stage,
    root of the tree)."""
    all_stages = stages()
    build = next(s for s in all_stages if any("cpack" in r for w, r, _ in s.steps if w == "RUN"))
    root = tmp_path_factory.mktemp("image")
    for word, rest, workdir in build.steps:
        if word != "COPY":
            continue
        flags, sources, dest = copy_parts(rest)
        assert "from" not in flags
        target = root / str(resolve(dest, workdir)).lstrip("/")
        for src in sources:
            matches = sorted(SOURCE_DIR.glob(src.rstrip("/")))
            assert matches, f"COPY {src}: nothing in the repository matches"
            for m in matches:
                if m.is_dir():
                    shutil.copytree(m, target, dirs_exist_ok=True,
                                    ignore=shutil.ignore_patterns("node_modules", "__pycache__"))
                else:
                    into = target / m.name if dest.endswith("/") or len(matches) > 1 else target
                    into.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(m, into)
    return build, root


# The stages: one slim Debian base of a release the project builds on (Debian
# 12 or 13; the build argument's default is 13, the current stable release),
# every COPY --from names an earlier stage, and the last stage is the runtime
# image.
def test_stages_and_references():
    all_stages = stages()
    assert len(all_stages) >= 2
    assert {s.image for s in all_stages} == {"debian:trixie-slim"}
    names = []
    for s in all_stages:
        for word, rest, _ in s.steps:
            if word == "COPY":
                flags, sources, _ = copy_parts(rest)
                if "from" in flags:
                    assert flags["from"] in names, f"COPY --from={flags['from']}: no earlier stage of that name"
                else:
                    for src in sources:
                        assert list(SOURCE_DIR.glob(src.rstrip("/"))), f"COPY {src}: not in the repository"
        names.append(s.name or str(s.index))
    runtime = all_stages[-1]
    assert not any(w == "RUN" and ("cmake" in r or "g++" in r) for w, r, _ in runtime.steps), "build tools at run time"


# Each script that a RUN line calls has been copied in before it.
def test_run_lines_call_copied_scripts(build_context):
    stage, root = build_context
    copied = set()
    for word, rest, workdir in stage.steps:
        if word == "COPY":
            flags, sources, dest = copy_parts(rest)
            copied.add(str(resolve(dest, workdir)))
        if word == "RUN":
            for script in re.findall(r"(?:^|[\s;&|(])((?:\./)?scripts/[\w./-]+)", rest):
                path = resolve(script, workdir)
                assert (root / str(path).lstrip("/")).is_file(), f"RUN calls {script}, which is not copied in"
                assert (SOURCE_DIR / script).is_file()


def configure_command(stage):
    """The words of the `cmake -S ... -B ...` configure command of the stage,
    and the WORKDIR it runs in."""
    for word, rest, workdir in stage.steps:
        if word == "RUN":
            for part in re.split(r"&&|;", rest):
                words = shlex.split(part)
                if words[:1] == ["cmake"] and "-S" in words:
                    return words, workdir
    pytest.fail("the build stage has no `cmake -S` configure step")


# The files the build stage copies are enough: its own configure command
# succeeds on them, everything that its build makes (the program, the
# service's helpers and the socket-lookup program) has its inputs there, and
# every source and header that this build compiled the packaged programs
# from is among them. (The compile itself is not repeated here: the package
# test builds and runs the same sources.)
def test_copied_files_suffice_to_build(build_context, tmp_path):
    stage, root = build_context
    words, workdir = configure_command(stage)
    cwd = root / workdir.lstrip("/")
    build_dir = words[words.index("-B") + 1]
    assert build_dir != "."
    r = run([CMAKE, *words[1:]], cwd=cwd)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (cwd / build_dir / "CPackConfig.cmake").is_file()
    if (cwd / build_dir / "build.ninja").is_file():
        r = run(["ninja", "-C", cwd / build_dir, "-n"])
        assert r.returncode == 0, r.stdout + r.stderr

    deps = run(["ninja", "-C", BUILD_DIR, "-t", "deps"])
    assert deps.returncode == 0, deps.stderr
    used, current = set(), None
    for line in deps.stdout.splitlines():
        if not line.startswith(" "):
            current = line.split(":")[0]
        elif current and re.search(r"CMakeFiles/quelvane(_core|_drain|-drain|-generation|_steer|-steer)?\.dir/",
                                   current):
            path = Path(line.strip())
            if path.is_absolute() and SOURCE_DIR in path.parents and BUILD_DIR not in path.parents:
                used.add(path.relative_to(SOURCE_DIR))
    assert any(str(p).startswith("src/") for p in used), "no dependency information in the build tree"
    missing = sorted(str(p) for p in used if not (cwd / p).is_file())
    assert missing == [], f"compiled from files the image does not copy: {missing}"


# The package copied out of the build stage is where the build stage's CPack
# puts it and has the name CPack gives it.
def test_copied_package_is_the_cpack_output(build_context):
    stage, _ = build_context
    words, workdir = configure_command(stage)
    build_dir = resolve(words[words.index("-B") + 1], workdir)
    runtime = stages()[-1]
    froms = [copy_parts(r) for w, r, _ in runtime.steps if w == "COPY" and "--from" in r]
    assert froms, "the runtime stage copies nothing from the build stage"
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    for flags, sources, _ in froms:
        for src in sources:
            p = PurePosixPath(src)
            assert p.parent == build_dir, f"{src}: CPack writes into {build_dir}"
            assert fnmatch.fnmatch(f"quelvane_{project_version()}_{arch}.deb", p.name), src


# The runtime stage runs the packaged binary under tini with the default
# configuration path, as a numeric non-root user (the one the Deployment names), exposes
# 25565, and the configuration it ships listens there on every address and is
# accepted by the program.
def test_runtime_stage(tmp_path):
    runtime = stages()[-1]
    steps = {w: r for w, r, _ in runtime.steps}
    entry = json.loads(steps["ENTRYPOINT"]) + json.loads(steps.get("CMD", "[]"))
    default_path = re.search(r'defaultConfigPath = "([^"]+)"',
                             (SOURCE_DIR / "src/config/config.hpp").read_text()).group(1)
    # tini is PID 1 and passes SIGTERM on: quelvane as PID 1 would ignore it.
    assert entry == ["/usr/bin/tini", "--", "/usr/bin/quelvane", default_path]
    installs = " ".join(r for w, r, _ in runtime.steps if w == "RUN")
    assert re.search(r"apt-get install [^&;]*\btini\b", installs), "the runtime stage does not install tini"

    uid = steps["USER"].split(":")[0]
    assert uid.isdigit() and int(uid) != 0, "USER must be a numeric, non-root user"
    deployment = yaml.safe_load((SOURCE_DIR / "deploy/kubernetes/deployment.yaml").read_text())
    assert deployment["spec"]["template"]["spec"]["securityContext"]["runAsUser"] == int(uid)
    assert "25565/tcp" in steps["EXPOSE"].split() or "25565" in steps["EXPOSE"].split()

    copies = [copy_parts(r) for w, r, _ in runtime.steps if w == "COPY" and "--from" not in r]
    shipped = [src for _, sources, dest in copies for src in sources if dest == default_path]
    assert len(shipped) == 1, "the image ships no configuration at the default path"
    config = json.loads((SOURCE_DIR / shipped[0]).read_text())
    host, _, port = config["listen"].rpartition(":")
    assert host in ("", "0.0.0.0", "::", "[::]") and port == "25565"

    start_on_loopback(config, tmp_path).stop()


# The Debian packages that the build stage installs by name exist (checked
# against this machine's package lists, when it has them).
def test_apt_packages_exist():
    if run(["apt-cache", "show", "dpkg"]).returncode != 0:
        pytest.skip("no apt package lists on this machine")
    build = next(s for s in stages() if any("cpack" in r for w, r, _ in s.steps if w == "RUN"))
    names = []
    for word, rest, _ in build.steps:
        if word == "RUN":
            for part in re.split(r"&&|;", rest):
                words = shlex.split(part)
                if words[:2] == ["apt-get", "install"]:
                    names += [w for w in words[2:] if not w.startswith("-")]
    assert names, "the build stage installs no package by name"
    for name in names:
        r = run(["apt-cache", "policy", name])
        assert re.search(r"Candidate: (?!\(none\))", r.stdout), f"{name}: not a Debian package here"
