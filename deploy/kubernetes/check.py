#!/usr/bin/python3
"""Offline checks of the manifests: each parses, each object has the fields its kind requires,
and the Deployment keeps the properties operators rely on. schema/run.sh validates the objects
against the full API schema. Run with Debian's python3 and python3-yaml."""
import pathlib
import sys

import yaml

HERE = pathlib.Path(__file__).parent

KINDS = {
    ("apps/v1", "Deployment"): ["spec.selector.matchLabels", "spec.template.spec.containers"],
    ("v1", "Service"): ["spec.selector", "spec.ports"],
    ("policy/v1", "PodDisruptionBudget"): ["spec.selector"],
    ("autoscaling/v2", "HorizontalPodAutoscaler"): ["spec.scaleTargetRef.name", "spec.maxReplicas"],
    ("kustomize.config.k8s.io/v1beta1", "Kustomization"): ["resources"],
    ("networking.k8s.io/v1", "Ingress"): ["spec"],
    ("traefik.io/v1alpha1", "Middleware"): ["spec.errors.service.name", "spec.errors.query"],
}

failures = []


def get(obj, path):
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            return None
        obj = obj[key]
    return obj


def expect(condition, what):
    if not condition:
        failures.append(what)


def check_deployment(d):
    pod = get(d, "spec.template.spec")
    labels = get(d, "spec.template.metadata.labels") or {}
    selector = get(d, "spec.selector.matchLabels") or {}
    expect(all(labels.get(k) == v for k, v in selector.items()), "selector matches the pod labels")
    expect(get(d, "spec.replicas") == 2, "two replicas")
    expect(get(pod, "affinity.podAntiAffinity") is not None, "anti-affinity")
    expect(get(pod, "securityContext.runAsNonRoot") is True, "runs as non-root")
    (container,) = pod["containers"]
    sc = container.get("securityContext", {})
    expect(sc.get("readOnlyRootFilesystem") is True, "read-only root filesystem")
    expect(sc.get("allowPrivilegeEscalation") is False, "no privilege escalation")
    expect(get(sc, "capabilities.drop") == ["ALL"], "all capabilities dropped")
    expect(get(container, "resources.requests.memory") and get(container, "resources.limits.memory"),
           "memory requests and limits")
    for probe in ("readinessProbe", "livenessProbe"):
        expect(get(container, probe + ".httpGet.path") == "/", probe + " on /")
        expect(get(container, probe + ".httpGet.port") == 6660, probe + " on port 6660")
    expect(get(container, "lifecycle.preStop") is not None, "a preStop pause")
    ports = [p.get("containerPort") for p in container.get("ports", [])]
    expect(ports == [6660], "container port 6660")


def main():
    files = sorted(HERE.glob("*.yaml")) + sorted((HERE / "examples").glob("*.yaml"))
    seen = set()
    for path in files:
        for doc in yaml.safe_load_all(path.read_text()):
            key = (doc.get("apiVersion"), doc.get("kind"))
            where = f"{path.name} {key[1]}"
            if key not in KINDS:
                failures.append(f"{where}: unknown apiVersion/kind {key}")
                continue
            seen.add(key[1])
            if key[1] != "Kustomization":
                expect(get(doc, "metadata.name"), f"{where}: metadata.name")
            for field in KINDS[key]:
                expect(get(doc, field) is not None, f"{where}: {field}")
            if key[1] == "Deployment":
                check_deployment(doc)
    kustomization = yaml.safe_load((HERE / "kustomization.yaml").read_text())
    for resource in kustomization["resources"]:
        expect((HERE / resource).exists(), f"kustomization resource {resource} exists")
    for kind in ("Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler"):
        expect(kind in seen, f"a {kind}")
    for f in failures:
        print("FAILED:", f)
    print(f"{len(files)} manifests checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
