// Buckets: what the server holds, with export, import and delete.
import * as api from "../api.js";
import { h, clear } from "../dom.js";
import { dateTime } from "../format.js";
import { confirmAction } from "../confirm.js";
import { firstEventProgram } from "../queries.js";

const WHOLE_TIME = "1970-01-01T00:00:00+00:00/2200-01-01T00:00:00+00:00";
const COLUMNS = [
  "Bucket",
  "Type",
  "Host",
  "Events",
  "First event",
  "Last event",
  "Last update",
  "",
];

// The table in columns where they fit the page; where not (a narrow window, long bucket
// names), each bucket becomes a card of labelled fields, so that no field and neither of its
// buttons runs off the page.
function fit(table) {
  table.classList.remove("cards");
  if (table.offsetWidth > table.parentElement.clientWidth) table.classList.add("cards");
}
window.addEventListener("resize", () => {
  const table = document.getElementById("buckets-table");
  if (table) fit(table);
});

function downloadName(id) {
  return `orvalis-export-${(id || "all").replace(/[^A-Za-z0-9._-]+/g, "_")}.json`;
}

// What an import that skipped the buckets that exist did, bucket by bucket.
function importReport(name, { imported = [], skipped = [] }) {
  const list = (ids) => (ids.length ? ids.join(", ") : "none");
  return (
    `Imported ${imported.length} bucket${imported.length === 1 ? "" : "s"} of ${name}: ` +
    `${list(imported)}. Skipped ${skipped.length} that exist${skipped.length === 1 ? "s" : ""}: ` +
    `${list(skipped)}.`
  );
}

export async function render(root, params, ctx, current) {
  const status = h("p", { id: "buckets-status", class: "status", role: "status" });
  const file = h("input", {
    type: "file",
    id: "import-file",
    accept: "application/json,.json",
    hidden: true,
  });
  file.addEventListener("change", async () => {
    const chosen = file.files[0];
    if (!chosen) return;
    status.className = "status";
    status.textContent = `Importing ${chosen.name}…`;
    file.value = "";
    try {
      const text = await chosen.text();
      let done = `Imported ${chosen.name}.`;
      try {
        await api.importBuckets(text);
      } catch (e) {
        // A bucket of the file exists (a full export brought back after one was deleted):
        // nothing was imported; the rest can be, if the user says so.
        if (e.status !== 409) throw e;
        const skip = await confirmAction(
          `${e.message}. Nothing was imported. Import the other buckets of ${chosen.name} and ` +
            "leave the ones that exist as they are?",
          "Skip existing",
        );
        if (!skip) {
          status.className = "status error";
          status.textContent = `Nothing was imported: ${e.message}.`;
          return;
        }
        const answer = await api.importBuckets(text, { skipExisting: true });
        done = importReport(chosen.name, answer);
      }
      await ctx.reload();
      await render(root, params, ctx, current);
      root.querySelector("#buckets-status").textContent = done;
    } catch (e) {
      status.className = "status error";
      status.textContent = `Import failed: ${e.message}`;
    }
  });
  const all = Object.values(ctx.sources.buckets).sort((a, b) => (a.id < b.id ? -1 : 1));
  const tbody = h("tbody");
  const table = h(
    "table",
    { class: "table", id: "buckets-table" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        COLUMNS.map((t) => h("th", {}, t)),
      ),
    ),
    tbody,
  );
  clear(root).append(
    h(
      "div",
      { class: "toolbar" },
      h("h1", {}, "Buckets"),
      h(
        "div",
        { class: "group" },
        h(
          "a",
          { class: "button", id: "export-all", href: api.exportUrl(), download: downloadName() },
          "Export all",
        ),
        h("button", { id: "import", onclick: () => file.click() }, "Import…"),
        file,
      ),
    ),
    status,
    all.length
      ? h("div", { class: "table-fit" }, table)
      : h("p", { class: "empty" }, "No buckets yet."),
  );
  const rows = all.map((b) => {
    const cells = {
      count: h("td", { class: "num", "data-label": COLUMNS[3] }, "…"),
      first: h("td", { "data-label": COLUMNS[4] }, "…"),
      last: h("td", { "data-label": COLUMNS[5] }, "…"),
    };
    const del = h("button", { class: "danger small", "data-delete": b.id }, "Delete");
    del.addEventListener("click", async () => {
      const count = cells.count.textContent;
      if (
        !(await confirmAction(
          `Delete the bucket “${b.id}” and its ${count} events? This cannot be undone.`,
        ))
      )
        return;
      try {
        await api.deleteBucket(b.id);
        await ctx.reload();
        await render(root, params, ctx, current);
        root.querySelector("#buckets-status").textContent = `Deleted ${b.id}.`;
      } catch (e) {
        status.className = "status error";
        status.textContent = `Delete failed: ${e.message}`;
      }
    });
    tbody.append(
      h(
        "tr",
        { "data-bucket": b.id },
        h("td", { class: "id" }, b.id),
        h("td", { "data-label": COLUMNS[1] }, b.type),
        h("td", { "data-label": COLUMNS[2] }, b.hostname),
        cells.count,
        cells.first,
        cells.last,
        h("td", { "data-label": COLUMNS[6] }, dateTime(b.last_updated)),
        h(
          "td",
          { class: "actions" },
          h(
            "a",
            {
              class: "button small",
              href: api.exportUrl(b.id),
              download: downloadName(b.id),
              "data-export": b.id,
            },
            "Export",
          ),
          del,
        ),
      ),
    );
    return { b, cells };
  });
  if (all.length) fit(table);
  await Promise.all(
    rows.map(async ({ b, cells }) => {
      const [count, latest, first] = await Promise.all([
        api.eventCount(b.id),
        api.latestEvents(b.id, 1),
        api.query([WHOLE_TIME], firstEventProgram(b.id)),
      ]);
      if (!current()) return;
      cells.count.textContent = String(count);
      cells.last.textContent = latest.length ? dateTime(latest[0].timestamp) : "—";
      cells.first.textContent = first[0].length ? dateTime(first[0][0].timestamp) : "—";
    }),
  );
  // The figures are in: the columns may need more room than the dots did.
  if (all.length && current()) fit(table);
}
