// The extension's background: feeds the watcher the browser's events and its own poll.
import { POLL_MS, Watcher } from "./watcher.js";
import { ext, loadOptions } from "./options-store.js";

const watcher = new Watcher();
const started = watcher.start();

function changed() {
  started.then(() => watcher.changed());
}

ext.tabs.onActivated.addListener(changed);
ext.tabs.onUpdated.addListener((_tabId, change, tab) => {
  if (tab.active && ["url", "title", "audible", "status"].some((k) => k in change)) changed();
});
ext.tabs.onRemoved.addListener(changed);
ext.windows.onFocusChanged.addListener((windowId) => {
  started.then(() => watcher.focusChanged(windowId));
});
ext.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && changes.options) {
    started.then(loadOptions).then((options) => watcher.optionsChanged(options));
  }
});

setInterval(() => started.then(() => watcher.poll()), POLL_MS);
// A background that the browser stopped while idle is woken by the alarm, and polls again.
ext.alarms.create("orvalis-wake", { periodInMinutes: 0.5 });
ext.alarms.onAlarm.addListener(changed);
ext.runtime.onStartup.addListener(changed);
changed();
