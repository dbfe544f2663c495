"""The Kubernetes manifests under deploy/kubernetes/: yamllint for the YAML,
the Kubernetes API schemas (npm kubernetes-models, offline) for each object,
the references between the objects, the program itself for the
configuration that the ConfigMap carries, the drain on the way out, and the
kustomization that gathers them and makes the ConfigMap of config.json,
rendered offline by `kubectl kustomize` (Debian's kubernetes-client when no
other kubectl is installed). What is applied is what kustomize renders, so
the objects are checked as rendered."""

import json
import re
import shutil
from pathlib import Path

import yaml

from conftest import SOURCE_DIR, run, start_on_loopback

HERE = Path(__file__).resolve().parent
KUSTOMIZATION = SOURCE_DIR / "deploy" / "kubernetes" / "kustomization.yaml"
CONFIG = KUSTOMIZATION.parent / "config.json"
# The API objects (the kustomization is none: kubectl apply -k reads it).
MANIFESTS = sorted(p for p in (SOURCE_DIR / "deploy" / "kubernetes").glob("*.yaml") if p != KUSTOMIZATION)
YAMLLINT_CONFIG = HERE / "yamllint.yaml"
VALIDATOR = HERE / "validate_manifests.mjs"
DEFAULT_CONFIG_PATH = "/etc/quelvane/config.json"

BROKEN = """\
apiVersion: apps/v1
kind: Deployment
metadata: {name: broken}
spec:
  replicas: two
  selector: {matchLabels: {a: b}}
  template:
    metadata: {labels: {a: b}}
    spec:
      containers:
        - image: quelvane:0.1.0
---
apiVersion: v1
kind: Service
metadata: {name: broken}
spec:
  type: LoadBalancer
  ports: [{port: minecraft}]
---
apiVersion: v1
kind: Servce
metadata: {name: broken}
"""


def by_kind(docs):
    """{kind: object} of the documents (one of each kind)."""
    found = {}
    for doc in docs:
        if doc:
            assert doc["kind"] not in found, f"two objects of kind {doc['kind']}"
            found[doc["kind"]] = doc
    return found


def files():
    """{kind: object} of every document in the manifest files."""
    return by_kind(d for path in MANIFESTS for d in yaml.safe_load_all(path.read_text()))


def objects(folder=KUSTOMIZATION.parent):
    """{kind: object} as `kubectl kustomize` renders the folder."""
    r = kustomize(folder)
    assert r.returncode == 0, r.stderr
    return by_kind(yaml.safe_load_all(r.stdout))


def node():
    exe = shutil.which("node")
    assert exe, "node is not installed (scripts/install-deps.sh --test)"
    assert (HERE / "node_modules" / "kubernetes-models").is_dir(), "run `npm ci` in tests/ops (scripts/test.sh does)"
    return exe


# yamllint finds nothing in the manifests, and does find the faults in a file
# that has some.
def test_yamllint(tmp_path):
    assert {p.name for p in MANIFESTS} >= {"deployment.yaml", "service.yaml"}
    r = run(["yamllint", "-s", "-c", YAMLLINT_CONFIG, *MANIFESTS, KUSTOMIZATION])
    assert r.returncode == 0 and r.stdout == "", r.stdout + r.stderr

    bad = tmp_path / "bad.yaml"
    bad.write_text("kind: Service\nkind: Service\nspec:   {ports: [1,2]}\n")
    r = run(["yamllint", "-s", "-c", YAMLLINT_CONFIG, bad])
    assert r.returncode != 0 and "key-duplicates" in r.stdout, r.stdout


