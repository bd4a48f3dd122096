// The computers the views can show, as the server names them (GET /api/0/computers), and every
// bucket for the views that list them.
import * as api from "./api.js";

// The choice of every computer at once, in the "host" parameter of the page's address.
export const ALL = "all";

export async function discover() {
  const [buckets, known, info] = await Promise.all([api.buckets(), api.computers(), api.info()]);
  const hosts = new Map();
  for (const c of known.computers) hosts.set(c.name, { ...c, web: c.web || [] });
  // The computers with data the views can show.
  const names = [...hosts.values()]
    .filter((c) => c.window || c.afk || c.web.length || c.manual)
    .map((c) => c.name);
  // This computer: the server's own, when it is the one the server takes by default.
  const first = hosts.get(known.default);
  const self = first && first.hostname === info.hostname ? first.name : null;
  const preferred = names.includes(known.default)
    ? known.default
    : known.default === ALL && names.length > 1
      ? ALL
      : (names[0] ?? null);
  return { buckets, hosts, names, self, preferred, info };
}

// The computer the "host" parameter names when it names one that has data (or "all" when
// there are several), the server's choice otherwise.
export function chosen(sources, param) {
  if (param === ALL) return sources.names.length > 1 ? ALL : sources.preferred;
  return sources.names.includes(param) ? param : sources.preferred;
}

// What a computer, or for "all" every computer, has: window, AFK, web data and manual entries.
export function sourceOf(sources, name) {
  if (name !== ALL) return name ? sources.hosts.get(name) || null : null;
  const parts = sources.names.map((n) => sources.hosts.get(n));
  return {
    name: ALL,
    window: parts.some((p) => p.window),
    afk: parts.some((p) => p.afk),
    web: parts.flatMap((p) => p.web),
    manual: parts.some((p) => p.manual),
  };
}
