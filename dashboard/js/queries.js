// The query-language programs of the views. Every figure on the page comes from these, and
// they are made of the server's own definitions (window, active, afk, not_afk, web,
// categories): the server sums and writes the durations, the page only draws. ov-cli uses the
// same definitions, so both show the same figures.

const lit = (value) => JSON.stringify(value);
// What a row of the titles is: a window's app and title, or a manual entry's label and category.
const TITLE_KEYS = lit(["app", "title", "label", "category"]);

// How many window events the timeline draws at most: the longest ones, the rest being
// narrower than a pixel on a day.
export const MAX_BANDS = 2000;

// A list or a number under `key`, and beside it under `key_text` its durations as the user
// reads them (the server rounds and writes them in the user's format).
function withText(lines, result, key, expression) {
  lines.push(`${key}_ = ${expression}`);
  result.push(
    `${lit(key)}: ${key}_`,
    `${lit(`${key}_text`)}: duration_text(${key}_, duration_format)`,
  );
}

// The Activity view of a computer (an entry of GET /api/0/computers, or the "all" choice): which
// kinds of data it has decides which figures are asked for.
export function activityProgram(computer, top = 10) {
  const lines = [];
  const result = [`"afk_known": afk_known`];
  if (computer.afk) {
    // Tracked time is all window time; without window data, the AFK watcher's whole span.
    if (!computer.window) withText(lines, result, "tracked", "sum_durations(afk)");
    // Several computers' AFK events overlap: the presence lane shows when any saw the user.
    const lane =
      computer.name === "all" ? "period_union(not_afk, not_afk)" : "heartbeat_reduce(afk, 1)";
    withText(lines, result, "presence", `limit_events(sort_by_duration(${lane}), ${MAX_BANDS})`);
  }
  if (computer.window || computer.manual) {
    // One pass over the events groups them by title; applications and categories are then
    // worked out over those few groups (rules see the application and the title), not over
    // every event again. A manual entry has no app or title: its label and its own category
    // keep it apart.
    lines.push(`by_title = merge_events_by_keys(active, ${TITLE_KEYS})`);
    withText(lines, result, "active", "sum_durations(active)");
    withText(lines, result, "tracked", "sum_durations(window)");
    withText(
      lines,
      result,
      "apps",
      `limit_events(sort_by_duration(merge_events_by_keys(by_title, ["app"])), ${top})`,
    );
    withText(lines, result, "titles", `limit_events(sort_by_duration(by_title), ${top})`);
    withText(
      lines,
      result,
      "categories",
      `sort_by_duration(merge_events_by_keys(categorize(by_title, categories), ["$category"]))`,
    );
    withText(lines, result, "bands", `limit_events(sort_by_duration(active), ${MAX_BANDS})`);
  }
  if (computer.web && computer.web.length) {
    withText(
      lines,
      result,
      "domains",
      `limit_events(sort_by_duration(merge_events_by_keys(split_url_events(merge_events_by_keys(web, ["url"])), ["$domain"])), ${top})`,
    );
  }
  lines.push(`return {${result.join(", ")}}`);
  return lines;
}

// The titles of the active time, longest first, each with the category the rules give it: the
// stored rules (`rules` null), or the rules given (a rule being tried), and the durations as
// texts.
export function titlesProgram(rules, limit = 1000) {
  const lines = [];
  const result = [];
  withText(
    lines,
    result,
    "titles",
    `categorize(limit_events(sort_by_duration(merge_events_by_keys(active, ${TITLE_KEYS})), ${limit}), ${rules ? lit(rules) : "categories"})`,
  );
  lines.push(`return {${result.join(", ")}}`);
  return lines;
}

// Each bucket's events for the timeline, longest first, at most `limit` per bucket, each list
// with its durations as texts.
export function timelineProgram(ids, limit = MAX_BANDS) {
  const entries = ids.map(
    (id, i) => `${lit(id)}: {"events": e${i}, "texts": duration_text(e${i}, duration_format)}`,
  );
  return [
    ...ids.map(
      (id, i) => `e${i} = limit_events(sort_by_duration(query_bucket(${lit(id)})), ${limit})`,
    ),
    `return {${entries.join(", ")}}`,
  ];
}

// Sample durations, each in a format the user can choose: [[format, seconds], ...].
export function formatsProgram(samples) {
  return [`return [${samples.map(([f, t]) => `duration_text(${t}, ${lit(f)})`).join(", ")}]`];
}

// The first event of a bucket (events come in time order).
export function firstEventProgram(id) {
  return [`return limit_events(query_bucket(${lit(id)}), 1)`];
}

// The active time of a period by category, longest first, and in all, each with its text: what
// the Trends view asks for each day and for each of the two weeks it compares.
export function categoryTotalsProgram() {
  const lines = [];
  const result = [];
  withText(
    lines,
    result,
    "categories",
    `sort_by_duration(merge_events_by_keys(categorize(active, categories), ["$category"]))`,
  );
  withText(lines, result, "active", "sum_durations(active)");
  lines.push(`return {${result.join(", ")}}`);
  return lines;
}

// Numbers of seconds written in the user's format, as every duration on the page is.
export function durationTextsProgram(seconds) {
  return [`return duration_text(${lit(seconds)}, duration_format)`];
}
