// The browser watcher: the active tab of the focused window as heartbeats into this browser's
// web bucket, through a queue that keeps them while ov-server cannot be reached.
import { Server } from "./server.js";
import { addBeat, isQueue, trim } from "./queue.js";
import { ext, loadOptions } from "./options-store.js";
import { applyRules, parseRules } from "./rules.js";

// As the window watcher: a poll every second, heartbeats merged across up to two seconds.
export const POLL_MS = 1000;
export const PULSE_SECONDS = 2;

export const BROWSER = ext.runtime.getURL("").startsWith("moz-extension:") ? "firefox" : "chromium";

// While a page loads, its tab shows a provisional title (its address): the page before it keeps
// the time for up to this long, so a visit is recorded under the title its page gives itself.
export const LOADING_HOLD_MS = 2000;

// What the focused window shows: the active tab ({id, loading, data}), or null (no window of
// this browser has the focus, or a private one has). `focus` is the window the browser last
// said has the focus: WINDOW_ID_NONE also when a private window took it, which the extension
// may not see.
async function focusedTab(focus) {
  if (focus === ext.windows.WINDOW_ID_NONE) return null;
  let win;
  try {
    win = await ext.windows.getLastFocused({ populate: true, windowTypes: ["normal"] });
  } catch {
    return null;
  }
  if (!win || !win.focused || win.incognito) return null;
  const tab = (win.tabs || []).find((t) => t.active);
  if (!tab || tab.incognito || !recordable(tab.url)) return null;
  return {
    id: tab.id,
    loading: tab.status === "loading",
    data: { url: tab.url, title: tab.title || "", audible: !!tab.audible, incognito: false },
  };
}

// An empty tab is no site; a data: address can hold a whole document, megabytes of it.
function recordable(url) {
  return !!url && url !== "about:blank" && !url.startsWith("data:");
}

// The address without its path, query and fragment, when the user asked for domains only.
function domainOnly(url) {
  try {
    const u = new URL(url);
    return u.host ? `${u.protocol}//${u.host}/` : `${u.protocol}`;
  } catch {
    return url;
  }
}

function sameData(a, b) {
  return (
    a === b ||
    (a !== null &&
      b !== null &&
      a.url === b.url &&
      a.title === b.title &&
      a.audible === b.audible &&
      a.incognito === b.incognito)
  );
}

export class Watcher {
  constructor() {
    this.options = null;
    this.current = null; // the data of the last heartbeat sent, null while nothing is watched
    this.queue = [];
    this.stored = false; // whether the storage holds a queue
    this.hostname = null;
    this.bucket = null; // created on the server since the last failure
    this.rules = [];
    this.rulesAt = 0;
    this.status = null;
    this.chain = Promise.resolve();
    this.polling = false;
    this.loading = null; // {id, url, since} of the active tab while it loads
    this.focus = null; // the window of the last focus change, none seen yet
  }

  async start() {
    const saved = await ext.storage.local.get(["queue", "hostname", "rules"]);
    this.options = await loadOptions();
    if (isQueue(saved.queue)) {
      this.queue = saved.queue;
      this.stored = this.queue.length > 0;
    }
    if (saved.hostname && saved.hostname.port === this.options.port) {
      this.hostname = saved.hostname.name;
    }
    if (Array.isArray(saved.rules)) this.rules = parseRules(saved.rules).rules;
    this.server = new Server(this.options.port);
  }

  // Runs `work` after everything queued before it, so heartbeats leave in their order.
  serial(work) {
    this.chain = this.chain.then(work).catch((e) => console.error("Orvalis watcher:", e));
    return this.chain;
  }

  // A change seen now (a tab switch, a new address or title): heartbeats at once.
  changed() {
    const now = Date.now();
    return this.serial(() => this.beat(now));
  }

  // The focus went to the window `windowId`, or to none of this browser's (WINDOW_ID_NONE).
  focusChanged(windowId) {
    const now = Date.now();
    return this.serial(() => {
      this.focus = windowId;
      return this.beat(now);
    });
  }

