// Activity: the user's day (or week, month) at a glance. Every figure comes from one query.
import * as api from "../api.js";
import { h, clear, colorOf } from "../dom.js";
import { bars, bands } from "../charts.js";
import { appTarget, domainTarget, forgetAndRefresh, titleTarget } from "../forget.js";
import { appName, categoryName, isoLocal, titleName } from "../format.js";
import { period, shift, today } from "../periods.js";
import { activityProgram } from "../queries.js";
import { ALL, chosen, sourceOf } from "../sources.js";
import { goalsCard } from "./goals.js";

export const AFK_COLORS = { "not-afk": "hsl(152 45% 45%)", afk: "hsl(220 8% 62%)" };

// The computers the views can show: this one, all of them, and each other one by name.
function computerOptions(sources) {
  const others = sources.names.filter((n) => n !== sources.self);
  return [
    ...(sources.self ? [{ value: sources.self, label: "this computer", title: sources.self }] : []),
    { value: ALL, label: "all computers" },
    ...others.map((n) => ({ value: n, label: n })),
  ];
}

// `keep`: the view's own parameters, kept as the toolbar moves.
export function toolbar(
  params,
  ctx,
  view,
  { ranges = ["day", "week", "month"], hosts = true, keep = {} } = {},
) {
  const range = ranges.includes(params.get("range")) ? params.get("range") : ranges[0];
  const date = params.get("date") || today(ctx.settings);
  const host = chosen(ctx.sources, params.get("host"));
  const go = (changes) =>
    ctx.navigate(view, { range, date, ...(host && hosts ? { host } : {}), ...keep, ...changes });
  const picker = h("input", { type: "date", id: "date", value: date, "aria-label": "Date" });
  picker.addEventListener("change", () => picker.value && go({ date: picker.value }));
  const bar = h(
    "div",
    { class: "toolbar" },
    h(
      "div",
      { class: "group" },
      h(
        "button",
        {
          id: "prev",
          title: `Previous ${range}`,
          onclick: () => go({ date: shift(range, date, -1, ctx.settings) }),
        },
        "‹",
      ),
      picker,
      h(
        "button",
        {
          id: "next",
          title: `Next ${range}`,
          onclick: () => go({ date: shift(range, date, 1, ctx.settings) }),
        },
        "›",
      ),
      h("button", { id: "today", onclick: () => go({ date: today(ctx.settings) }) }, "Today"),
    ),
    ranges.length > 1
      ? h(
          "div",
          { class: "group segmented", role: "group", "aria-label": "Range" },
          ranges.map((r) =>
            h(
              "button",
              { "data-range": r, class: r === range ? "on" : "", onclick: () => go({ range: r }) },
              r[0].toUpperCase() + r.slice(1),
            ),
          ),
        )
      : null,
    // Only where the data of more than one computer is there to choose from.
    hosts && ctx.sources.names.length > 1
      ? h(
          "label",
          { class: "group" },
          "Computer ",
          (() => {
            const sel = h(
              "select",
              { id: "host" },
              computerOptions(ctx.sources).map((o) =>
                h(
                  "option",
                  { value: o.value, title: o.title || null, selected: o.value === host },
                  o.label,
                ),
              ),
            );
            sel.addEventListener("change", () => go({ host: sel.value }));
            return sel;
          })(),
        )
      : null,
  );
  return { bar, range, date, host, go };
}

// The presence lane: away and active spans of one computer, or when any computer saw the user.
function presence(result) {
  return (result.presence || []).map((e, i) => {
    const status = e.data.status || "not-afk";
    return {
      start: new Date(e.timestamp),
      seconds: e.duration,
      time: result.presence_text[i],
      color: AFK_COLORS[status] || AFK_COLORS.afk,
      lines: [status === "afk" ? "Away" : "Active"],
    };
  });
}

function card(title, id, extra) {
  return h("section", { class: "card" }, h("h2", {}, title), extra || null, h("div", { id }));
}

