// The header's timer: while one runs (started here, from the tray or with ov-cli start), its
// label and the time since it started, with Stop. The server keeps the timer, so it is read
// again every few seconds; the elapsed text is the server's, in the user's format.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { polledControl } from "./polled.js";

function draw(el, state, act) {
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
    h("button", { class: "small", id: "timer-stop", onclick: () => act(api.stopTimer()) }, "Stop"),
  );
}

// `changed` runs after the timer was stopped here: the entry it became is in the figures.
export function start(el, { showError, changed }) {
  polledControl(el, { read: api.timerState, draw, showError, changed });
}
