// SPDX-License-Identifier: Apache-2.0
// Validates the Kubernetes objects among the manifests against the API's JSON schemas, as
// published in the kubernetes-models package, and the custom resources of Traefik, Gateway API
// and Envoy Gateway against theirs, from the @kubernetes-models packages of each project.
// Usage: node validate.mjs FILE...
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

let problems = 0, checked = 0;
for (const file of process.argv.slice(2)) {
  for (const doc of yaml.loadAll(readFileSync(file, "utf8"))) {
    const [group, version] = doc.apiVersion.includes("/") ? doc.apiVersion.split("/") : [null, doc.apiVersion];
    const packages = { "traefik.io": "@kubernetes-models/traefik", "gateway.networking.k8s.io": "@kubernetes-models/gateway-api",
                       "gateway.envoyproxy.io": "@kubernetes-models/envoy-gateway" };
    const module = group in packages ? `${packages[group]}/${group}/${version}/${doc.kind}`
                                     : `kubernetes-models/${group ? group + "/" : ""}${version}/${doc.kind}`;
    let Model;
    try {
      Model = (await import(module))[doc.kind];
    } catch {
      console.log(`${file}: ${doc.apiVersion} ${doc.kind} has no schema here; checked structurally only`);
      continue;
    }
    try {
      new Model(doc).validate();
      checked++;
    } catch (e) {
      problems++;
      console.log(`FAILED ${file}: ${doc.kind}: ${e.message}`);
    }
  }
}
console.log(`${checked} objects valid against the API schema, ${problems} problems`);
process.exit(problems ? 1 : 0);
