#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Offline checks of the manifests: every object against the API's own types with unknown
keys refused (api_types.py), and the properties operators rely on: a pinned image that is not
pulled Always, no replica count beside the autoscaler that owns it, a preStop hook the image
can run on clusters before 1.30, an Ingress that names its class, a route that sends the
stylesheet to vostrane wherever its error pages are fetched on the client's host, and
ingress-nginx's custom-http-errors the codes deploy/ingress-nginx/ was tested with. The checker is first shown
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


def ingress_nginx_codes():
    """The codes of deploy/ingress-nginx/servers.conf's error_page lines, in order."""
    text = (ROOT / "deploy" / "ingress-nginx" / "servers.conf").read_text()
    return re.findall(r"^error_page ([0-9]{3}) = @custom_upstream-default-backend_[0-9]{3};$", text, re.M)


def stylesheet_route_problems(doc):
    """Traefik fetches /error/{status} on the client's host, and the page links
    /static/error.css there: a route with the errors middleware needs a route of higher
    priority that sends that path to vostrane."""
    kind = doc.get("kind")
    if kind == "IngressRoute":
        routes = get(doc, "spec.routes") or []
        paged = [r for r in routes if any(m.get("name") == "vostrane-error-pages" for m in r.get("middlewares", []))]
        for route in paged:
            css = [r for r in routes if r.get("match") == f"{route['match']} && Path(`/static/error.css`)"
                   and [s.get("name") for s in r.get("services", [])] == ["vostrane"]
                   and r.get("priority", 0) > route.get("priority", 0)]
            if not css:
                return [f"no route of higher priority sends {route['match']}'s /static/error.css to vostrane"]
    if kind == "HTTPRoute":
        rules = get(doc, "spec.rules") or []
        paged = any(get(f, "extensionRef.name") == "vostrane-error-pages" for r in rules for f in r.get("filters", []))
        css = any({"path": {"type": "Exact", "value": "/static/error.css"}} in r.get("matches", [])
                  and [b.get("name") for b in r.get("backendRefs", [])] == ["vostrane"] for r in rules)
        if paged and not css:
            return ["no rule sends /static/error.css to vostrane beside the errors middleware"]
    return []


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
        problems += [f"{where}: {p}" for p in stylesheet_route_problems(doc)]
        errors = get(doc, "data.custom-http-errors")
        if doc.get("kind") == "ConfigMap" and errors is not None and errors.split(",") != ingress_nginx_codes():
            problems.append(f"{where}: custom-http-errors {errors} are not the codes of "
                            f"deploy/ingress-nginx/servers.conf, {','.join(ingress_nginx_codes())}")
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
        ("IngressRoute", "no route for the stylesheet", lambda d: d["spec"]["routes"].pop(0)),
        ("IngressRoute", "the stylesheet's route of lower priority", lambda d: d["spec"]["routes"][0].update(priority=1)),
        ("HTTPRoute", "no rule for the stylesheet beside the middleware", lambda d: d["spec"]["rules"].pop(0)),
        ("HTTPRoute", "a misspelled key in a rule", lambda d: d["spec"]["rules"][0].update(backendRef=d["spec"]["rules"][0].pop("backendRefs"))),
        ("BackendTrafficPolicy", "a misspelled key in an override", lambda d: d["spec"]["responseOverride"][0].update(responce=d["spec"]["responseOverride"][0].pop("response"))),
        ("ConfigMap", "custom-http-errors without 504", lambda d: d["data"].update({"custom-http-errors": "404,500,502,503"})),
    ]
    failed = []
    for kind, what, breaking in cases:
        # The first of its kind that the breaking applies to (the HTTPRoute with a stylesheet rule).
        candidates = [doc for _, doc in docs if doc.get("kind") == kind]
        original = next((d for d in candidates if kind != "HTTPRoute" or len(get(d, "spec.rules") or []) > 1), candidates[0])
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
