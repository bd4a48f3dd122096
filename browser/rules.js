// The user's exclusion rules (the server's "exclude_rules" setting), applied to a tab before
// anything is queued or sent. The window watcher's rules, read the same way: each rule has an
// "app" and/or a "title" pattern (both given: both must match, anywhere in the text),
// "case_sensitive" (false unless set) and "hide": "title" (the default) or "app_and_title".
// For a tab, the app's place is taken by the address: "app" is matched against the URL, so a
// rule can hide a whole domain, and "app_and_title" hides the address and the title.
//
// The server checks the patterns with PCRE2; the few forms JavaScript reads otherwise are
// refused here. A rule that cannot be used here hides every tab, and the options page names it:
// never "exclude nothing" in silence.

export const EXCLUDED = "excluded";
const KEYS = ["app", "title", "case_sensitive", "hide"];
const HIDES = ["title", "app_and_title"];

function pattern(rule, key, flags) {
  if (!(key in rule)) return null;
  if (typeof rule[key] !== "string" || rule[key] === "") {
    throw new Error(`"${key}" must be a non-empty pattern`);
  }
  try {
    return new RegExp(rule[key], flags);
  } catch (e) {
    throw new Error(`"${key}" pattern ${JSON.stringify(rule[key])} does not compile: ${e.message}`);
  }
}

function parseRule(rule) {
  if (rule === null || typeof rule !== "object" || Array.isArray(rule)) {
    throw new Error('must be a rule with an "app" or a "title" pattern');
  }
  const unknown = Object.keys(rule).find((k) => !KEYS.includes(k));
  if (unknown) throw new Error(`unknown key "${unknown}"`);
  const caseSensitive = rule.case_sensitive ?? false;
  if (typeof caseSensitive !== "boolean") throw new Error('"case_sensitive" must be true or false');
  const hide = rule.hide ?? "title";
  if (!HIDES.includes(hide)) throw new Error('"hide" must be "title" or "app_and_title"');
  const flags = caseSensitive ? "u" : "iu";
  const out = { app: pattern(rule, "app", flags), title: pattern(rule, "title", flags), hide };
  if (!out.app && !out.title) throw new Error('needs an "app" or a "title" pattern');
  return out;
}

// The rules of a setting's value: {rules, problems}. An unusable rule stays in the list as one
// that matches everything and hides all, so a mistake hides too much rather than too little.
export function parseRules(value) {
  if (value === undefined || value === null) return { rules: [], problems: [] };
  if (!Array.isArray(value)) {
    return {
      rules: [{ app: null, title: null, hide: "app_and_title", all: true }],
      problems: ["exclude_rules: must be a list of rules"],
    };
  }
  const rules = [];
  const problems = [];
  value.forEach((rule, i) => {
    try {
      rules.push(parseRule(rule));
    } catch (e) {
      rules.push({ app: null, title: null, hide: "app_and_title", all: true });
      problems.push(`exclude_rules: rule ${i + 1}: ${e.message}`);
    }
  });
  return { rules, problems };
}

function matches(rule, url, title) {
  if (rule.all) return true;
  return (!rule.app || rule.app.test(url)) && (!rule.title || rule.title.test(title));
}

// The tab's data ({url, title, ...}) as it may be recorded: when several rules match, the one
// that hides most decides.
export function applyRules(rules, data) {
  let hide = null;
  for (const rule of rules) {
    if (!matches(rule, data.url, data.title)) continue;
    hide = rule.hide;
    if (hide === "app_and_title") break;
  }
  if (hide === null) return data;
  return {
    ...data,
    url: hide === "app_and_title" ? EXCLUDED : data.url,
    title: EXCLUDED,
  };
}
