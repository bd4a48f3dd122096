// The query-language programs of the views. Every figure on the page comes from these: the
// server sums, the page only draws.

const lit = (value) => JSON.stringify(value);

// The stored categories as rules of categorize(): [[name path, {regex, ignore_case}], ...].
export function categoryRules(categories) {
  return (categories || [])
    .filter((c) => c.rule && c.rule.type === "regex" && c.rule.regex)
    .map((c) => [c.name, { regex: c.rule.regex, ignore_case: !!c.rule.ignore_case }]);
}

// A list of events made of several (one name alone as it is): "sorted" puts them together in
// time order, "concat" one after the other (enough for a sum), "period_union" as the time they
// cover.
function joined(names, join = "sorted") {
  if (names.length === 1) return names[0];
  const fn = join === "sorted" ? "concat" : join;
  const all = names.slice(1).reduce((a, n) => `${fn}(${a}, ${n})`, names[0]);
  return join === "sorted" ? `sort_by_timestamp(${all})` : all;
}

// The computers of a source that have window or AFK data, each with the suffix of its
// variables ("" for a computer alone).
function members(source) {
  const parts = (source.parts || [source]).filter((p) => p.window || p.afk);
  return parts.map((p, i) => ({ ...p, n: parts.length === 1 ? "" : `_${i}` }));
}

// The variable `name` (window, afk, not_afk, active) of every computer that has it, joined; for
// a computer alone, the variable itself.
function combined(source, name, join = "sorted") {
  const all = members(source);
  const has = all.filter((m) => (name === "window" || name === "active" ? m.window : m.afk));
  return has.length
    ? joined(
        has.map((m) => `${name}${m.n}`),
        join,
      )
    : null;
}

// Window events cut to the time the AFK watcher saw the user ("not-afk"), as "active". For
// several computers, each one's window events are cut to its own AFK watcher's time, then put
// together: totals are the sum of each computer's.
function activeLines(source) {
  const all = members(source);
  const lines = [];
  for (const { window, afk, n } of all) {
    if (afk) {
      lines.push(`afk${n} = query_bucket(${lit(afk)})`);
      lines.push(`not_afk${n} = filter_keyvals(afk${n}, "status", ["not-afk"])`);
    }
    if (window) {
      lines.push(`window${n} = query_bucket(${lit(window)})`);
      lines.push(
        afk
          ? `active${n} = filter_period_intersect(window${n}, not_afk${n})`
          : `active${n} = window${n}`,
      );
    }
  }
  if (all.length > 1 && source.window) lines.push(`active = ${combined(source, "active")}`);
  return lines;
}

// The browser buckets of each computer as "web", each cut to its own computer's "not-afk" time.
function webLines(source) {
  const lines = [];
  const names = [];
  for (const { web, afk, n } of members(source)) {
    if (!web || !web.length) continue;
    lines.push(`web${n} = query_buckets(${lit(web)})`);
    if (afk) lines.push(`web${n} = filter_period_intersect(web${n}, not_afk${n})`);
    names.push(`web${n}`);
  }
  if (names.length && names[0] !== "web") lines.push(`web = ${joined(names)}`);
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
    if (!source.window)
      result.push(`"tracked": sum_durations(${combined(source, "afk", "concat")})`);
    // Several computers' AFK events overlap: the presence lane shows when any saw the user.
    result.push(
      source.parts
        ? `"present": limit_events(sort_by_duration(${combined(source, "not_afk", "period_union")}), ${MAX_BANDS})`
        : `"afk": limit_events(sort_by_duration(heartbeat_reduce(afk, 1)), ${MAX_BANDS})`,
    );
  }
  if (source.window) {
    // One pass over the events groups them by title; applications and categories are then
    // worked out over those few groups (rules see the application and the title), not over
    // every event again.
    lines.push(`by_title = merge_events_by_keys(active, ["app", "title"])`);
    lines.push(`cats = categorize(by_title, ${lit(categoryRules(categories))})`);
    result.push(`"active": sum_durations(active)`);
    result.push(`"tracked": sum_durations(${combined(source, "window", "concat")})`);
    result.push(
      `"apps": limit_events(sort_by_duration(merge_events_by_keys(by_title, ["app"])), ${top})`,
    );
    result.push(`"titles": limit_events(sort_by_duration(by_title), ${top})`);
    result.push(`"categories": sort_by_duration(merge_events_by_keys(cats, ["$category"]))`);
    result.push(`"bands": limit_events(sort_by_duration(active), ${MAX_BANDS})`);
  }
  if (source.web && source.web.length) {
    lines.push(...webLines(source));
    result.push(
      `"domains": limit_events(sort_by_duration(merge_events_by_keys(split_url_events(merge_events_by_keys(web, ["url"])), ["$domain"])), ${top})`,
    );
  }
  lines.push(`return {${result.join(", ")}}`);
  return lines;
}

// The titles of the active time, longest first, each with the category the rules give it.
export function titlesProgram(source, rules, limit = 1000) {
  const lines = activeLines(source);
  lines.push(
    `titles = limit_events(sort_by_duration(merge_events_by_keys(active, ["app", "title"])), ${limit})`,
  );
  lines.push(`return categorize(titles, ${lit(rules)})`);
  return lines;
}

// Each bucket's events for the timeline, longest first, at most `limit` per bucket.
export function timelineProgram(ids, limit = MAX_BANDS) {
  const entries = ids.map(
    (id) => `${lit(id)}: limit_events(sort_by_duration(query_bucket(${lit(id)})), ${limit})`,
  );
  return [`return {${entries.join(", ")}}`];
}

// The first event of a bucket (events come in time order).
export function firstEventProgram(id) {
  return [`return limit_events(query_bucket(${lit(id)}), 1)`];
}
