// A header control showing a state the server keeps (a pause, a timer), so that one changed from
// the tray or ov-cli shows here too: read every few seconds, drawn again only when it changed.
// After an action taken here it is read at once, and `changed` lets the views catch up.
const REFRESH_MS = 10000;

export function polledControl(el, { read, draw, showError, changed }) {
  let shown = null;
  async function refresh() {
    let state;
    try {
      state = await read();
    } catch {
      // The server away for now: the control stays as it was.
      return;
    }
    const text = JSON.stringify(state);
    if (text === shown) return;
    shown = text;
    draw(el, state, act);
  }
  async function act(request) {
    try {
      await request;
      await refresh();
      await changed();
    } catch (e) {
      showError(e.message || String(e));
    }
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
}
