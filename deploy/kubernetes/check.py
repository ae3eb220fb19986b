#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Offline checks of the manifests: every object against the API's own types with unknown
keys refused (api_types.py), and the properties operators rely on: a pinned image that is not
pulled Always, no replica count beside the autoscaler that owns it, a preStop hook the image
can run on clusters before 1.30, an Ingress that names its class. The checker is first shown
broken copies, which it must refuse. schema/run.sh validates the objects once more against the
API's JSON schemas from npm. Run with Debian's python3, python3-yaml and python3-kubernetes."""
import copy
import pathlib
import re
import sys

import yaml

try:
    import api_types
except ImportError as e:
    print(f"skipped: {e} (apt-get install python3-kubernetes)")
    sys.exit(77)

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent.parent


def get(obj, path):
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            return None
        obj = obj[key]
    return obj


def project_version():
    match = re.search(r"^project\(vostrane VERSION ([0-9.]+) ", (ROOT / "CMakeLists.txt").read_text(), re.M)
    return match.group(1)


def image_files():
    """The paths the image holds: what the Containerfile copies in."""
    files = set()
    for line in (ROOT / "Containerfile").read_text().splitlines():
        if line.startswith("COPY "):
            *sources, destination = line.split()[1:]
            for source in sources:
                name = source.replace("${PROGRAM}", "vostrane").rstrip("*")
                files.add(destination + name if destination.endswith("/") else destination)
    return files


def deployment_problems(d, autoscaled):
    """What is wrong with the Deployment beyond its types, each as one line."""
    problems = []

    def expect(condition, what):
        if not condition:
            problems.append(what)

    pod = get(d, "spec.template.spec") or {}
    labels = get(d, "spec.template.metadata.labels") or {}
    selector = get(d, "spec.selector.matchLabels") or {}
    expect(selector and all(labels.get(k) == v for k, v in selector.items()), "the selector matches the pod labels")
    if autoscaled:
        expect(get(d, "spec.replicas") is None, "no spec.replicas beside the HorizontalPodAutoscaler that owns the count")
    expect(get(pod, "affinity.podAntiAffinity") is not None, "anti-affinity")
    expect(get(pod, "securityContext.runAsNonRoot") is True, "runs as non-root")
    containers = pod.get("containers") or [{}]
    expect(len(containers) == 1, "one container")
    container = containers[0]
    image = container.get("image", "")
    expect(image.rsplit(":", 1)[-1] == project_version(), f"the image is tagged with the version {project_version()}: {image}")
    expect(container.get("imagePullPolicy") == "IfNotPresent", "imagePullPolicy IfNotPresent")
    sc = container.get("securityContext", {})
    expect(sc.get("readOnlyRootFilesystem") is True, "read-only root filesystem")
    expect(sc.get("allowPrivilegeEscalation") is False, "no privilege escalation")
    expect(get(sc, "capabilities.drop") == ["ALL"], "all capabilities dropped")
    expect(get(container, "resources.requests.memory") and get(container, "resources.limits.memory"),
           "memory requests and limits")
    for probe in ("readinessProbe", "livenessProbe"):
        expect(get(container, probe + ".httpGet.path") == "/", probe + " on /")
        expect(get(container, probe + ".httpGet.port") == 6660, probe + " on port 6660")
    command = get(container, "lifecycle.preStop.exec.command") or []
    expect(command[:1] and command[0] in image_files(), f"the preStop hook runs a program the image holds: {command}")
    seconds = int(command[1]) if len(command) == 2 and command[1].isdigit() else None
    grace = pod.get("terminationGracePeriodSeconds", 30)
    # The server drains answers in flight for up to 10 s after SIGTERM.
    expect(seconds is not None and seconds + 10 < grace,
           f"the preStop pause ({seconds} s) and the 10 s drain end within terminationGracePeriodSeconds ({grace})")
    ports = [p.get("containerPort") for p in container.get("ports", [])]
    expect(ports == [6660], "container port 6660")
    return problems


def problems_of(docs):
    """Every problem of a set of (file name, object) pairs."""
    problems = []
    autoscaled = {get(doc, "spec.scaleTargetRef.name") for _, doc in docs
                  if isinstance(doc, dict) and doc.get("kind") == "HorizontalPodAutoscaler"}
    for name, doc in docs:
        where = f"{name} {doc.get('kind') if isinstance(doc, dict) else '?'}"
        problems += api_types.problems_of(doc, where)
        if not isinstance(doc, dict):
            continue
        if doc.get("kind") == "Deployment":
            problems += [f"{where}: {p}" for p in deployment_problems(doc, get(doc, "metadata.name") in autoscaled)]
        if doc.get("kind") == "Ingress" and not get(doc, "spec.ingressClassName"):
            problems.append(f"{where}: spec.ingressClassName names the controller")
    return problems


def controls(docs):
    """Broken copies the checks must refuse, or they would prove nothing."""
    container = lambda d: d["spec"]["template"]["spec"]["containers"][0]
    cases = [
        ("Deployment", "a misspelled key", lambda d: container(d).update(imagePulPolicy=container(d).pop("imagePullPolicy"))),
        ("Deployment", "an unknown key deep down", lambda d: container(d)["securityContext"].update(readOnlyRootFileSystem=True)),
        ("Deployment", "a number as a string", lambda d: container(d)["ports"][0].update(containerPort="6660")),
        ("Deployment", "the 1.30 preStop sleep action", lambda d: container(d)["lifecycle"].update(preStop={"sleep": {"seconds": 5}})),
        ("Deployment", "a required field left out", lambda d: d["spec"]["template"]["spec"].pop("containers")),
        ("Deployment", "replicas beside the autoscaler", lambda d: d["spec"].update(replicas=2)),
        ("Deployment", "the latest tag", lambda d: container(d).update(image="localhost/vostrane:latest")),
        ("Ingress", "no ingressClassName", lambda d: d["spec"].pop("ingressClassName")),
        ("Middleware", "a misspelled key of a kind without a model", lambda d: d["spec"]["errors"].update(querry=d["spec"]["errors"].pop("query"))),
        ("Kustomization", "a misspelled Kustomization key", lambda d: d.update(resource=d.pop("resources"))),
    ]
    failed = []
    for kind, what, breaking in cases:
        original = next(doc for _, doc in docs if doc.get("kind") == kind)
        broken = copy.deepcopy(original)
        breaking(broken)
        found = problems_of([(n, d) for n, d in docs if d is not original] + [("broken", broken)])
        if not found:
            failed.append(what)
        else:
            print(f"control, {what}: refused ({found[0]})")
    return failed


def main():
    files = sorted(HERE.glob("*.yaml")) + sorted((HERE / "examples").glob("*.yaml"))
    docs = [(path.name, doc) for path in files for doc in yaml.safe_load_all(path.read_text()) if doc is not None]
    failures = [f"the checks let {what} through" for what in controls(docs)]
    failures += problems_of(docs)
    kinds = {doc.get("kind") for _, doc in docs}
    for kind in ("Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler", "Ingress"):
        if kind not in kinds:
            failures.append(f"no {kind}")
    kustomization = yaml.safe_load((HERE / "kustomization.yaml").read_text())
    for resource in kustomization["resources"]:
        if not (HERE / resource).exists():
            failures.append(f"kustomization resource {resource} does not exist")
    for f in failures:
        print("FAILED:", f)
    print(f"{len(docs)} objects in {len(files)} files checked against the API's types, unknown keys refused: "
          f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
