// The API's description (OpenAPI 3.1, /api/openapi.json) as the API page reads it: its
// operations grouped by resource, references followed, and the request a "try it" form makes.
export const DOCUMENT_URL = "/api/openapi.json";

const METHODS = ["get", "put", "post", "delete", "patch", "head", "options", "trace"];

// Follows "#/a/b" references within the document; a value without one is itself.
export function resolve(doc, value) {
  let seen = 0;
  while (value && typeof value.$ref === "string" && value.$ref.startsWith("#/")) {
    if (++seen > 32) throw new Error(`References in a circle at ${value.$ref}`);
    let target = doc;
    for (const part of value.$ref.slice(2).split("/")) {
      target = target?.[part.replaceAll("~1", "/").replaceAll("~0", "~")];
    }
    if (target === undefined) throw new Error(`Unresolved reference ${value.$ref}`);
    value = target;
  }
  return value;
}

// Every operation, in the document's order: {method, path, op, parameters, body, readOnly}.
export function operations(doc) {
  const out = [];
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const parameters = [...(item.parameters || []), ...(op.parameters || [])].map((p) =>
        resolve(doc, p),
      );
      const body = op.requestBody ? resolve(doc, op.requestBody) : null;
      const readOnly = method === "get" || method === "head" || op["x-read-only"] === true;
      out.push({ method: method.toUpperCase(), path, op, parameters, body, readOnly });
    }
  }
  return out;
}

// The operations under each tag, in the order of the document's tags (untagged ones last).
export function groups(doc) {
  const list = operations(doc);
  const names = (doc.tags || []).map((t) => t.name);
  for (const o of list) {
    for (const t of o.op.tags || ["Other"]) if (!names.includes(t)) names.push(t);
  }
  return names
    .map((name) => ({
      name,
      description: (doc.tags || []).find((t) => t.name === name)?.description || "",
      operations: list.filter((o) => (o.op.tags || ["Other"]).includes(name)),
    }))
    .filter((g) => g.operations.length > 0);
}

// The example of a parameter or media type: `example`, else the first of `examples`.
export function exampleOf(doc, holder) {
  if (!holder) return undefined;
  if ("example" in holder) return holder.example;
  const first = Object.values(holder.examples || {})[0];
  return first === undefined ? undefined : resolve(doc, first).value;
}

// The URL a form's values make: path parameters filled in (all needed), query parameters
// appended when given. `values` maps a parameter's name to its text.
export function requestUrl(path, parameters, values) {
  const missing = [];
  const url = path.replace(/\{([^}]+)\}/g, (_, name) => {
    const v = values[name] ?? "";
    if (v === "") missing.push(name);
    return encodeURIComponent(v);
  });
  if (missing.length) throw new Error(`Fill in ${missing.join(", ")}`);
  const query = new URLSearchParams();
  for (const p of parameters) {
    if (p.in !== "query") continue;
    const v = values[p.name] ?? "";
    if (v !== "") query.append(p.name, v);
    else if (p.required) missing.push(p.name);
  }
  if (missing.length) throw new Error(`Fill in ${missing.join(", ")}`);
  const text = query.toString();
  return text ? `${url}?${text}` : url;
}
