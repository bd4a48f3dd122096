// Trends: the last weeks day by day, each day's active time stacked by category, and this week
// against the week before. Every duration is the server's: one query for the days, one for the
// two weeks, and the differences written by the server too.
import * as api from "../api.js";
import { h, s, clear, distinctColors } from "../dom.js";
import { stackedDays } from "../charts.js";
import { categoryName, isoLocal } from "../format.js";
import { BadDate, isDateKey, parseKey, period, shift } from "../periods.js";
import { categoryTotalsProgram, durationTextsProgram } from "../queries.js";
import { sourceOf } from "../sources.js";
import { toolbar } from "./activity.js";
import { goalLines } from "./goals.js";

export const WEEK_CHOICES = [4, 8, 12];
// The categories drawn apart; the rest of a day is "Other".
const TOP = 6;
const OTHER_COLOR = "hsl(220 6% 62%)";

const span = (p) => `${isoLocal(p.start)}/${isoLocal(p.end)}`;
const key = (path) => JSON.stringify(path);

// The days of the `weeks` weeks that end with the week holding `date`, each as a period.
export function trendDays(date, weeks, settings) {
  const first = shift("week", date, -(weeks - 1), settings);
  return Array.from({ length: weeks * 7 }, (_, i) =>
    period("day", shift("day", first, i, settings), settings),
  );
}

// The categories with the most time over all the days, in that order (a choice of what to draw,
// no figure of its own).
function topCategories(results) {
  const seconds = new Map();
  for (const r of results) {
    for (const e of r.categories) {
      const k = key(e.data.$category);
      seconds.set(k, (seconds.get(k) || 0) + e.duration);
    }
  }
  return [...seconds.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, TOP)
    .map(([k]) => JSON.parse(k));
}

// A day's bar: the shown categories in their order, then the rest as one "Other".
function segments(result, shown) {
  const index = new Map(shown.map((path, i) => [key(path), i]));
  const colors = distinctColors(shown.map(categoryName));
  const own = shown.map((path) => ({
    label: categoryName(path),
    seconds: 0,
    time: "",
    color: colors.get(categoryName(path)),
  }));
  const rest = [];
  result.categories.forEach((e, i) => {
    const at = index.get(key(e.data.$category));
    const text = result.categories_text[i];
    if (at === undefined)
      rest.push({ name: categoryName(e.data.$category), seconds: e.duration, text });
    else Object.assign(own[at], { seconds: e.duration, time: text });
  });
  const other = {
    label: "Other",
    seconds: rest.reduce((a, r) => a + r.seconds, 0),
    time: rest.map((r) => `${r.name} ${r.text}`).join(", "),
    color: OTHER_COLOR,
  };
  return [...own, other];
}

function legend(shown) {
  const colors = distinctColors(shown.map(categoryName));
  return h(
    "ul",
    { class: "legend", id: "trends-legend" },
    [...shown.map(categoryName), "Other"].map((name) =>
      h(
        "li",
        {},
        s(
          "svg",
          { class: "chip", width: 12, height: 12, "aria-hidden": "true" },
          s("rect", {
            width: 12,
            height: 12,
            rx: 3,
            fill: name === "Other" ? OTHER_COLOR : colors.get(name),
          }),
        ),
        name,
      ),
    ),
  );
}

// Rows of the comparison: every category of either week, this week's largest first, and all
// active time at the end. Each: {label, now, before} with the server's seconds and texts.
function comparisonRows(thisWeek, lastWeek) {
  const rows = new Map();
  const add = (result, side) =>
    result.categories.forEach((e, i) => {
      const k = key(e.data.$category);
      if (!rows.has(k))
        rows.set(k, { label: categoryName(e.data.$category), now: null, before: null });
      rows.get(k)[side] = { seconds: e.duration, text: result.categories_text[i] };
    });
  add(thisWeek, "now");
  add(lastWeek, "before");
  const total = {
    label: "All active time",
    total: true,
    now: { seconds: thisWeek.active, text: thisWeek.active_text },
    before: { seconds: lastWeek.active, text: lastWeek.active_text },
  };
  return [...rows.values(), total];
}

