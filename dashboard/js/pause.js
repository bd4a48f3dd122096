// The header's pause control: pausing tracking on this computer for a while or until resumed,
// and while paused the time left with a way to resume. The server holds the pause, so one
// taken from the tray or ov-cli shows here too (read again every few seconds).
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { polledControl } from "./polled.js";

const CHOICES = [
  ["pause-15m", "15 min", { duration: 15 * 60 }],
  ["pause-1h", "1 h", { duration: 3600 }],
  ["pause-until-resumed", "Until resumed", { until_resumed: true }],
];

function draw(el, state, act) {
  clear(el);
  el.dataset.paused = state.paused ? "yes" : "no";
  if (state.paused) {
    const left = state.remaining_text ? ` — ${state.remaining_text} left` : " — until resumed";
    el.append(
      h("span", { class: "pause-state", id: "pause-state" }, `Paused${left}`),
      h(
        "button",
        { class: "small primary", id: "resume", onclick: () => act(api.resume()) },
        "Resume",
      ),
    );
    return;
  }
  el.append(
    h("span", { class: "pause-state", id: "pause-state" }, "Pause tracking:"),
    h(
      "div",
      { class: "group segmented", "aria-label": "Pause tracking" },
      CHOICES.map(([id, label, body]) =>
        h("button", { class: "small", id, onclick: () => act(api.pause(body)) }, label),
      ),
    ),
  );
}

// `changed` runs after the user paused or resumed here (the views may show the pause).
export function start(el, { showError, changed }) {
  polledControl(el, { read: api.pauseState, draw, showError, changed });
}
