// The API page: every endpoint of the description grouped by resource, with its parameters,
// schemas and examples, and a form to try it. Reads go at once; a write is sent only after the
// user confirmed it, whatever the server's mode.
import * as api from "./api.js";
import { DOCUMENT_URL, exampleOf, groups, requestUrl, resolve } from "./apidoc.js";
import { confirmAction } from "./confirm.js";
import { alertLine, clear, h } from "./dom.js";

const main = document.getElementById("main");
const banner = document.getElementById("banner");

// Text with `code` spans, never parsed as markup.
function prose(text) {
  return String(text)
    .split("`")
    .map((part, i) => (i % 2 ? h("code", {}, part) : part));
}

// The description's Markdown-like text: paragraphs and "- " lists.
function description(text) {
  if (!text) return null;
  const out = [];
  let list = null;
  for (const line of text.split("\n")) {
    if (line.startsWith("- ")) {
      if (!list) out.push((list = h("ul")));
      list.append(h("li", {}, prose(line.slice(2))));
    } else {
      list = null;
      if (line.trim()) out.push(h("p", {}, prose(line)));
    }
  }
  return h("div", { class: "prose" }, out);
}

const json = (value) => JSON.stringify(value, null, 2);

// A schema's shape in a few words, its named schemas as links: "array of StoredEvent".
function shape(schema) {
  if (!schema || typeof schema !== "object") return [];
  if (schema.$ref) {
    const name = schema.$ref.split("/").pop();
    return [h("a", { href: `#schema-${name}` }, name)];
  }
  const alternatives = schema.oneOf || schema.anyOf;
  if (alternatives) return alternatives.flatMap((s, i) => (i ? [" or ", ...shape(s)] : shape(s)));
  if (schema.type === "array")
    return ["array of ", ...(schema.items ? shape(schema.items) : ["anything"])];
  return [typeOf(schema) || "any JSON value"];
}

function schemaBlock(schema, label = "Schema") {
  if (schema === undefined) return null;
  return h(
    "details",
    { class: "schema" },
    h("summary", {}, `${label}: `, shape(schema)),
    h("pre", { class: "code" }, json(schema)),
  );
}

// An example as it goes over the wire: JSON text for a JSON type (a string in its quotes, so
// that it pastes as a valid body), the text itself for another type.
const wireText = (value, type) => (/json/.test(type || "json") ? json(value) : String(value));

function exampleBlock(value, type, label = "Example") {
  if (value === undefined) return null;
  return h(
    "div",
    { class: "example", "data-type": type || "" },
    h("span", { class: "label" }, label),
    h("pre", { class: "code" }, wireText(value, type)),
  );
}

function typeOf(schema) {
  if (!schema) return "";
  if (schema.$ref) return schema.$ref.split("/").pop();
  return [schema.type, schema.format].filter(Boolean).join(", ");
}

function parametersTable(op) {
  if (!op.parameters.length) return null;
  return h(
    "table",
    { class: "table params" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ["Name", "In", "Type", "", "Description", "Example"].map((t) => h("th", {}, t)),
      ),
    ),
    h(
      "tbody",
      {},
      op.parameters.map((p) =>
        h(
          "tr",
          {},
          h("td", { class: "id" }, p.name),
          h("td", {}, p.in),
          h("td", {}, typeOf(p.schema)),
          h("td", {}, p.required ? "required" : ""),
          h("td", { class: "wrap" }, prose(p.description || "")),
          h("td", { class: "id" }, p.example === undefined ? "" : String(p.example)),
        ),
      ),
    ),
  );
}