// Each row's change as "+1h 05m" or "−20m", and the goals' times, the server writing the
// durations.
async function texts(rows, lines, p, host) {
  const change = rows.map((r) => Math.round((r.now?.seconds ?? 0) - (r.before?.seconds ?? 0)));
  const [written] = await api.query(
    [span(p)],
    durationTextsProgram([...change.map(Math.abs), ...lines.map((l) => l.seconds)]),
    { host },
  );
  const changes = change.map((c, i) =>
    c > 0 ? `+${written[i]}` : c < 0 ? `−${written[i]}` : written[i],
  );
  return { changes, amounts: written.slice(change.length) };
}

function comparisonTable(rows, changes) {
  const cell = (side) => side?.text ?? "—";
  return h(
    "table",
    { class: "table", id: "week-comparison" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", {}, "Category"),
        h("th", { class: "num" }, "This week"),
        h("th", { class: "num" }, "Last week"),
        h("th", { class: "num" }, "Difference"),
      ),
    ),
    h(
      "tbody",
      {},
      rows.map((r, i) =>
        h(
          "tr",
          { class: r.total ? "total" : null, "data-category": r.label },
          h("td", {}, r.label),
          h("td", { class: "num this-week" }, cell(r.now)),
          h("td", { class: "num last-week" }, cell(r.before)),
          h(
            "td",
            {
              class: `num change ${changes[i][0] === "+" ? "up" : changes[i][0] === "−" ? "down" : ""}`,
            },
            changes[i],
          ),
        ),
      ),
    ),
  );
}

export async function render(root, params, ctx, current) {
  const weeks = WEEK_CHOICES.includes(Number(params.get("weeks")))
    ? Number(params.get("weeks"))
    : 4;
  const { bar, date, host, go } = toolbar(params, ctx, "trends", {
    ranges: ["week"],
    keep: { weeks },
  });
  if (!isDateKey(date)) throw new BadDate(date);
  const days = trendDays(date, weeks, ctx.settings);
  const thisWeek = period("week", date, ctx.settings);
  const lastWeek = period("week", shift("week", date, -1, ctx.settings), ctx.settings);
  const source = sourceOf(ctx.sources, host);
  const hasData = source && source.window;
  const program = categoryTotalsProgram();
  // Both queries go out at once; a past day's answer is kept by the server under the name.
  const daily = hasData
    ? api.query(days.map(span), program, { name: "dashboard-trends", host })
    : null;
  const compared = hasData ? api.query([span(lastWeek), span(thisWeek)], program, { host }) : null;

  const choice = h(
    "div",
    { class: "group segmented", role: "group", "aria-label": "Weeks" },
    WEEK_CHOICES.map((n) =>
      h(
        "button",
        { "data-weeks": n, class: n === weeks ? "on" : "", onclick: () => go({ weeks: n }) },
        `${n} weeks`,
      ),
    ),
  );
  bar.append(choice);
  const last = days[days.length - 1];
  clear(root).append(
    bar,
    h("h1", { id: "period-label" }, `${weeks} weeks: ${days[0].key} to ${last.key}`),
  );
  if (!hasData) {
    root.append(
      h(
        "p",
        { class: "empty" },
        "No window data yet. Start the watchers (ov-qt does) and come back.",
      ),
    );
    return;
  }
  const chart = h("div", { id: "trends-chart", class: "chart-area" });
  const comparison = h("div", { id: "trends-weeks" }, h("p", { class: "empty" }, "…"));
  root.append(
    h("section", { class: "card wide" }, h("h2", {}, "Active time per day"), chart),
    h("section", { class: "card wide" }, h("h2", {}, "This week against last week"), comparison),
  );

  const [results, [before, now]] = await Promise.all([daily, compared]);
  if (!current()) return;
  const shown = topCategories(results);
  const rows = comparisonRows(now, before);
  const lines = goalLines(ctx.settings.goals, shown);
  const { changes, amounts } = await texts(rows, lines, thisWeek, host);
  if (!current()) return;
  stackedDays(chart, {
    width: chart.clientWidth,
    days: days.map((d, i) => ({
      key: d.key,
      date: parseKey(d.key),
      time: results[i].active_text,
      segments: segments(results[i], shown),
    })),
    lines: lines.map((l, i) => ({ ...l, label: l.label(amounts[i]) })),
  });
  chart.append(legend(shown));
  clear(comparison).append(comparisonTable(rows, changes));
}
