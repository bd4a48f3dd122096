// Hand-made SVG charts: ranked bars and time bands.
import { h, s, clear } from "./dom.js";
import { share, clock, clockSeconds, dayLabel } from "./format.js";

// Rows of label, bar, duration and share of `total`. Items: {label, sub, seconds, time, color,
// forget}, `time` being the duration as the server writes it; `forget`, when there, is what a
// "Forget…" button at the row's end does.
export function bars(container, items, total, empty = "No data in this period") {
  clear(container);
  if (!items.length) {
    container.append(h("p", { class: "empty" }, empty));
    return;
  }
  const max = Math.max(...items.map((i) => i.seconds), 1);
  const list = h("ol", { class: "bars" });
  for (const item of items) {
    const width = Math.max(0.5, (100 * item.seconds) / max);
    list.append(
      h(
        "li",
        { "data-seconds": item.seconds },
        h(
          "span",
          { class: "bar-label", title: item.sub ? `${item.label} — ${item.sub}` : item.label },
          h("span", { class: "name" }, item.label),
          item.sub ? h("span", { class: "sub" }, item.sub) : null,
        ),
        bar(width, { fill: item.color }),
        h("span", { class: "duration" }, item.time),
        h("span", { class: "share" }, share(item.seconds, total)),
        item.forget
          ? h(
              "button",
              {
                type: "button",
                class: "small forget",
                title: `Delete what was recorded of ${item.label}`,
                onclick: item.forget,
              },
              "Forget…",
            )
          : null,
      ),
    );
  }
  container.append(list);
}

// A bar `percent` full of its track; `fill` gives the filled part its colour or class.
export function bar(percent, fill) {
  return s(
    "svg",
    { class: "bar", viewBox: "0 0 100 10", preserveAspectRatio: "none", "aria-hidden": "true" },
    s("rect", { x: 0, y: 0, width: 100, height: 10, rx: 2, class: "track" }),
    s("rect", { x: 0, y: 0, width: percent.toFixed(2), height: 10, rx: 2, ...fill }),
  );
}

const tooltip = () => document.getElementById("tooltip");

function showTip(evt, lines) {
  const tip = tooltip();
  clear(tip);
  for (const [i, line] of lines.entries()) tip.append(h(i === 0 ? "strong" : "div", {}, line));
  tip.hidden = false;
  const x = Math.min(evt.clientX + 14, window.innerWidth - tip.offsetWidth - 8);
  const y = Math.min(evt.clientY + 14, window.innerHeight - tip.offsetHeight - 8);
  tip.style.left = `${x}px`;
  tip.style.top = `${y}px`;
}

function hideTip() {
  tooltip().hidden = true;
}

// Time bands in rows over [start, end). Rows: {label, events: [{start: Date, seconds, time, color,
// lines: [...], forget}]}. `width` in CSS pixels (the zoom); hovering a band shows its lines,
// and clicking one that has `forget` calls it.
// A day can hold thousands of bands: each is a clone of one prepared rect with only its own
// position and colour set, and one pair of listeners on the chart serves them all.
export function bands(container, { start, end, rows, width }) {
  clear(container);
  const span = (end - start) / 1000;
  const labelW = 0;
  const rowH = 26;
  const axisH = 20;
  const total = Math.max(300, width || container.clientWidth || 900);
  const height = axisH + rows.length * (rowH + 6);
  const svg = s("svg", {
    class: "bands",
    width: total,
    height,
    viewBox: `0 0 ${total} ${height}`,
    role: "img",
  });
  const x = (t) => labelW + ((t - start) / 1000 / span) * (total - labelW);
  const tick = (t, label, kind) => {
    const px = x(t);
    svg.append(s("line", { x1: px, x2: px, y1: axisH - 4, y2: height, class: `tick ${kind}` }));
    if (label) svg.append(s("text", { x: px + 3, y: 12, class: `tick-label ${kind}` }, label));
  };
  const pixelsPerHour = total / (span / 3600);
  // A period of several days is read by its days: a tick where each day starts (at the start
  // of the day the period begins with), named "Mon 14", every day or every few when narrow.
  const days = span > 26 * 3600; // longer than any one day, even one that gains an hour
  if (days) {
    const every = [1, 2, 7].find((n) => n * 24 * pixelsPerHour >= 56) || 7;
    for (let t = new Date(start), i = 0; t < end; t.setDate(t.getDate() + 1), i++) {
      tick(t, i % every === 0 ? dayLabel(t) : null, "day");
    }
  }
  // Hours between, as many as fit; within days they are named only once zoomed in enough
  // that a clock time says more than the day does.
  const step = [1, 2, 3, 6, 12].find((n) => n * pixelsPerHour >= 60);
  if (step) {
    const first = new Date(start);
    first.setMinutes(0, 0, 0);
    for (let t = new Date(first); t < end; t.setHours(t.getHours() + step)) {
      if (t < start || (days && clock(t) === clock(start))) continue;
      tick(t, !days || step <= 6 ? clock(t) : null, "hour");
    }
  }
  const drawn = new Map(); // band element -> its event
  rows.forEach((row, i) => {
    const y = axisH + i * (rowH + 6);
    svg.append(
      s("rect", { x: labelW, y, width: total - labelW, height: rowH, class: "lane", rx: 3 }),
    );
    const proto = s("rect", { y, height: rowH, class: "band" });
    for (const e of row.events) {
      const x0 = Math.max(x(e.start), labelW);
      const x1 = Math.min(x(new Date(e.start.getTime() + e.seconds * 1000)), total);
      if (x1 <= x0) continue;
      const band = proto.cloneNode(false);
      band.setAttribute("x", x0.toFixed(2));
      band.setAttribute("width", Math.max(x1 - x0, 0.6).toFixed(2));
      band.setAttribute("fill", e.color);
      drawn.set(band, e);
      svg.append(band);
    }
  });
  svg.addEventListener("mousemove", (evt) => {
    const e = drawn.get(evt.target);
    if (e) {
      const forget = e.forget ? ["Click to forget…"] : [];
      showTip(evt, [...e.lines, `${clockSeconds(e.start)} · ${e.time}`, ...forget]);
    } else hideTip();
  });
  svg.addEventListener("click", (evt) => {
    const e = drawn.get(evt.target);
    if (e && e.forget) {
      hideTip();
      e.forget();
    }
  });
  svg.addEventListener("mouseleave", hideTip);
  container.append(svg);
  return svg;
}

