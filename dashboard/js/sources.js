// Which buckets feed the views: per host, the window bucket, the AFK bucket and any web
// buckets (those whose events carry a "url").
import * as api from "./api.js";

export async function discover() {
  const [all, info] = await Promise.all([api.buckets(), api.info()]);
  const list = Object.values(all);
  const hosts = new Map();
  const host = (name) => {
    if (!hosts.has(name)) hosts.set(name, { name, window: null, afk: null, web: [] });
    return hosts.get(name);
  };
  const others = [];
  for (const b of list.sort((a, b) => (a.id < b.id ? -1 : 1))) {
    if (b.type === "currentwindow") host(b.hostname).window ??= b.id;
    else if (b.type === "afkstatus") host(b.hostname).afk ??= b.id;
    else if (b.type.startsWith("web.")) host(b.hostname).web.push(b.id);
    else others.push(b);
  }
  // Other buckets are web buckets when their events carry a "url": that costs a request each,
  // so only for buckets the type does not already tell about.
  const latest = await Promise.all(
    others.map((b) => api.latestEvents(b.id, 1).catch(() => [])));
  others.forEach((b, i) => {
    const e = latest[i][0];
    if (e && e.data && typeof e.data.url === "string") host(b.hostname).web.push(b.id);
  });
  for (const h of hosts.values()) h.web.sort();
  const names = [...hosts.values()].filter((h) => h.window || h.afk).map((h) => h.name);
  const preferred = names.includes(info.hostname) ? info.hostname : names[0] || null;
  return { buckets: all, hosts, names, preferred, info };
}
