// Categories: the rules as a tree, an editor with a live preview over the last 7 days, and the
// uncategorized titles ranked by time, so the next rule is easy to write.
import * as api from "../api.js";
import { h, s, clear, colorOf, saveReporting } from "../dom.js";
import { bars } from "../charts.js";
import { appName, categoryName, isoLocal, titleName } from "../format.js";
import { titlesProgram } from "../queries.js";
import { period } from "../periods.js";
import { confirmAction } from "../confirm.js";
import { chosen, sourceOf } from "../sources.js";

// A title of the active time as a bar: its title, application, time and colour.
const titleBar = (e) => ({
  label: titleName(e.data.title),
  sub: appName(e.data.app),
  seconds: e.duration,
  time: e.time,
  color: colorOf(e.data.app),
});

const PREVIEW = "(preview)";

// The 7 days up to now, or up to the end of the day `?date=` names.
function lastWeek(params, settings) {
  const end = params.get("date") ? period("day", params.get("date"), settings).end : new Date();
  const start = new Date(end);
  start.setDate(start.getDate() - 7);
  return `${isoLocal(start)}/${isoLocal(end)}`;
}

const escapeRegex = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const samePath = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export async function render(root, params, ctx, current) {
  let rules = structuredClone(ctx.settings.categories);
  let editing = -1; // index in `rules`, or -1 for a new one
  const host = chosen(ctx.sources, params.get("host"));
  const source = sourceOf(ctx.sources, host);
  const status = h("p", { id: "categories-status", class: "status", role: "status" });
  const tree = h("ul", { class: "tree", id: "category-tree" });
  const name = h("input", {
    id: "cat-name",
    placeholder: "Work > Programming",
    required: true,
    autocomplete: "off",
  });
  const regex = h("input", {
    id: "cat-regex",
    placeholder: "code|vim|terminal",
    autocomplete: "off",
    spellcheck: "false",
  });
  const ignoreCase = h("input", { type: "checkbox", id: "cat-ignore-case", checked: true });
  const preview = h("div", { id: "cat-preview" });
  const previewNote = h("p", { class: "note", id: "cat-preview-note" });
  const uncategorized = h("div", { id: "uncategorized" });
  const formTitle = h("h2", {}, "New category");

  const form = h(
    "form",
    { class: "card form", id: "category-form" },
    formTitle,
    h(
      "label",
      {},
      h("span", {}, "Name"),
      name,
      h("small", {}, "A path: parent > child. Leave the rule empty for a parent without one."),
    ),
    h(
      "label",
      {},
      h("span", {}, "Regular expression"),
      regex,
      h("small", {}, "Matched against the application and the window title."),
    ),
    h("label", { class: "inline" }, ignoreCase, h("span", {}, "Ignore case")),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "submit", class: "primary", id: "cat-save" }, "Save"),
      h("button", { type: "button", id: "cat-new", onclick: () => edit(-1) }, "Clear"),
    ),
    status,
  );

  clear(root).append(
    h("h1", {}, "Categories"),
    h(
      "div",
      { class: "grid two" },
      h("section", { class: "card" }, h("h2", {}, "Rules"), tree),
      h(
        "div",
        { class: "stack" },
        form,
        h(
          "section",
          { class: "card" },
          h("h2", {}, "Matches of this rule, last 7 days"),
          previewNote,
          preview,
        ),
      ),
    ),
    h(
      "section",
      { class: "card wide" },
      h("h2", {}, "Uncategorized titles, last 7 days"),
      uncategorized,
    ),
  );

  function drawTree() {
    clear(tree);
    // A parent that has no entry of its own still shows, so a child never looks like it
    // belongs to the row above it.
    const rows = rules.map((r, i) => ({ path: r.name, index: i }));
    const known = new Set(rows.map((r) => categoryName(r.path)));
    for (const r of rows.slice()) {
      for (let n = 1; n < r.path.length; n++) {
        const parent = r.path.slice(0, n);
        if (!known.has(categoryName(parent))) {
          known.add(categoryName(parent));
          rows.push({ path: parent, index: -1 });
        }
      }
    }
    const key = (path) => path.join("\u0001");
    rows.sort((a, b) => (key(a.path) < key(b.path) ? -1 : 1));
    for (const { path, index } of rows) {
      const r = index >= 0 ? rules[index] : null;
      const rule = r && r.rule && r.rule.type === "regex" ? r.rule : null;
      // A stored rule that no longer works: the server leaves it out of every figure and says
      // why.
      const problem = r && r.problem ? r.problem : null;
      tree.append(
        h(
          "li",
          {
            class: `depth-${Math.min(path.length, 4)}${r ? "" : " implied"}${problem ? " broken" : ""}`,
            "data-category": categoryName(path),
          },
          s(
            "svg",
            { class: "swatch", width: 10, height: 10, "aria-hidden": "true" },
            s("circle", { cx: 5, cy: 5, r: 5, fill: colorOf(categoryName(path)) }),
          ),
          h("span", { class: "name" }, path[path.length - 1]),
          rule
            ? h("code", { class: "regex" }, `${rule.regex}${rule.ignore_case ? "  (i)" : ""}`)
            : h("span", { class: "note" }, "no rule"),
          problem
            ? h(
                "span",
                { class: "warning", role: "note", title: problem },
                `⚠ not used: ${problem}`,
              )
            : null,
          r
            ? h(
                "span",
                { class: "row-actions" },
                h("button", { class: "small", onclick: () => edit(index) }, "Edit"),
                h("button", { class: "small danger", onclick: () => remove(index) }, "Delete"),
              )
            : null,
        ),
      );
    }
  }

  function edit(i) {
    editing = i;
    const r = rules[i];
    formTitle.textContent = i < 0 ? "New category" : `Edit ${categoryName(r.name)}`;
    name.value = i < 0 ? "" : r.name.join(" > ");
    regex.value = i < 0 || r.rule.type !== "regex" ? "" : r.rule.regex;
    ignoreCase.checked = i < 0 ? true : !!r.rule.ignore_case;
    status.textContent = "";
    schedulePreview();
  }

  // The rules as stored: the server's notes on them are not part of them.
  async function save(next) {
    await api.saveSetting(
      "categories",
      // eslint-disable-next-line no-unused-vars
      next.map(({ problem, ...rule }) => rule),
    );
    await ctx.reload();
    rules = structuredClone(ctx.settings.categories);
    drawTree();
    refreshUncategorized();
  }

  async function remove(i) {
    if (!(await confirmAction(`Delete the category “${categoryName(rules[i].name)}”?`))) return;
    const next = rules.filter((_, k) => k !== i);
    if (await saveReporting(status, () => save(next), null)) edit(-1);
  }

  form.addEventListener("submit", async (evt) => {
    evt.preventDefault();
    const path = name.value
      .split(">")
      .map((p) => p.trim())
      .filter(Boolean);
    if (!path.length) return;
    const entry = {
      name: path,
      rule: regex.value
        ? { type: "regex", regex: regex.value, ignore_case: ignoreCase.checked }
        : { type: "none" },
    };
    // A name that another rule has already is refused by the server, with the reason.
    const next = rules.slice();
    if (editing >= 0) next[editing] = entry;
    else next.push(entry);
    if (await saveReporting(status, () => save(next), `Saved ${categoryName(path)}.`)) {
      editing = next.indexOf(entry);
    }
  });

  let timer = 0;
  let asked = 0;
  function schedulePreview() {
    clearTimeout(timer);
    timer = setTimeout(runPreview, 250);
  }
  async function runPreview() {
    const mine = ++asked;
    if (!source || !source.window) {
      previewNote.textContent = "No window data to preview against.";
      return;
    }
    if (!regex.value) {
      clear(preview);
      previewNote.textContent = "Type a regular expression to see what it matches.";
      return;
    }
    try {
      const rule = [[[PREVIEW], { regex: regex.value, ignore_case: ignoreCase.checked }]];
      const [result] = await api.query([lastWeek(params, ctx.settings)], titlesProgram(rule), {
        host,
      });
      if (mine !== asked || !current()) return;
      const titles = result.titles.map((e, i) => ({ ...e, time: result.titles_text[i] }));
      const hits = titles.filter((e) => e.data.$category[0] === PREVIEW);
      const total = hits.reduce((a, e) => a + e.duration, 0);
      previewNote.textContent = `${hits.length} title${hits.length === 1 ? "" : "s"} match.`;
      bars(preview, hits.slice(0, 15).map(titleBar), total, "Nothing matches.");
    } catch (e) {
      if (mine !== asked) return;
      clear(preview);
      previewNote.textContent = `The expression does not work: ${e.message}`;
    }
  }
  regex.addEventListener("input", schedulePreview);
  ignoreCase.addEventListener("change", schedulePreview);

  async function refreshUncategorized() {
    if (!source || !source.window) {
      clear(uncategorized).append(h("p", { class: "empty" }, "No window data yet."));
      return;
    }
    const [result] = await api.query([lastWeek(params, ctx.settings)], titlesProgram(null), {
      host,
    });
    if (!current()) return;
    const titles = result.titles.map((e, i) => ({ ...e, time: result.titles_text[i] }));
    const rest = titles.filter((e) => samePath(e.data.$category, ["Uncategorized"]));
    const total = titles.reduce((a, e) => a + e.duration, 0);
    bars(
      uncategorized,
      rest.slice(0, 20).map(titleBar),
      total,
      "Every title of the last 7 days has a category.",
    );
    uncategorized.querySelectorAll("li").forEach((li, k) => {
      const e = rest[k];
      li.append(
        h(
          "button",
          {
            class: "small",
            title: "Start a rule from this application",
            onclick: () => {
              edit(-1);
              regex.value = escapeRegex(e.data.app);
              name.focus();
              schedulePreview();
            },
          },
          "Use",
        ),
      );
    });
  }

  drawTree();
  edit(-1);
  await refreshUncategorized();
}
