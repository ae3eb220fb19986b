# SPDX-License-Identifier: Apache-2.0
"""Kubernetes objects checked against the API's own types, as Debian's python3-kubernetes
holds them (its models are generated from the API's OpenAPI document, for Kubernetes 1.22):
every key must be a field of its type, every value of the field's type, and every required
field there. A misspelled key is an error, where the API server would drop it in silence.
Checking against 1.22 also keeps the manifests to what clusters that old accept, such as no
preStop sleep action (1.30).

Objects the Python client has no model for (a Kustomization, Traefik's Middleware and
IngressRoute, Gateway API's HTTPRoute, Envoy Gateway's BackendTrafficPolicy) are checked against
the tables of their fields below, as far as the examples use them."""
import kubernetes.client as api

# autoscaling/v2 became GA in 1.23; its fields are those of v2beta2, which 1.22 has.
MODELS = {
    ("apps/v1", "Deployment"): "V1Deployment",
    ("v1", "Service"): "V1Service",
    ("policy/v1", "PodDisruptionBudget"): "V1PodDisruptionBudget",
    ("autoscaling/v2", "HorizontalPodAutoscaler"): "V2beta2HorizontalPodAutoscaler",
    ("networking.k8s.io/v1", "Ingress"): "V1Ingress",
    ("v1", "ConfigMap"): "V1ConfigMap",
}

# Fields of the kinds without a model: a key maps to a nested table, or to the Python type of
# its value. From kustomize's Kustomization, Traefik's Middleware (errors) and IngressRoute,
# Gateway API's HTTPRoute (v1) and Envoy Gateway's BackendTrafficPolicy references; a list of
# tables is a one-element list.
LOAD_BALANCER = {"name": str, "namespace": str, "kind": str, "port": (int, str), "scheme": str,
                 "passHostHeader": bool, "serversTransport": str, "strategy": str, "weight": int,
                 "nativeLB": bool, "sticky": dict, "responseForwarding": dict}
METADATA = {"name": str, "namespace": str, "labels": dict, "annotations": dict}
PARENT_REF = {"group": str, "kind": str, "namespace": str, "name": str, "sectionName": str, "port": int}
BACKEND_REF = {"group": str, "kind": str, "namespace": str, "name": str, "port": int, "weight": int,
               "filters": list}
HTTP_ROUTE_FILTER = {
    "type": str, "requestHeaderModifier": dict, "responseHeaderModifier": dict, "requestMirror": dict,
    "requestRedirect": dict, "urlRewrite": dict, "cors": dict,
    "extensionRef": {"group": str, "kind": str, "name": str},
}
HTTP_ROUTE_MATCH = {"path": {"type": str, "value": str}, "headers": list, "queryParams": list, "method": str}
TABLES = {
    ("kustomize.config.k8s.io/v1beta1", "Kustomization"): {
        "apiVersion": str, "kind": str, "metadata": dict, "resources": list, "components": list,
        "namespace": str, "namePrefix": str, "nameSuffix": str, "labels": list,
        "commonLabels": dict, "commonAnnotations": dict, "images": list, "replicas": list,
        "patches": list, "configMapGenerator": list, "secretGenerator": list,
        "generatorOptions": dict, "replacements": list, "transformers": list, "generators": list,
        "buildMetadata": list, "sortOptions": dict, "openapi": dict, "crds": list,
    },
    ("traefik.io/v1alpha1", "Middleware"): {
        "apiVersion": str, "kind": str,
        "metadata": {"name": str, "namespace": str, "labels": dict, "annotations": dict},
        "spec": {"errors": {"status": list, "query": str, "service": LOAD_BALANCER, "statusRewrites": dict}},
    },
    ("traefik.io/v1alpha1", "IngressRoute"): {
        "apiVersion": str, "kind": str, "metadata": METADATA,
        "spec": {"entryPoints": list, "tls": dict, "parentRefs": list,
                 "routes": [{"match": str, "kind": str, "priority": int, "syntax": str, "observability": dict,
                             "middlewares": [{"name": str, "namespace": str}], "services": [LOAD_BALANCER]}]},
    },
    ("gateway.networking.k8s.io/v1", "HTTPRoute"): {
        "apiVersion": str, "kind": str, "metadata": METADATA,
        "spec": {"parentRefs": [PARENT_REF], "hostnames": list,
                 "rules": [{"name": str, "matches": [HTTP_ROUTE_MATCH], "filters": [HTTP_ROUTE_FILTER],
                            "backendRefs": [BACKEND_REF], "timeouts": dict, "retry": dict,
                            "sessionPersistence": dict}]},
    },
    ("gateway.envoyproxy.io/v1alpha1", "BackendTrafficPolicy"): {
        "apiVersion": str, "kind": str, "metadata": METADATA,
        "spec": {"targetRef": dict, "targetRefs": [{"group": str, "kind": str, "name": str, "sectionName": str}],
                 "targetSelectors": list, "responseOverride": [{
                     "match": {"statusCodes": [{"type": str, "value": int, "range": dict}]},
                     "redirect": dict,
                     "response": {"contentType": str, "statusCode": int, "header": dict,
                                  "body": {"type": str, "inline": str,
                                           "valueRef": {"group": str, "kind": str, "name": str}}}}]},
    },
}
REQUIRED = {
    ("kustomize.config.k8s.io/v1beta1", "Kustomization"): ["resources"],
    ("traefik.io/v1alpha1", "Middleware"): ["metadata", "spec"],
    ("traefik.io/v1alpha1", "IngressRoute"): ["metadata", "spec"],
    ("gateway.networking.k8s.io/v1", "HTTPRoute"): ["metadata", "spec"],
    ("gateway.envoyproxy.io/v1alpha1", "BackendTrafficPolicy"): ["metadata", "spec"],
}


