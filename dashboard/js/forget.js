// "Forget…": deletes what was recorded by mistake. The server picks the events (POST
// /api/0/forget), says how many and how long they are in a dry run, and deletes exactly those
// once the user confirms: the preview's token makes it refuse if others match by then.
import * as api from "./api.js";
import { confirmAction } from "./confirm.js";
import { appName, isoLocal, titleName } from "./format.js";

const escape = (text) => String(text ?? "").replace(/[\\^$.*+?()[\]{}|/-]/g, "\\$&");

// A pattern that matches the whole text and nothing else (the server ignores case).
export const exactly = (text) => `^${escape(text)}$`;

// What each kind of row picks: {filter: patterns for the server, what: its name in words}.
export const appTarget = (app) => ({
  filter: { app: exactly(app) },
  what: `the app ${appName(app)}`,
});
export const titleTarget = (data) => ({
  filter: { app: exactly(data.app), title: exactly(data.title) },
  what: `“${titleName(data.title)}” in ${appName(data.app)}`,
});
// A domain's pages, as the server names domains (without "www.").
export const domainTarget = (domain) => ({
  filter: { url: `^[a-z][a-z0-9+.-]*://(www\\.)?${escape(domain)}(?=[:/?#]|$)` },
  what: `the site ${domain}`,
});
export const urlTarget = (url) => ({ filter: { url: exactly(url) }, what: url });

const events = (n) => `${n} ${n === 1 ? "event" : "events"}`;

// Asks the server what the target picks in the period on the computer (`host`: a name, or null
// for this computer), shows it, and deletes it when the user agrees. The deletion's answer (a
// count of 0 when nothing matched); null when the user said no.
async function forget(ctx, { filter, what }, { period, host }) {
  const request = { ...filter, start: isoLocal(period.start), end: isoLocal(period.end) };
  if (host) request.host = host;
  const preview = await api.forget({ ...request, dry_run: true });
  if (preview.count === 0) return preview;
  const computer = !host || host === ctx.sources.self ? "this computer" : host;
  const ok = await confirmAction(
    `Delete ${events(preview.count)} (${preview.duration_text}) of ${what}, ${period.label}, ` +
      `on ${computer}? They are gone for good, also from the copies on your other computers.`,
    "Forget",
  );
  if (!ok) return null;
  return api.forget({ ...request, dry_run: false, token: preview.token });
}

// Runs a forget from a view, then draws the view again and says what happened in its status
// line (`#forget-status`); a refusal goes to the page's alert line.
export async function forgetAndRefresh(ctx, target, where) {
  try {
    const answer = await forget(ctx, target, where);
    if (!answer) return;
    await ctx.refresh();
    const status = document.getElementById("forget-status");
    if (status) {
      status.textContent =
        answer.count === 0
          ? `Nothing of ${target.what} is recorded here to forget.`
          : `Deleted ${events(answer.count)} (${answer.duration_text}) of ${target.what}.`;
    }
  } catch (e) {
    ctx.showError(e.message || String(e));
  }
}