export function rowLabels(container, labels) {
  clear(container);
  for (const l of labels) container.append(h("div", { class: "lane-label", title: l }, l));
}

// A bar per day, stacked. Days: {key, date: Date, time, segments: [{label, seconds, time,
// color}]}, `time` being the day's total as the server writes it; lines: {seconds, label,
// color, days}, a level (a daily goal) over the days it holds for. Hovering a day lists its
// segments.
export function stackedDays(container, { days, lines = [], width }) {
  clear(container);
  const total = Math.max(320, width || container.clientWidth || 900);
  const axisW = 40;
  const plotH = 220;
  const top = 8;
  const height = top + plotH + 24;
  const sums = days.map((d) => d.segments.reduce((a, g) => a + g.seconds, 0));
  const highest = Math.max(3600, ...sums, ...lines.map((l) => l.seconds));
  // Hour lines at a step that gives a few of them, the top one above the highest bar.
  const step = [1, 2, 3, 4, 6, 12].find((n) => highest / (n * 3600) <= 5) || 24;
  const scale = Math.ceil(highest / (step * 3600)) * step * 3600;
  const y = (seconds) => top + plotH - (seconds / scale) * plotH;
  const slot = (total - axisW) / Math.max(days.length, 1);
  const svg = s("svg", {
    class: "stacked",
    width: total,
    height,
    viewBox: `0 0 ${total} ${height}`,
    role: "img",
  });
  for (let hours = 0; hours * 3600 <= scale; hours += step) {
    const py = y(hours * 3600);
    svg.append(s("line", { x1: axisW, x2: total, y1: py, y2: py, class: "grid-line" }));
    svg.append(s("text", { x: axisW - 6, y: py + 4, class: "axis-label" }, `${hours}h`));
  }
  const shown = new Map(); // day group -> its day
  days.forEach((day, i) => {
    const x = axisW + i * slot;
    const g = s("g", { class: "day", "data-day": day.key, "data-seconds": sums[i] });
    let level = 0;
    for (const seg of day.segments) {
      if (seg.seconds <= 0) continue;
      g.append(
        s("rect", {
          x: (x + slot * 0.15).toFixed(2),
          width: (slot * 0.7).toFixed(2),
          y: y(level + seg.seconds).toFixed(2),
          height: ((seg.seconds / scale) * plotH).toFixed(2),
          fill: seg.color,
          class: "segment",
          "data-label": seg.label,
          "data-seconds": seg.seconds,
        }),
      );
      level += seg.seconds;
    }
    // The whole column answers the pointer, even over an empty day.
    g.prepend(s("rect", { x, y: top, width: slot, height: plotH, class: "column" }));
    shown.set(g, day);
    svg.append(g);
    // A week's first day is named.
    if (i % 7 === 0) {
      svg.append(
        s("text", { x: x + 2, y: top + plotH + 16, class: "tick-label" }, dayLabel(day.date)),
      );
    }
  });
  // A level over each day it holds for (`days`: "mon".."sun", every day when absent).
  const NAMES = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
  for (const line of lines) {
    const py = y(line.seconds).toFixed(2);
    days.forEach((day, i) => {
      if (line.days && !line.days.includes(NAMES[day.date.getDay()])) return;
      svg.append(
        s(
          "line",
          {
            x1: (axisW + i * slot).toFixed(2),
            x2: (axisW + (i + 1) * slot).toFixed(2),
            y1: py,
            y2: py,
            class: "goal-line",
            stroke: line.color,
            "data-day": day.key,
            "data-seconds": line.seconds,
          },
          s("title", {}, line.label),
        ),
      );
    });
  }
  svg.addEventListener("mousemove", (evt) => {
    const g = evt.target.closest("g.day");
    const day = g && shown.get(g);
    if (!day) return hideTip();
    showTip(evt, [
      `${dayLabel(day.date)} · ${day.time}`,
      ...day.segments.filter((seg) => seg.seconds > 0).map((seg) => `${seg.label}: ${seg.time}`),
    ]);
  });
  svg.addEventListener("mouseleave", hideTip);
  container.append(svg);
  return svg;
}
