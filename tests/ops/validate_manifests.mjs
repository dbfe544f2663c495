// Validates Kubernetes manifests against the API schemas that the npm package
// kubernetes-models ships, offline. Every YAML document of every file given
// must be an object of a kind that the package knows, and must pass its
// schema. Prints one line per document and exits non-zero on any failure.
//
//   node validate_manifests.mjs deploy/kubernetes/*.yaml
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

// "apps/v1" + "Deployment" -> kubernetes-models/apps/v1/Deployment; the core
// group ("v1") sits at the top of the package.
async function modelFor(apiVersion, kind) {
  if (!/^[a-z0-9.]+(\/[a-z0-9]+)?$/.test(apiVersion) || !/^[A-Za-z]+$/.test(kind)) return null;
  try {
    const mod = await import(`kubernetes-models/${apiVersion}/${kind}`);
    return mod[kind] ?? null;
  } catch {
    return null;
  }
}

function describe(err) {
  if (Array.isArray(err?.errors)) {
    return err.errors.map((e) => `${e.instancePath || "/"} ${e.message}`).join("; ");
  }
  return String(err?.message ?? err);
}

let failures = 0;
let checked = 0;
const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: node validate_manifests.mjs FILE...");
  process.exit(2);
}
for (const file of files) {
  const docs = parseAllDocuments(readFileSync(file, "utf8"), { uniqueKeys: true });
  for (const [i, doc] of docs.entries()) {
    const where = `${file}#${i + 1}`;
    if (doc.errors.length > 0) {
      console.log(`FAIL ${where}: YAML: ${doc.errors.map((e) => e.message).join("; ")}`);
      failures++;
      continue;
    }
    const obj = doc.toJS();
    if (obj === null || obj === undefined) continue; // an empty document
    checked++;
    const Model = await modelFor(obj.apiVersion, obj.kind);
    if (!Model) {
      console.log(`FAIL ${where}: no schema for apiVersion ${obj.apiVersion}, kind ${obj.kind}`);
      failures++;
      continue;
    }
    try {
      new Model(obj).validate();
      console.log(`ok   ${where}: ${obj.apiVersion} ${obj.kind} ${obj.metadata?.name ?? ""}`);
    } catch (err) {
      console.log(`FAIL ${where}: ${obj.apiVersion} ${obj.kind}: ${describe(err)}`);
      failures++;
    }
  }
}
console.log(`${checked} documents, ${failures} failed`);
process.exit(failures === 0 && checked > 0 ? 0 : 1);
