// Goals and limits: their list in Settings (the server's `goals` setting, checked by the server
// as a whole), their standing on a day in Activity (the server's progress route), and the daily
// ones as levels in Trends.
import * as api from "../api.js";
import { bar } from "../charts.js";
import { h, clear, colorOf, saveReporting } from "../dom.js";
import { categoryName, isoLocal } from "../format.js";
import { durationTextsProgram } from "../queries.js";

const DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"];
const KINDS = [
  ["at_least", "At least"],
  ["at_most", "At most"],
];
const STATES = { met: "met", not_yet: "not yet", over: "over", within: "within" };

const goalName = (goal) => (goal.category ? categoryName(goal.category) : "All active time");

// "at most 1h 30m a day, on mon, tue": `amount` is the goal's time as the server writes it.
export function describe(goal, amount) {
  const kind = goal.kind === "at_most" ? "at most" : "at least";
  const days = goal.days ? `, on ${goal.days.join(", ")}` : "";
  return `${kind} ${amount} a ${goal.per}${days}`;
}

// Seconds written by the server in the user's format (the query needs a period: the last
// minute, which reads nothing).
async function durationTexts(seconds) {
  if (!seconds.length) return [];
  const now = new Date();
  const [texts] = await api.query(
    [`${isoLocal(new Date(now.getTime() - 60000))}/${isoLocal(now)}`],
    durationTextsProgram(seconds),
  );
  return texts;
}

// Settings: the goals listed, each with Remove, a form to add one, and the notifications switch.
export async function goalsSection(ctx) {
  const status = h("p", { id: "goals-status", class: "status", role: "status" });
  const list = h("ul", { class: "goal-list", id: "goal-list" });
  // The whole list goes to the server, which says what is wrong with it; the page shows the
  // stored list again only once it was taken.
  const save = (goals, done) =>
    saveReporting(
      status,
      async () => {
        await api.saveSetting("goals", goals);
        await ctx.reload();
        await draw();
      },
      done,
    );
  const draw = async () => {
    const goals = ctx.settings.goals || [];
    const amounts = await durationTexts(goals.map((g) => g.seconds));
    clear(list).append(
      ...goals.map((goal, i) =>
        h(
          "li",
          { class: "goal-row" },
          h("span", { class: "name" }, goalName(goal)),
          h("span", { class: "note" }, describe(goal, amounts[i])),
          h(
            "button",
            {
              type: "button",
              class: "small danger goal-remove",
              onclick: () =>
                save(
                  goals.filter((_, j) => j !== i),
                  "Removed.",
                ),
            },
            "Remove",
          ),
        ),
      ),
    );
    if (!goals.length) list.append(h("li", { class: "empty" }, "No goals yet."));
  };
  await draw();

  const categories = (ctx.settings.categories || []).filter((c) => !c.problem);
  const category = h(
    "select",
    { id: "goal-category", "aria-label": "Category" },
    h("option", { value: "" }, "All active time"),
    categories.map((c) => h("option", { value: JSON.stringify(c.name) }, categoryName(c.name))),
  );
  const kind = h(
    "select",
    { id: "goal-kind", "aria-label": "Kind" },
    KINDS.map(([value, label]) => h("option", { value }, label)),
  );
  const hours = h("input", {
    type: "number",
    id: "goal-hours",
    min: 0,
    max: 168,
    value: 1,
    "aria-label": "Hours",
  });
  const minutes = h("input", {
    type: "number",
    id: "goal-minutes",
    min: 0,
    max: 59,
    value: 0,
    "aria-label": "Minutes",
  });
  const per = h(
    "select",
    { id: "goal-per", "aria-label": "Per" },
    h("option", { value: "day" }, "per day"),
    h("option", { value: "week" }, "per week"),
  );
  const days = DAYS.map((d) =>
    h("input", { type: "checkbox", class: "goal-day", value: d, checked: true }),
  );
  const add = async () => {
    const goal = {
      category: category.value ? JSON.parse(category.value) : null,
      kind: kind.value,
      seconds: (Number(hours.value) || 0) * 3600 + (Number(minutes.value) || 0) * 60,
      per: per.value,
    };
    const picked = days.filter((d) => d.checked).map((d) => d.value);
    // Every day is the default, stored as no list at all.
    if (picked.length !== DAYS.length) goal.days = picked;
    await save([...(ctx.settings.goals || []), goal], "Goal added.");
  };
  const notify = h("input", {
    type: "checkbox",
    id: "goal_notifications",
    checked: ctx.settings.goal_notifications !== false,
  });
  const notifyStatus = h("p", { id: "goal-notifications-status", class: "status", role: "status" });
  notify.addEventListener("change", () =>
    saveReporting(notifyStatus, async () => {
      await api.saveSetting("goal_notifications", notify.checked);
      await ctx.reload();
    }),
  );
  return h(
    "section",
    { class: "card form", id: "goals-form" },
    h("h2", {}, "Goals"),
    h(
      "small",
      {},
      "A goal to reach or a limit to keep, for a category or all active time, per day or per " +
        "week. Activity shows how each stands; ov-qt tells once a goal is met or a limit passed.",
    ),
    list,
    h(
      "div",
      { class: "goal-add" },
      category,
      kind,
      hours,
      h("span", {}, "h"),
      minutes,
      h("span", {}, "m"),
      per,
    ),
    h(
      "div",
      { class: "goal-days" },
      days.map((d) =>
        h("label", { class: "inline" }, d, d.value[0].toUpperCase() + d.value.slice(1)),
      ),
    ),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "button", id: "add-goal", class: "primary", onclick: add }, "Add goal"),
    ),
    status,
    h("label", { class: "inline" }, notify, "Goal notifications (in ov-qt)"),
    notifyStatus,
  );
}

// Activity: each goal's standing on the day, as the server's progress route gives it.
export function goalsCard(progress) {
  const rows = progress.goals.filter((g) => g.applies);
  const body = rows.length
    ? h(
        "ol",
        { class: "bars goals", id: "goal-progress" },
        rows.map((g) =>
          h(
            "li",
            { class: `goal state-${g.state}`, "data-index": g.index, "data-state": g.state },
            h("span", { class: "bar-label", title: g.name }, h("span", { class: "name" }, g.name)),
            // A limit passed twice over fills the bar once.
            bar(100 * Math.min(Math.max(g.progress, 0), 1), { class: "fill" }),
            h("span", { class: "goal-state" }, STATES[g.state] || g.state),
            h("span", { class: "goal-text" }, g.text),
            g.problem ? h("span", { class: "goal-problem" }, g.problem) : null,
          ),
        ),
      )
    : h("p", { class: "empty" }, "No goal for this day.");
  return h(
    "section",
    { class: "card wide", id: "goals-card" },
    h("h2", {}, "Goals"),
    h("a", { href: "#/settings", class: "card-link" }, "Edit goals"),
    body,
  );
}

// Trends: the daily goals as levels, one for all active time, and one for a category only
// while that category is drawn apart; each over the days it is checked. `label` is to be given
// the goal's time as the server writes it.
export function goalLines(goals, shown) {
  const names = new Set(shown.map(categoryName));
  return (goals || [])
    .filter((g) => g.per === "day" && (!g.category || names.has(categoryName(g.category))))
    .map((g) => ({
      seconds: g.seconds,
      days: g.days || null,
      label: (amount) => `${goalName(g)}: ${describe(g, amount)}`,
      color: g.category ? colorOf(categoryName(g.category)) : "currentColor",
    }));
}
