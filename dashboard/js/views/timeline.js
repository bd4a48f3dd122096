// Timeline: every bucket as a row over the chosen day, zoomable down to minutes.
import * as api from "../api.js";
import { h, clear, colorOf } from "../dom.js";
import { bands, rowLabels } from "../charts.js";
import { forgetAndRefresh, titleTarget, urlTarget } from "../forget.js";
import { categoryName, clock, isoLocal } from "../format.js";
import { period } from "../periods.js";
import { timelineProgram } from "../queries.js";
import { toolbar, AFK_COLORS } from "./activity.js";

const ZOOMS = [1, 2, 4, 8, 16, 48];
// A pause of tracking (the server's "paused" bucket) apart from away and active time.
const STATUS_COLORS = { ...AFK_COLORS, paused: "hsl(38 90% 55%)" };

// What an event is about, whatever its bucket's kind: its first text values, the first one
// also choosing its colour.
function describe(data) {
  const texts = Object.values(data)
    .filter((v) => typeof v === "string" && v !== "")
    .slice(0, 2);
  return { key: texts[0] || "event", lines: texts.length ? texts : ["event"] };
}

// What a click on a band of the bucket forgets: its window's title in its app, or its page, in
// the period shown on the bucket's computer. None for other kinds of data, and none in another
// computer's buckets, which are read-only copies here.
function forgetter(ctx, id, shown) {
  const bucket = ctx.sources.buckets[id];
  const web = bucket && bucket.type.startsWith("web.");
  if (!bucket || bucket.readonly || (bucket.type !== "currentwindow" && !web)) return () => null;
  const computer = [...ctx.sources.hosts.values()].find(
    (c) => c.window === id || c.web.includes(id),
  );
  const where = { period: shown, host: computer ? computer.name : bucket.hostname };
  return (data) => {
    if (web && !data.url) return null;
    const target = web ? urlTarget(data.url) : titleTarget(data);
    return () => forgetAndRefresh(ctx, target, where);
  };
}

// The "Add entry…" dialog for a stretch: a label (the recent ones offered) and a category of
// the user's, sent to the server as a manual entry; the server's refusal is shown in it.
async function addEntry(root, ctx, from, to) {
  const labels = await api.manualLabels().catch(() => []);
  const categories = (ctx.settings.categories || []).filter((c) => !c.problem);
  const label = h("input", {
    id: "entry-label",
    list: "entry-labels",
    required: true,
    autocomplete: "off",
  });
  const category = h(
    "select",
    { id: "entry-category" },
    h("option", { value: "" }, "No category"),
    categories.map((c) => h("option", { value: JSON.stringify(c.name) }, categoryName(c.name))),
  );
  const error = h("p", { class: "error", id: "entry-error", role: "alert" });
  const dialog = h(
    "dialog",
    { class: "confirm entry-dialog", id: "entry-dialog" },
    h(
      "form",
      { method: "dialog" },
      h("p", {}, `Add an entry from ${clock(from)} to ${clock(to)}`),
      h("label", {}, "What was it?", label),
      h(
        "datalist",
        { id: "entry-labels" },
        labels.map((l) => h("option", { value: l.label })),
      ),
      h("label", {}, "Category", category),
      error,
      h(
        "div",
        { class: "actions" },
        h("button", { value: "cancel", id: "entry-cancel", formnovalidate: true }, "Cancel"),
        h("button", { value: "ok", id: "entry-save", class: "primary" }, "Add"),
      ),
    ),
  );
  // A recent label brings its last category along.
  label.addEventListener("change", () => {
    const known = labels.find((l) => l.label === label.value);
    if (known && known.category) category.value = JSON.stringify(known.category);
  });
  dialog.addEventListener("close", () => dialog.remove());
  dialog.querySelector("form").addEventListener("submit", async (evt) => {
    if (evt.submitter && evt.submitter.value === "cancel") return;
    evt.preventDefault();
    const body = { label: label.value, start: isoLocal(from), end: isoLocal(to) };
    if (category.value) body.category = JSON.parse(category.value);
    try {
      await api.addManual(body);
    } catch (e) {
      error.textContent = e.message || String(e);
      return;
    }
    dialog.close();
    // The first entry makes the manual bucket: the timeline reads the buckets again.
    await ctx.reload();
    ctx.refresh();
  });
  root.append(dialog);
  dialog.showModal();
  label.focus();
}

