// The dashboard shell: loads settings and buckets, routes "#/<view>?<params>" to a view module.
import * as api from "./api.js";
import { alertLine, clear, h } from "./dom.js";
import { BadDate, today } from "./periods.js";
import { discover } from "./sources.js";
import * as pauseControl from "./pause.js";
import * as timerControl from "./timer.js";
import * as activity from "./views/activity.js";
import * as timeline from "./views/timeline.js";
import * as trends from "./views/trends.js";
import * as categories from "./views/categories.js";
import * as buckets from "./views/buckets.js";
import * as settingsView from "./views/settings.js";

const VIEWS = { activity, timeline, trends, categories, buckets, settings: settingsView };

const main = document.getElementById("main");
const banner = document.getElementById("banner");

export function showError(message, action) {
  alertLine(banner, message, action);
}

function parseHash() {
  const hash = location.hash.replace(/^#\/?/, "");
  const [name, query] = hash.split("?");
  return { name: VIEWS[name] ? name : "activity", params: new URLSearchParams(query || "") };
}

function navigate(name, params) {
  const query = new URLSearchParams(params).toString();
  location.hash = `#/${name}${query ? `?${query}` : ""}`;
}

let generation = 0;
const context = {
  settings: null,
  sources: null,
  navigate,
  showError,
  // The current view drawn again, e.g. after its data changed.
  refresh: () => route(),
  // After a change of settings or buckets, the views see the new state.
  async reload() {
    [context.settings, context.sources] = await Promise.all([api.settings(), discover()]);
  },
};

async function route() {
  const { name, params } = parseHash();
  const mine = ++generation;
  for (const a of document.querySelectorAll("#nav a")) {
    a.classList.toggle("active", a.dataset.view === name);
  }
  showError("");
  main.dataset.state = "loading";
  main.dataset.view = name;
  try {
    if (!context.settings) await context.reload();
    await VIEWS[name].render(main, params, context, () => mine === generation);
    if (mine === generation) {
      main.dataset.state = "ready";
      performance.mark(`ready:${name}`); // what the benchmark waits for
    }
  } catch (e) {
    if (mine !== generation) return;
    console.warn(e);
    main.dataset.state = "error";
    if (e instanceof BadDate) {
      // An address typed or pasted by hand: say what a date looks like, and go on from today.
      const day = today(context.settings);
      const fixed = new URLSearchParams(params);
      fixed.set("date", day);
      clear(main);
      showError(
        `${e.message}: dates in the address are written like ${day}.`,
        h(
          "a",
          { class: "button small", id: "alert-action", href: `#/${name}?${fixed}` },
          "Go to today",
        ),
      );
    } else if (e instanceof api.Unreachable) {
      clear(main);
      showError(
        e.message,
        h("button", { class: "small", id: "alert-action", onclick: retry }, "Retry"),
      );
    } else {
      showError(e.message || String(e));
    }
  }
}

// After the server was away: everything read again, as on a fresh start (it may hold other
// data or settings now).
function retry() {
  context.settings = null;
  route();
}

window.addEventListener("hashchange", route);
route();
// A pause makes a bucket of its own the first time: the views read the buckets again.
pauseControl.start(document.getElementById("pause"), {
  showError,
  async changed() {
    await context.reload();
    route();
  },
});
// A stopped timer is an entry in the figures (and the first one makes the manual bucket).
timerControl.start(document.getElementById("timer"), {
  showError,
  async changed() {
    await context.reload();
    route();
  },
});
