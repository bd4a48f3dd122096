// Timeline: every bucket as a row over the chosen day, zoomable down to minutes.
import * as api from "../api.js";
import { h, clear, colorOf } from "../dom.js";
import { bands, rowLabels } from "../charts.js";
import { forgetAndRefresh, titleTarget, urlTarget } from "../forget.js";
import { isoLocal } from "../format.js";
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
  bands(area, {
    start: p.start,
    end: p.end,
    rows,
    width: Math.max(area.clientWidth - 2, 300) * zoom,
  });
  if (zoom > 1) {
    // Open zoomed views at the morning rather than at midnight.
    area.scrollLeft = (area.scrollWidth * 7) / 24 - 40;
  }
}