function responsesBlock(doc, op) {
  const rows = Object.entries(op.op.responses || {}).map(([status, raw]) => {
    const r = resolve(doc, raw);
    const [type, media] = Object.entries(r.content || {})[0] || [];
    return h(
      "div",
      { class: "response", "data-status": status },
      h(
        "div",
        { class: "response-head" },
        h("span", { class: `code-badge s${status[0]}` }, status),
        " ",
        prose(r.description || ""),
        type ? h("span", { class: "note" }, ` · ${type}`) : null,
      ),
      // A refusal's form is always the same; its details stay folded.
      media && status.startsWith("2")
        ? [schemaBlock(media.schema), exampleBlock(exampleOf(doc, media), type)]
        : null,
      media && !status.startsWith("2")
        ? h(
            "details",
            { class: "schema" },
            h("summary", {}, "Schema: ", shape(media.schema), " · example"),
            h("pre", { class: "code" }, json(media.schema)),
            exampleBlock(exampleOf(doc, media), type),
          )
        : null,
    );
  });
  return h("section", { class: "responses" }, h("h3", {}, "Responses"), rows);
}

function tryForm(doc, op, info) {
  const inputs = {};
  const fields = op.parameters.map((p) => {
    const example = exampleOf(doc, p);
    const input = h("input", {
      name: p.name,
      value: example === undefined ? "" : String(example),
      "data-param": p.name,
      "aria-label": p.name,
    });
    inputs[p.name] = input;
    return h("label", {}, h("span", {}, `${p.name}${p.required ? " *" : ""}`), input);
  });
  let body = null;
  if (op.body) {
    const [type, media] = Object.entries(op.body.content || {})[0] || ["application/json", {}];
    const example = exampleOf(doc, media);
    body = h("textarea", {
      class: "body",
      rows: 8,
      spellcheck: "false",
      "data-type": type,
      "aria-label": "Body",
    });
    body.value = example === undefined ? "" : wireText(example, type);
  }
  const statusLine = h("div", { class: "result-status", "aria-live": "polite" });
  const answer = h("pre", { class: "code answer", hidden: true });
  const send = h(
    "button",
    { type: "submit", class: op.readOnly ? "primary send" : "danger send" },
    op.readOnly ? "Send" : "Send…",
  );
  const form = h(
    "form",
    { class: "try" },
    h("h3", {}, "Try it"),
    op.readOnly
      ? null
      : h(
          "p",
          { class: "note" },
          "This changes data on this server: it is sent only after you confirm.",
          info && !info.testing
            ? h("strong", {}, " This is your real data, not a testing server.")
            : null,
        ),
    fields.length ? h("div", { class: "fields" }, fields) : null,
    body ? h("label", { class: "body-label" }, h("span", {}, "Body"), body) : null,
    h("div", { class: "actions" }, send),
    statusLine,
    answer,
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const values = Object.fromEntries(
      Object.entries(inputs).map(([k, el]) => [k, el.value.trim()]),
    );
    let url;
    try {
      url = requestUrl(op.path, op.parameters, values);
    } catch (e) {
      showResult(statusLine, answer, "error", e.message);
      return;
    }
    if (!op.readOnly) {
      const where = info && info.testing ? "this testing server" : "your real data on this server";
      const ok = await confirmAction(`Send ${op.method} ${url}? It changes ${where}.`, "Send");
      if (!ok) {
        showResult(statusLine, answer, "cancelled", "Not sent.");
        return;
      }
    }
    send.disabled = true;
    statusLine.textContent = "Sending…";
    const init = { method: op.method, headers: {} };
    if (body) {
      init.headers["Content-Type"] = body.dataset.type;
      init.body = body.value;
    }
    const started = performance.now();
    try {
      const { res, text } = await api.send(url, init);
      let shown = text;
      try {
        if (text && (res.headers.get("Content-Type") || "").includes("json"))
          shown = json(JSON.parse(text));
      } catch {
        // Not JSON after all: shown as it came.
      }
      const ms = Math.round(performance.now() - started);
      showResult(
        statusLine,
        answer,
        String(res.status),
        `${res.status} ${res.statusText} · ${op.method} ${url} · ${ms} ms`,
        shown,
      );
    } catch (e) {
      showResult(statusLine, answer, "error", `No answer: ${e.message}`);
    } finally {
      send.disabled = false;
    }
  });
  return form;
}