# Every object passes the schema of its kind and version. A wrong type, a
# missing required field and an unknown kind each fail.
def test_objects_match_the_kubernetes_schemas(tmp_path):
    exe = node()
    r = run([exe, VALIDATOR, *MANIFESTS], cwd=HERE)
    count = sum(1 for p in MANIFESTS for d in yaml.safe_load_all(p.read_text()) if d)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"{count} documents, 0 failed" in r.stdout, r.stdout

    broken = tmp_path / "broken.yaml"
    broken.write_text(BROKEN)
    r = run([exe, VALIDATOR, broken], cwd=HERE)
    assert r.returncode == 1, r.stdout + r.stderr
    fails = [l for l in r.stdout.splitlines() if l.startswith("FAIL")]
    assert len(fails) == 3, r.stdout
    assert "/spec/replicas must be integer" in fails[0] and "/spec/template/spec/containers/0 must have required property name" in fails[0]
    assert "/spec/ports/0/port must be integer" in fails[1]
    assert "no schema" in fails[2]


# The references that the schemas cannot see: selectors match the pods,
# the Service and the probes name a port the container opens, the volume
# names the ConfigMap, and the file mounted from it is the one the container
# reads.
def test_objects_fit_together():
    o = objects()
    dep, svc, cm = o["Deployment"], o["Service"], o["ConfigMap"]
    pod = dep["spec"]["template"]
    labels = pod["metadata"]["labels"]
    assert dep["spec"]["selector"]["matchLabels"].items() <= labels.items()
    assert svc["spec"]["selector"].items() <= labels.items()
    if "PodDisruptionBudget" in o:
        assert o["PodDisruptionBudget"]["spec"]["selector"]["matchLabels"].items() <= labels.items()

    (container,) = pod["spec"]["containers"]
    ports = {p.get("name"): p["containerPort"] for p in container["ports"]}
    opened = set(ports) | set(ports.values())
    assert svc["spec"]["type"] == "LoadBalancer"
    assert [p["port"] for p in svc["spec"]["ports"]] == [25565]
    for p in svc["spec"]["ports"]:
        assert p.get("targetPort", p["port"]) in opened, p
    for probe in ("readinessProbe", "livenessProbe"):
        assert container[probe]["tcpSocket"]["port"] in opened, probe

    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    config_path = (container.get("args") or [DEFAULT_CONFIG_PATH])[0]
    mounts = [m for m in container["volumeMounts"] if config_path.startswith(m["mountPath"].rstrip("/") + "/")]
    assert len(mounts) == 1, f"no volume mounted where {config_path} is"
    volume = volumes[mounts[0]["name"]]
    assert volume["configMap"]["name"] == cm["metadata"]["name"]
    key = config_path[len(mounts[0]["mountPath"].rstrip("/")) + 1:]
    assert key in cm["data"], f"the ConfigMap has no key {key}"