def _scalar(value, type_name):
    if type_name == "str":
        return isinstance(value, str)
    if type_name == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    if type_name == "float":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if type_name == "bool":
        return isinstance(value, bool)
    if type_name == "datetime":
        return isinstance(value, str)
    # IntOrString and Quantity (a port's name or number, "100m", 2) and free-form objects.
    if type_name == "object":
        return isinstance(value, (str, int, float, dict)) and not isinstance(value, bool)
    raise ValueError(f"unknown scalar type {type_name}")


def _check(value, type_name, path, problems):
    if type_name.startswith("list["):
        if not isinstance(value, list):
            problems.append(f"{path}: a list is expected, not {value!r}")
            return
        for i, item in enumerate(value):
            _check(item, type_name[5:-1], f"{path}[{i}]", problems)
    elif type_name.startswith("dict("):
        inner = type_name[type_name.index(",") + 1:-1].strip()
        if not isinstance(value, dict):
            problems.append(f"{path}: a map is expected, not {value!r}")
            return
        for key, item in value.items():
            _check(item, inner, f"{path}.{key}", problems)
    elif hasattr(api, type_name):
        model = getattr(api, type_name)
        if not isinstance(value, dict):
            problems.append(f"{path}: an object ({type_name}) is expected, not {value!r}")
            return
        fields = {json: attr for attr, json in model.attribute_map.items()}
        for key, item in value.items():
            if key not in fields:
                problems.append(f"{path}.{key}: {type_name} has no such field")
            else:
                _check(item, model.openapi_types[fields[key]], f"{path}.{key}", problems)
        # The model refuses to be built without its required fields; the values given do not
        # matter for that, only which are missing.
        try:
            model(**{attr: ({} if json in value else None) for json, attr in fields.items()})
        except ValueError as e:
            problems.append(f"{path}: {e}")
    elif not _scalar(value, type_name):
        problems.append(f"{path}: {type_name} is expected, not {value!r}")


def _check_table(value, table, path, problems):
    if not isinstance(value, dict):
        problems.append(f"{path}: an object is expected, not {value!r}")
        return
    for key, item in value.items():
        if key not in table:
            problems.append(f"{path}.{key}: no such field")
        elif isinstance(table[key], dict):
            _check_table(item, table[key], f"{path}.{key}", problems)
        elif isinstance(table[key], list):
            if not isinstance(item, list):
                problems.append(f"{path}.{key}: a list is expected, not {item!r}")
                continue
            for i, element in enumerate(item):
                _check_table(element, table[key][0], f"{path}.{key}[{i}]", problems)
        elif not isinstance(item, table[key]) or isinstance(item, bool) != (table[key] is bool):
            problems.append(f"{path}.{key}: {table[key]} is expected, not {item!r}")


def problems_of(doc, where):
    """Everything wrong with one object, each as a line naming its path."""
    if not isinstance(doc, dict):
        return [f"{where}: not an object"]
    key = (doc.get("apiVersion"), doc.get("kind"))
    problems = []
    if key in MODELS:
        _check(doc, MODELS[key], where, problems)
    elif key in TABLES:
        _check_table(doc, TABLES[key], where, problems)
        problems += [f"{where}: {field} is required" for field in REQUIRED[key] if field not in doc]
    else:
        problems.append(f"{where}: no type known for apiVersion {key[0]} kind {key[1]}")
    return problems
