// Which buckets feed the views, per computer: the window bucket, the AFK bucket and any web
// buckets (those whose events carry a "url").
import * as api from "./api.js";

// The choice of every computer at once, in the "host" parameter of the page's address.
export const ALL = "all";

// A computer is known by its hostname. Data synced from another device that has the same
// hostname as one already seen is told apart by the start of its device id; buckets that say no
// device are this server's own (older servers do not say).
function computerKeys(list, info) {
  const own = info.device_id || "";
  const deviceOf = (b) => b.device_id || own;
  const devices = new Map();
  for (const b of list) {
    if (!devices.has(b.hostname)) devices.set(b.hostname, new Set());
    devices.get(b.hostname).add(deviceOf(b));
  }
  return (b) =>
    devices.get(b.hostname).size > 1 && deviceOf(b) !== own
      ? `${b.hostname} (${deviceOf(b).slice(0, 8)})`
      : b.hostname;
}

export async function discover() {
  const [all, info] = await Promise.all([api.buckets(), api.info()]);
  const list = Object.values(all);
  const keyOf = computerKeys(list, info);
  const hosts = new Map();
  const host = (b) => {
    const name = keyOf(b);
    if (!hosts.has(name))
      hosts.set(name, { name, hostname: b.hostname, window: null, afk: null, web: [] });
    return hosts.get(name);
  };
  const others = [];
  for (const b of list.sort((x, y) => (x.id < y.id ? -1 : 1))) {
    if (b.type === "currentwindow") host(b).window ??= b.id;
    else if (b.type === "afkstatus") host(b).afk ??= b.id;
    else if (b.type.startsWith("web.")) host(b).web.push(b.id);
    else others.push(b);
  }
  // Other buckets are web buckets when their events carry a "url": that costs a request each,
  // so only for buckets the type does not already tell about.
  const latest = await Promise.all(others.map((b) => api.latestEvents(b.id, 1).catch(() => [])));
  others.forEach((b, i) => {
    const e = latest[i][0];
    if (e && e.data && typeof e.data.url === "string") host(b).web.push(b.id);
  });
  for (const h of hosts.values()) h.web.sort();
  // The computers with window or AFK data: the only ones the views can show.
  const names = [...hosts.values()].filter((h) => h.window || h.afk).map((h) => h.name);
  // This computer: the server's own hostname, its own device (keyOf names other devices apart).
  const self = names.includes(info.hostname) ? info.hostname : null;
  const preferred = self || (names.length > 1 ? ALL : names[0] || null);
  return { buckets: all, hosts, names, self, preferred, info };
}

// The computer the "host" parameter names when it names one that has data (or "all" when
// there are several), the preferred one otherwise.
export function chosen(sources, param) {
  if (param === ALL) return sources.names.length > 1 ? ALL : sources.preferred;
  return sources.names.includes(param) ? param : sources.preferred;
}

// The buckets of a computer, or for "all" those of every computer, each kept apart in `parts`
// (time away from one computer says nothing about another).
export function sourceOf(sources, name) {
  if (name !== ALL) return name ? sources.hosts.get(name) || null : null;
  const parts = sources.names.map((n) => sources.hosts.get(n));
  return {
    name: ALL,
    parts,
    window: parts.some((p) => p.window),
    afk: parts.some((p) => p.afk),
    web: parts.flatMap((p) => p.web),
  };
}