export async function render(root, params, ctx, current) {
  const { bar, range, date, host } = toolbar(params, ctx, "activity");
  const p = period(range, date, ctx.settings);
  const source = sourceOf(ctx.sources, host);
  // The browser watcher alone, or entries made by hand, are data enough to show.
  const hasData = source && (source.window || source.afk || source.web.length || source.manual);
  // The query goes out first; the frame of the view is drawn while the server works.
  const answer = hasData
    ? api.query([`${isoLocal(p.start)}/${isoLocal(p.end)}`], activityProgram(source), {
        name: "dashboard-activity",
        host,
      })
    : null;
  // A day shows how each goal stands on it, a week its weekly goals, as the server counts them.
  const progress =
    hasData && (range === "day" || range === "week") ? api.goalsProgress(date, host) : null;
  clear(root).append(bar, h("h1", { id: "period-label" }, p.label));
  if (!hasData) {
    root.append(
      h(
        "p",
        { class: "empty" },
        "No window or AFK data yet. Start the watchers (ov-qt does) and come back.",
      ),
    );
    return;
  }
  const summary = h(
    "div",
    { class: "summary" },
    h(
      "div",
      { class: "stat" },
      h("span", { class: "label" }, "Active time"),
      h("span", { class: "value", id: "active-time" }, "…"),
      h("span", { class: "note", id: "afk-unknown", hidden: true }),
    ),
    h(
      "div",
      { class: "stat" },
      h("span", { class: "label" }, "Tracked"),
      h("span", { class: "value", id: "tracked-time" }, "…"),
    ),
    h(
      "div",
      { class: "stat" },
      h("span", { class: "label" }, "Top application"),
      h("span", { class: "value small", id: "top-app" }, "…"),
    ),
  );
  const timelineCard = h(
    "section",
    { class: "card wide" },
    h("h2", {}, "Timeline"),
    h(
      "div",
      { class: "lanes" },
      h(
        "div",
        { class: "lane-labels" },
        h("div", { class: "lane-label" }, "Presence"),
        h("div", { class: "lane-label" }, "Window"),
      ),
      h("div", { id: "activity-timeline", class: "lane-area" }),
    ),
  );
  const grid = h(
    "div",
    { class: "grid" },
    card("Top applications", "top-apps"),
    card("Top window titles", "top-titles"),
    card(
      "Top categories",
      "top-categories",
      h("a", { href: "#/categories", class: "card-link" }, "Edit rules"),
    ),
    source.web.length ? card("Top browser domains", "top-domains") : null,
  );
  const goalsPlace = h("div", { id: "goals-place" });
  root.append(
    summary,
    goalsPlace,
    h("p", { class: "status", id: "forget-status", role: "status" }),
    timelineCard,
    grid,
  );

  const [[result], goals] = await Promise.all([answer, progress]);
  if (!current()) return;
  const shown = goals && goals.goals.filter((g) => range === "day" || g.goal.per === "week");
  if (shown && shown.length) goalsPlace.append(goalsCard({ ...goals, goals: shown }));
  const active = result.active ?? 0;
  root.querySelector("#active-time").textContent = result.active_text ?? "—";
  root.querySelector("#active-time").dataset.seconds = active;
  if (result.afk_known === false) {
    const note = root.querySelector("#afk-unknown");
    note.hidden = false;
    note.textContent = "no AFK data: all window time counts as active";
  }
  root.querySelector("#tracked-time").textContent = result.tracked_text ?? "—";
  const apps = result.apps || [];
  root.querySelector("#top-app").textContent = apps.length
    ? `${appName(apps[0].data.app)} · ${result.apps_text[0]}`
    : "—";
  // "Forget…" deletes the events of a row's app, title or domain in the period shown, on the
  // computer shown; on this one when all are shown, as the others' data are read-only here.
  const forgetting = (target) => () =>
    forgetAndRefresh(ctx, target, { period: p, host: host === ALL ? null : host });
  // The rows of a list of the answer, each with its duration as the server wrote it.
  const rows = (key, row) =>
    (result[key] || []).map((e, i) => ({
      seconds: e.duration,
      time: result[`${key}_text`][i],
      ...row(e),
    }));

  bars(
    root.querySelector("#top-apps"),
    rows("apps", (e) => ({
      label: appName(e.data.app),
      color: colorOf(e.data.app),
      forget: forgetting(appTarget(e.data.app)),
    })),
    active,
  );
  bars(
    root.querySelector("#top-titles"),
    rows("titles", (e) => ({
      label: titleName(e.data.title),
      sub: appName(e.data.app),
      color: colorOf(e.data.app),
      forget: forgetting(titleTarget(e.data)),
    })),
    active,
  );
  bars(
    root.querySelector("#top-categories"),
    rows("categories", (e) => ({
      label: categoryName(e.data.$category),
      color: colorOf(categoryName(e.data.$category)),
    })),
    active,
  );
  if (source.web.length) {
    bars(
      root.querySelector("#top-domains"),
      rows("domains", (e) => ({
        label: e.data.$domain || "(no domain)",
        color: colorOf(e.data.$domain),
        forget: e.data.$domain ? forgetting(domainTarget(e.data.$domain)) : null,
      })),
      (result.domains || []).reduce((a, e) => a + e.duration, 0),
    );
  }
  const lanes = root.querySelector("#activity-timeline");
  const draw = () =>
    bands(lanes, {
      start: p.start,
      end: p.end,
      width: lanes.clientWidth,
      rows: [
        { events: presence(result) },
        {
          events: rows("bands", (e) => ({
            start: new Date(e.timestamp),
            color: colorOf(e.data.app),
            lines: [appName(e.data.app), titleName(e.data.title)],
            forget: forgetting(titleTarget(e.data)),
          })),
        },
      ],
    });
  draw();
}
