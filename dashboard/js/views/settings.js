// Settings: kept by the server, so ov-cli and the page agree on days and weeks.
import * as api from "../api.js";
import { h, clear, saveReporting } from "../dom.js";
import { isoLocal } from "../format.js";
import { exclusionSection } from "./exclusions.js";
import { goalsSection } from "./goals.js";
import { formatsProgram } from "../queries.js";

// A sample duration in each format, as the server writes it.
const FORMATS = [
  ["hm", 11100],
  ["hms", 11112],
  ["decimal", 11100],
];

export async function render(root, params, ctx) {
  const s = ctx.settings;
  const now = new Date();
  const [samples] = await api.query(
    [`${isoLocal(new Date(now.getTime() - 60000))}/${isoLocal(now)}`],
    formatsProgram(FORMATS),
  );

  const start = h("input", { type: "time", id: "start_of_day", value: s.start_of_day, step: 60 });
  const week = h(
    "select",
    { id: "first_day_of_week" },
    ["monday", "sunday"].map((d) =>
      h(
        "option",
        { value: d, selected: s.first_day_of_week === d },
        d[0].toUpperCase() + d.slice(1),
      ),
    ),
  );
  const format = h(
    "select",
    { id: "duration_format" },
    FORMATS.map(([f], i) =>
      h("option", { value: f, selected: s.duration_format === f }, samples[i]),
    ),
  );
  const away = h("input", {
    type: "number",
    id: "away_prompt_minutes",
    min: 0,
    max: 240,
    step: 1,
    value: s.away_prompt_minutes,
  });
  const status = h("p", { id: "settings-status", class: "status", role: "status" });
  const form = h(
    "form",
    { class: "card form", id: "settings-form" },
    h(
      "label",
      {},
      h("span", {}, "Start of the day"),
      start,
      h("small", {}, "Time before this counts to the previous day (e.g. 04:00 for late nights)."),
    ),
    h("label", {}, h("span", {}, "First day of the week"), week),
    h("label", {}, h("span", {}, "Durations"), format),
    h(
      "label",
      {},
      h("span", {}, "Ask about time away after"),
      away,
      h("small", {}, "Minutes away before ov-qt asks what the time was on return; 0 never asks."),
    ),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "submit", class: "primary", id: "save-settings" }, "Save"),
    ),
    status,
  );
  form.addEventListener("submit", async (evt) => {
    evt.preventDefault();
    await saveReporting(status, async () => {
      await api.saveSettings({
        start_of_day: start.value || "00:00",
        first_day_of_week: week.value,
        duration_format: format.value,
        away_prompt_minutes: away.value === "" ? 10 : Number(away.value),
      });
      await ctx.reload();
    });
  });
  const goals = await goalsSection(ctx);
  clear(root).append(h("h1", {}, "Settings"), form, goals, exclusionSection(ctx));
}
