// The options page: the server's port, whole addresses or domains only, and whether the
// watcher reaches the server (what the background last wrote).
import { ext, loadOptions, saveOptions, validPort } from "./options-store.js";

const $ = (id) => document.getElementById(id);

function showStatus(status) {
  const line = $("status");
  const problems = $("problems");
  if (!status) {
    line.textContent = "The watcher has not reported yet.";
    return;
  }
  line.classList.toggle("problem", !status.reachable);
  if (status.reachable) {
    line.textContent = `Recording into ${status.bucket || "…"} on ov-server at ${status.server}.`;
  } else {
    const waiting = status.waiting
      ? ` ${status.waiting} pending ${status.waiting === 1 ? "entry is" : "entries are"} kept (up to an hour) and sent when it answers.`
      : "";
    line.textContent = `Cannot reach ov-server: ${status.problem}.${waiting}`;
  }
  problems.replaceChildren(
    ...(status.rulesProblems || []).map((p) => {
      const li = document.createElement("li");
      li.textContent = `${p} (until it is fixed, every tab is recorded as excluded)`;
      return li;
    }),
  );
}

async function init() {
  const options = await loadOptions();
  $("port").value = options.port;
  $("paths").checked = options.paths;
  $("options").addEventListener("submit", async (event) => {
    event.preventDefault();
    const port = validPort($("port").value);
    if (port === null) {
      $("saved").textContent = "The port must be a whole number from 1 to 65535.";
      return;
    }
    await saveOptions({ port, paths: $("paths").checked });
    $("saved").textContent = "Saved.";
  });
  const { status } = await ext.storage.local.get("status");
  showStatus(status);
  ext.storage.onChanged.addListener((changes, area) => {
    if (area === "local" && changes.status) showStatus(changes.status.newValue);
  });
}

init();