# A replica that is being stopped waits for its players: the preStop hook
# runs the drain waiter that the image installs, which gives up before the
# grace period (counted from the start of the hook) ends, and that grace is
# hours, as game sessions are. The rollout still starts a new replica before
# it stops an old one, and the disruption budget stays.
def test_a_stopped_replica_drains_first():
    o = objects()
    pod = o["Deployment"]["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    grace = pod["terminationGracePeriodSeconds"]
    assert grace >= 3600
    command = container["lifecycle"]["preStop"]["exec"]["command"]
    assert command[0] == "/usr/bin/quelvane-drain", command
    timeout = int(command[command.index("--timeout") + 1])
    assert 0 < timeout < grace
    assert o["Deployment"]["spec"]["strategy"]["rollingUpdate"] == {"maxUnavailable": 0, "maxSurge": 1}
    assert o["PodDisruptionBudget"]["spec"]["minAvailable"] == 1


# The configuration in the ConfigMap is one the program accepts, and it
# listens on every address at the container's port. (It is run on a copy
# that listens on a loopback port; nothing else in it changes.)
def test_configmap_configuration_is_accepted(tmp_path):
    o = objects()
    (container,) = o["Deployment"]["spec"]["template"]["spec"]["containers"]
    config_path = (container.get("args") or [DEFAULT_CONFIG_PATH])[0]
    config = json.loads(o["ConfigMap"]["data"][config_path.rsplit("/", 1)[1]])
    host, _, port = (config.get("listen") or "0.0.0.0:25565").rpartition(":")
    assert host in ("", "0.0.0.0", "::", "[::]"), "a pod must listen on every address"
    assert int(port) in [p["containerPort"] for p in container["ports"]]

    proc = start_on_loopback(config, tmp_path)
    try:
        assert proc.wait_exit(0.3) is None, "the program ended"
    finally:
        proc.stop()


def kustomize(folder):
    exe = shutil.which("kubectl")
    assert exe, "kubectl is not installed (scripts/install-deps.sh --test installs kubernetes-client)"
    return run([exe, "kustomize", folder])


# The kustomization names every manifest, and `kubectl kustomize` renders
# exactly those objects, unchanged but for the image it sets and the name of
# the ConfigMap it makes of config.json, into one stream that passes the
# schemas as a whole. Its images entry is the one knob an operator turns: a
# registry name there reaches the Deployment. A kustomization that names a
# missing file does not render.
def test_kustomization_renders_the_manifests(tmp_path):
    k = yaml.safe_load(KUSTOMIZATION.read_text())
    assert sorted(k["resources"]) == sorted(p.name for p in MANIFESTS)
    r = kustomize(KUSTOMIZATION.parent)
    assert r.returncode == 0, r.stderr
    rendered = by_kind(yaml.safe_load_all(r.stdout))
    (image,) = [i for i in k["images"] if i["name"] == "quelvane"]
    expected = files()
    expected["ConfigMap"] = rendered["ConfigMap"]
    pod = expected["Deployment"]["spec"]["template"]["spec"]
    pod["containers"][0]["image"] = f"{image['newName']}:{image['newTag']}"
    (volume,) = [v for v in pod["volumes"] if "configMap" in v]
    volume["configMap"]["name"] = rendered["ConfigMap"]["metadata"]["name"]
    assert rendered == expected
    assert rendered["ConfigMap"]["data"] == {"config.json": CONFIG.read_text()}

    out = tmp_path / "rendered.yaml"
    out.write_text(r.stdout)
    v = run([node(), VALIDATOR, out], cwd=HERE)
    assert v.returncode == 0 and f"{len(expected)} documents, 0 failed" in v.stdout, v.stdout + v.stderr

    copy = tmp_path / "copy"
    shutil.copytree(KUSTOMIZATION.parent, copy)
    text = KUSTOMIZATION.read_text()
    (copy / "kustomization.yaml").write_text(
        re.sub(r"newName: \S+", "newName: registry.example.com/games/quelvane", text))
    r = kustomize(copy)
    assert r.returncode == 0, r.stderr
    (dep,) = [d for d in yaml.safe_load_all(r.stdout) if d and d["kind"] == "Deployment"]
    assert dep["spec"]["template"]["spec"]["containers"][0]["image"] == \
        f"registry.example.com/games/quelvane:{image['newTag']}"

    (copy / "kustomization.yaml").write_text(text.replace("  - service.yaml\n", "  - service.yaml\n  - missing.yaml\n"))
    r = kustomize(copy)
    assert r.returncode != 0 and "missing.yaml" in r.stderr, r.stdout + r.stderr


# A changed config.json is a ConfigMap of another name, which the rendered
# Deployment's pod template names: applying it rolls the replicas by itself,
# with no `kubectl rollout restart`. The same file renders the same name.
def test_a_changed_configuration_rolls_the_deployment(tmp_path):
    def config_names(folder):
        o = objects(folder)
        (volume,) = [v for v in o["Deployment"]["spec"]["template"]["spec"]["volumes"] if "configMap" in v]
        assert volume["configMap"]["name"] == o["ConfigMap"]["metadata"]["name"]
        return o["ConfigMap"]["metadata"]["name"]

    before = config_names(KUSTOMIZATION.parent)
    assert before.startswith("quelvane-config-")
    copy = tmp_path / "copy"
    shutil.copytree(KUSTOMIZATION.parent, copy)
    assert config_names(copy) == before
    config = json.loads(CONFIG.read_text())
    config["routes"].append({"serverAddress": "creative.example.com", "backend": "creative:25565"})
    (copy / "config.json").write_text(json.dumps(config, indent=2))
    after = config_names(copy)
    assert after.startswith("quelvane-config-") and after != before