function showResult(statusLine, answer, status, line, text) {
  statusLine.textContent = line;
  statusLine.dataset.status = status;
  statusLine.classList.toggle("error", !/^2|^3/.test(status));
  answer.hidden = text === undefined;
  answer.textContent = text === undefined ? "" : text || "(empty body)";
}

function operationCard(doc, op, info) {
  const id = op.op.operationId || `${op.method}-${op.path}`;
  const body = op.body;
  const [type, media] = body ? Object.entries(body.content || {})[0] || [] : [];
  return h(
    "article",
    { class: "card op", id: `op-${id}`, "data-method": op.method, "data-path": op.path },
    h(
      "div",
      { class: "op-head" },
      h("span", { class: `method ${op.method.toLowerCase()}` }, op.method),
      h("code", { class: "path" }, op.path),
      h("span", { class: "summary" }, op.op.summary || ""),
    ),
    description(op.op.description),
    parametersTable(op),
    body
      ? h(
          "section",
          {},
          h("h3", {}, "Request body"),
          description(body.description),
          schemaBlock(media?.schema),
          exampleBlock(exampleOf(doc, media), type),
        )
      : null,
    responsesBlock(doc, op),
    tryForm(doc, op, info),
  );
}

function render(doc, info) {
  const sections = groups(doc);
  const about = info
    ? `ov-server ${info.version} on ${info.hostname}${info.testing ? " · testing mode" : ""}`
    : "";
  clear(main).append(
    h(
      "div",
      { class: "toolbar" },
      h("h1", {}, doc.info?.title ? `${doc.info.title} API` : "API"),
      h("span", { class: "note", id: "server-about" }, about),
    ),
    h("p", { class: "lead" }, prose(doc.info?.summary || "")),
    description(doc.info?.description),
    h(
      "nav",
      { class: "toc card", "aria-label": "Endpoints" },
      sections.map((g) =>
        h(
          "div",
          { class: "toc-group" },
          h("h2", {}, g.name),
          h(
            "ul",
            {},
            g.operations.map((o) =>
              h(
                "li",
                {},
                h(
                  "a",
                  { href: `#op-${o.op.operationId}` },
                  h("span", { class: `method ${o.method.toLowerCase()}` }, o.method),
                  " ",
                  h("code", {}, o.path),
                ),
              ),
            ),
          ),
        ),
      ),
    ),
    ...sections.map((g) =>
      h(
        "section",
        { class: "resource", "data-tag": g.name },
        h("h2", {}, g.name),
        description(g.description),
        g.operations.map((o) => operationCard(doc, o, info)),
      ),
    ),
    h(
      "section",
      { class: "resource", id: "schemas" },
      h("h2", {}, "Schemas"),
      Object.entries(doc.components?.schemas || {}).map(([name, schema]) =>
        h(
          "div",
          { class: "card schema-card", id: `schema-${name}` },
          h("h3", {}, name),
          description(schema.description),
          h("pre", { class: "code" }, json(schema)),
        ),
      ),
    ),
  );
}

async function start() {
  alertLine(banner, "");
  main.dataset.state = "loading";
  try {
    const { res, text } = await api.send(DOCUMENT_URL);
    if (!res.ok) throw new Error(`${DOCUMENT_URL}: ${res.status} ${res.statusText}`);
    const doc = JSON.parse(text);
    // The page works without the facts; only the warning on writes needs the mode.
    const info = await api.info().catch(() => null);
    render(doc, info);
    main.dataset.state = "ready";
    // A link to an endpoint: the page is built now, so the browser can go there.
    if (location.hash) document.getElementById(location.hash.slice(1))?.scrollIntoView();
  } catch (e) {
    console.warn(e);
    const retry =
      e instanceof api.Unreachable
        ? h("button", { class: "small", id: "alert-action", onclick: start }, "Retry")
        : null;
    alertLine(banner, e.message || String(e), retry);
    main.dataset.state = "error";
  }
}

start();