  // The poll: skipped while the last one is still under way (a slow server).
  poll() {
    if (this.polling) return this.chain;
    this.polling = true;
    const now = Date.now();
    return this.serial(async () => {
      try {
        await this.beat(now);
      } finally {
        this.polling = false;
      }
    });
  }

  optionsChanged(options) {
    return this.serial(async () => {
      const portChanged = options.port !== this.options.port;
      this.options = options;
      if (portChanged) {
        this.server = new Server(options.port);
        this.hostname = null;
        this.bucket = null;
        this.rulesAt = 0;
      }
      await this.beat(Date.now());
    });
  }

  // What the tab shows, as it may be stored: the user's exclusion rules and the domain-only
  // choice applied.
  prepare(data) {
    if (!data) return null;
    const shown = { ...data, url: this.options.paths ? data.url : domainOnly(data.url) };
    return applyRules(this.rules, shown);
  }

  // The tab's data as it is to be recorded now, and from when. While a page loads, the page
  // before it keeps the time (for a while); with none before it, nothing is recorded until it
  // has loaded, and its visit then starts when its loading did.
  settle(tab, now) {
    if (!tab) {
      this.loading = null;
      return { data: null, since: now };
    }
    if (!tab.loading) {
      const since = this.loading && !this.current ? this.loading.since : now;
      this.loading = null;
      return { data: this.prepare(tab.data), since };
    }
    if (!this.loading || this.loading.id !== tab.id || this.loading.url !== tab.data.url) {
      this.loading = { id: tab.id, url: tab.data.url, since: now };
    }
    if (now - this.loading.since < LOADING_HOLD_MS) return { data: this.current, since: now };
    return { data: this.prepare(tab.data), since: now };
  }

  async beat(now) {
    const { data, since } = this.settle(await focusedTab(this.focus), now);
    // A switch ends the last page now rather than at its last poll.
    if (this.current && !sameData(this.current, data)) {
      addBeat(this.queue, { time: now, data: this.current }, PULSE_SECONDS * 1000);
    }
    if (data) {
      const start = this.current ? now : since;
      addBeat(this.queue, { time: start, duration: now - start, data }, PULSE_SECONDS * 1000);
    }
    this.current = data;
    trim(this.queue, now);
    await this.flush(now);
  }

  // Sends the queue in order until it is empty or the server fails; what is left is stored.
  async flush(now) {
    let problem = null;
    try {
      if (this.queue.length || now - this.rulesAt > 60 * 1000) await this.connect(now);
      while (this.queue.length) {
        await this.server.heartbeat(this.bucket, this.queue[0], PULSE_SECONDS);
        this.queue.shift();
      }
    } catch (e) {
      problem = e.message;
      this.bucket = null;
    }
    if (this.queue.length || this.stored) {
      await ext.storage.local.set({ queue: this.queue });
      this.stored = this.queue.length > 0;
    }
    await this.report(problem);
  }

  // The host name, the bucket and (about once a minute) the exclusion rules.
  async connect(now) {
    if (!this.hostname) {
      const info = await this.server.info();
      this.hostname = info.hostname;
      await ext.storage.local.set({ hostname: { port: this.options.port, name: this.hostname } });
    }
    if (now - this.rulesAt > 60 * 1000) {
      const settings = await this.server.settings();
      const { rules, problems } = parseRules(settings.exclude_rules);
      this.rules = rules;
      this.rulesProblems = problems;
      this.rulesAt = now;
      await ext.storage.local.set({ rules: settings.exclude_rules || [] });
    }
    if (!this.bucket) {
      const id = `ov-watcher-web-${BROWSER}_${this.hostname}`;
      await this.server.createBucket(id, this.hostname);
      this.bucket = id;
    }
  }

  // What the options page shows: whether the server answers, and what waits.
  async report(problem) {
    const status = {
      server: this.server.address,
      reachable: problem === null,
      problem,
      hostname: this.hostname,
      bucket: this.bucket,
      waiting: this.queue.length,
      rulesProblems: this.rulesProblems || [],
    };
    if (JSON.stringify(status) === JSON.stringify(this.status)) return;
    this.status = status;
    await ext.storage.local.set({ status });
  }
}
