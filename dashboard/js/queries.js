// The query-language programs of the views. Every figure on the page comes from these: the
// server sums, the page only draws.

const lit = (value) => JSON.stringify(value);

// The stored categories as rules of categorize(): [[name path, {regex, ignore_case}], ...].
export function categoryRules(categories) {
  return (categories || [])
    .filter((c) => c.rule && c.rule.type === "regex" && c.rule.regex)
    .map((c) => [c.name, { regex: c.rule.regex, ignore_case: !!c.rule.ignore_case }]);
}

// Window events cut to the time the AFK watcher saw the user ("not-afk").
function activeLines(source) {
  const lines = [];
  if (source.afk) {
    lines.push(`afk = query_bucket(${lit(source.afk)})`);
    lines.push(`not_afk = filter_keyvals(afk, "status", ["not-afk"])`);
  }
  if (source.window) {
    lines.push(`window = query_bucket(${lit(source.window)})`);
    lines.push(source.afk ? "active = filter_period_intersect(window, not_afk)" : "active = window");
  }
  return lines;
}

// How many window events the timeline draws at most: the longest ones, the rest being
// narrower than a pixel on a day.
export const MAX_BANDS = 2000;

export function activityProgram(source, categories, top = 10) {
  const lines = activeLines(source);
  const result = [];
  if (source.afk) {
    // Tracked time is all window time, as ov-cli reports it; without a window bucket, the
    // AFK watcher's whole span.
    if (!source.window) result.push(`"tracked": sum_durations(afk)`);
    result.push(`"afk": limit_events(sort_by_duration(heartbeat_reduce(afk, 1)), ${MAX_BANDS})`);
  }
  if (source.window) {
    // One pass over the events groups them by title; applications and categories are then
    // worked out over those few groups (rules see the application and the title), not over
    // every event again.
    lines.push(`by_title = merge_events_by_keys(active, ["app", "title"])`);
    lines.push(`cats = categorize(by_title, ${lit(categoryRules(categories))})`);
    result.push(`"active": sum_durations(active)`);
    result.push(`"tracked": sum_durations(window)`);
    result.push(`"apps": limit_events(sort_by_duration(merge_events_by_keys(by_title, ["app"])), ${top})`);
    result.push(`"titles": limit_events(sort_by_duration(by_title), ${top})`);
    result.push(`"categories": sort_by_duration(merge_events_by_keys(cats, ["$category"]))`);
    result.push(`"bands": limit_events(sort_by_duration(active), ${MAX_BANDS})`);
  }
  if (source.web && source.web.length) {
    lines.push(`web = query_bucket(${lit(source.web[0])})`);
    for (const id of source.web.slice(1)) lines.push(`web = concat(web, query_bucket(${lit(id)}))`);
    if (source.afk) lines.push("web = filter_period_intersect(web, not_afk)");
    result.push(`"domains": limit_events(sort_by_duration(merge_events_by_keys(split_url_events(merge_events_by_keys(web, ["url"])), ["$domain"])), ${top})`);
  }
  lines.push(`return {${result.join(", ")}}`);
  return lines;
}

// The titles of the active time, longest first, each with the category the rules give it.
export function titlesProgram(source, rules, limit = 1000) {
  const lines = activeLines(source);
  lines.push(`titles = limit_events(sort_by_duration(merge_events_by_keys(active, ["app", "title"])), ${limit})`);
  lines.push(`return categorize(titles, ${lit(rules)})`);
  return lines;
}

// Each bucket's events for the timeline, longest first, at most `limit` per bucket.
export function timelineProgram(ids, limit = MAX_BANDS) {
  const members = ids.map(
    (id) => `${lit(id)}: limit_events(sort_by_duration(query_bucket(${lit(id)})), ${limit})`);
  return [`return {${members.join(", ")}}`];
}

// The first event of a bucket (events come in time order).
export function firstEventProgram(id) {
  return [`return limit_events(query_bucket(${lit(id)}), 1)`];
}