// Dragging across the lanes chooses a stretch (to the minute) that "Add entry…" names.
function stretchPicker(root, area, svg, p, ctx) {
  const bar = root.querySelector("#entry-bar");
  const box = h("div", { class: "selection", id: "selection", hidden: true });
  area.append(box);
  let from = null;
  let dragged = false;
  const timeAt = (x) => {
    const r = svg.getBoundingClientRect();
    const share = Math.min(Math.max((x - r.left) / r.width, 0), 1);
    const t = new Date(p.start.getTime() + share * (p.end - p.start));
    t.setSeconds(Math.round(t.getSeconds() / 60) * 60, 0);
    return t;
  };
  const draw = (x) => {
    const r = area.getBoundingClientRect();
    const left = Math.min(from, x) - r.left + area.scrollLeft;
    box.style.left = `${left}px`;
    box.style.width = `${Math.abs(x - from)}px`;
    box.hidden = false;
  };
  svg.addEventListener("mousedown", (evt) => {
    if (evt.button !== 0) return;
    evt.preventDefault();
    from = evt.clientX;
    dragged = false;
    clear(bar);
    box.hidden = true;
    svg.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up, { once: true });
  });
  function move(evt) {
    if (Math.abs(evt.clientX - from) >= 4) dragged = true;
    if (dragged) draw(evt.clientX);
  }
  function up(evt) {
    svg.removeEventListener("mousemove", move);
    if (!dragged) return;
    const [a, b] = [timeAt(from), timeAt(evt.clientX)].sort((x, y) => x - y);
    if (b - a < 60000) {
      box.hidden = true;
      return;
    }
    clear(bar).append(
      h("span", { id: "selection-text" }, `${clock(a)}–${clock(b)}`),
      h(
        "button",
        { class: "small primary", id: "add-entry", onclick: () => addEntry(root, ctx, a, b) },
        "Add entry…",
      ),
    );
  }
  // The click that ends a drag forgets nothing.
  svg.addEventListener(
    "click",
    (evt) => {
      if (!dragged) return;
      evt.stopImmediatePropagation();
      dragged = false;
    },
    true,
  );
}

export async function render(root, params, ctx, current) {
  const { bar, range, date } = toolbar(params, ctx, "timeline", {
    ranges: ["day", "week"],
    hosts: false,
  });
  const p = period(range, date, ctx.settings);
  const zoom = ZOOMS.includes(Number(params.get("zoom"))) ? Number(params.get("zoom")) : 1;
  const setZoom = (z) => ctx.navigate("timeline", { range, date, zoom: z });
  const ids = Object.keys(ctx.sources.buckets).sort();
  const area = h("div", { class: "lane-area scroll", id: "timeline-area" });
  clear(root).append(
    bar,
    h(
      "div",
      { class: "toolbar" },
      h("h1", { id: "period-label" }, p.label),
      h(
        "div",
        { class: "group segmented", "aria-label": "Zoom" },
        h(
          "button",
          {
            id: "zoom-out",
            disabled: zoom === ZOOMS[0],
            onclick: () => setZoom(ZOOMS[ZOOMS.indexOf(zoom) - 1]),
          },
          "−",
        ),
        h("span", { class: "zoom", id: "zoom-level" }, `${zoom}×`),
        h(
          "button",
          {
            id: "zoom-in",
            disabled: zoom === ZOOMS[ZOOMS.length - 1],
            onclick: () => setZoom(ZOOMS[ZOOMS.indexOf(zoom) + 1]),
          },
          "+",
        ),
      ),
    ),
    ids.length
      ? h(
          "section",
          { class: "card wide" },
          h(
            "div",
            { class: "lanes" },
            h("div", { class: "lane-labels", id: "timeline-labels" }),
            area,
          ),
        )
      : h("p", { class: "empty" }, "No buckets yet."),
    h("p", { class: "status entry-bar", id: "entry-bar" }),
    h("p", { class: "status", id: "forget-status", role: "status" }),
  );
  if (!ids.length) return;
  const [result] = await api.query(
    [`${isoLocal(p.start)}/${isoLocal(p.end)}`],
    timelineProgram(ids),
    { name: "dashboard-timeline" },
  );
  if (!current()) return;
  rowLabels(root.querySelector("#timeline-labels"), ids);
  const rows = ids.map((id) => {
    const forget = forgetter(ctx, id, p);
    return {
      events: result[id].events.map((e, i) => {
        const d = describe(e.data);
        return {
          start: new Date(e.timestamp),
          seconds: e.duration,
          time: result[id].texts[i],
          color: STATUS_COLORS[e.data.status] || colorOf(d.key),
          lines: [id, ...d.lines],
          forget: forget(e.data),
        };
      }),
    };
  });
  const svg = bands(area, {
    start: p.start,
    end: p.end,
    rows,
    width: Math.max(area.clientWidth - 2, 300) * zoom,
  });
  stretchPicker(root, area, svg, p, ctx);
  if (zoom > 1) {
    // Open zoomed views at the morning rather than at midnight.
    area.scrollLeft = (area.scrollWidth * 7) / 24 - 40;
  }
}
