// The header's timer: while one runs (started here, from the tray or with ov-cli start), its
// label and the time since it started, with Stop. The server keeps the timer, so it is read
// again every few seconds; the elapsed text is the server's, in the user's format.
import * as api from "./api.js";
import { clear, h } from "./dom.js";

const REFRESH_MS = 10000;

function draw(el, state, stop) {
  clear(el);
  el.hidden = !state.running;
  if (!state.running) return;
  const category = Array.isArray(state.category) ? ` (${state.category.join(" › ")})` : "";
  el.append(
    h(
      "span",
      { class: "timer-state", id: "timer-state" },
      `⏱ ${state.label}${category} · ${state.elapsed_text}`,
    ),
    h("button", { class: "small", id: "timer-stop", onclick: stop }, "Stop"),
  );
}

// `changed` runs after the timer was stopped here: the entry it became is in the figures.
export function start(el, { showError, changed }) {
  let shown = null;
  const show = (state) => {
    const text = JSON.stringify(state);
    if (text === shown) return;
    shown = text;
    draw(el, state, stop);
  };
  async function refresh() {
    try {
      show(await api.timerState());
    } catch {
      // The server away for now: the header stays as it was.
    }
  }
  async function stop() {
    try {
      await api.stopTimer();
      await refresh();
      await changed();
    } catch (e) {
      showError(e.message || String(e));
    }
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
  return refresh;
}
