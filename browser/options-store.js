// The user's choices (the options page writes them) and the watcher's state the options page
// shows, both in the extension's local storage.

export const ext = globalThis.browser ?? globalThis.chrome;

// Until the user saves a port: the one of defaults.json, shipped beside this file (5600,
// ov-server's own; a copy made for tests names its own server's).
async function defaults() {
  const response = await fetch(ext.runtime.getURL("defaults.json"));
  const shipped = await response.json();
  return { port: validPort(shipped.port) ?? 5600, paths: true };
}

export async function loadOptions() {
  const { options } = await ext.storage.local.get("options");
  return { ...(await defaults()), ...(options || {}) };
}

export function validPort(value) {
  const port = Number(value);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}

export async function saveOptions(options) {
  await ext.storage.local.set({ options });
}
