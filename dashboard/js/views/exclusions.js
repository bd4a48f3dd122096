// The exclusion rules of the Settings view: windows the window watcher records as "excluded".
// The list is the server's exclude_rules setting; the server checks every pattern, and the
// watcher fetches the rules at its start and then about every minute.
import * as api from "../api.js";
import { h, saveReporting } from "../dom.js";

const HIDE = [
  ["title", "Title only"],
  ["app_and_title", "App and title"],
];

function ruleRow(rule, list) {
  const app = h("input", {
    type: "text",
    class: "rule-app",
    value: rule.app || "",
    placeholder: "e.g. KeePassXC|Bitwarden",
    "aria-label": "App pattern",
  });
  const title = h("input", {
    type: "text",
    class: "rule-title",
    value: rule.title || "",
    placeholder: "e.g. Private Browsing|Incognito",
    "aria-label": "Title pattern",
  });
  const caseSensitive = h("input", {
    type: "checkbox",
    class: "rule-case",
    checked: Boolean(rule.case_sensitive),
  });
  const hide = h(
    "select",
    { class: "rule-hide", "aria-label": "Hide" },
    HIDE.map(([value, label]) =>
      h("option", { value, selected: (rule.hide || "title") === value }, label),
    ),
  );
  const row = h(
    "tr",
    { class: "exclude-rule" },
    h("td", {}, app),
    h("td", {}, title),
    h("td", {}, h("label", { class: "inline" }, caseSensitive, "Case-sensitive")),
    h("td", {}, hide),
    h(
      "td",
      { class: "actions" },
      h(
        "button",
        { type: "button", class: "danger rule-remove", onclick: () => row.remove() },
        "Remove",
      ),
    ),
  );
  // What the server stores: only the patterns given, and the defaults left out.
  row.rule = () => {
    const out = {};
    if (app.value) out.app = app.value;
    if (title.value) out.title = title.value;
    if (caseSensitive.checked) out.case_sensitive = true;
    if (hide.value !== "title") out.hide = hide.value;
    return out;
  };
  list.append(row);
}

export function exclusionSection(ctx) {
  const list = h("tbody", { id: "exclude-rules" });
  for (const rule of ctx.settings.exclude_rules || []) ruleRow(rule, list);
  const status = h("p", { id: "exclude-status", class: "status", role: "status" });
  const form = h(
    "form",
    { class: "card form", id: "exclude-form" },
    h("h2", {}, "Excluded windows"),
    h(
      "small",
      {},
      "A window whose app or title matches a rule (a PCRE2 pattern, found anywhere in the text; " +
        "with both given, both must match) is recorded as “excluded”: its time still counts. " +
        "The window watcher picks up saved rules within a minute.",
    ),
    h(
      "table",
      { class: "table" },
      h(
        "thead",
        {},
        h(
          "tr",
          {},
          h("th", {}, "App"),
          h("th", {}, "Title"),
          h("th", {}, "Case"),
          h("th", {}, "Hide"),
          h("th", {}),
        ),
      ),
      list,
    ),
    h(
      "div",
      { class: "actions" },
      h(
        "button",
        { type: "button", id: "add-exclude-rule", onclick: () => ruleRow({}, list) },
        "Add rule",
      ),
      h("button", { type: "submit", class: "primary", id: "save-exclude-rules" }, "Save rules"),
    ),
    status,
  );
  form.addEventListener("submit", async (evt) => {
    evt.preventDefault();
    await saveReporting(status, async () => {
      await api.saveSetting(
        "exclude_rules",
        Array.from(list.children, (row) => row.rule()),
      );
      await ctx.reload();
    });
  });
  return form;
}
