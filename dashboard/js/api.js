// Everything the page asks of the server goes through here: the same HTTP API that ov-cli and
// scripts use.
const BASE = "/api/0";

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// No answer at all: the server is not running, or went away in the middle of an answer. The
// browser only says "Failed to fetch"; this names the server the page came from.
export class Unreachable extends ApiError {
  constructor() {
    super(0, `Cannot reach ov-server at ${location.origin} — is it running?`);
  }
}

// fetch(), and the whole body as text, or Unreachable when no answer comes.
export async function send(url, init) {
  try {
    const res = await fetch(url, init);
    return { res, text: await res.text() };
  } catch (e) {
    if (e instanceof TypeError) throw new Unreachable();
    throw e;
  }
}

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = typeof body === "string" ? body : JSON.stringify(body);
  }
  const { res, text } = await send(BASE + path, init);
  let value = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    value = text;
  }
  if (!res.ok) {
    const message = value && value.message ? value.message : `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, message);
  }
  return value;
}

const enc = encodeURIComponent;

export const info = () => request("GET", "/info");
export const buckets = () => request("GET", "/buckets/");
export const eventCount = (id) => request("GET", `/buckets/${enc(id)}/events/count`);
export const latestEvents = (id, limit = 1) =>
  request("GET", `/buckets/${enc(id)}/events?limit=${limit}`);
export const deleteBucket = (id) => request("DELETE", `/buckets/${enc(id)}?force=1`);
// An import is all or nothing, unless told to skip the buckets that exist already: then the
// answer lists what was imported and what was skipped.
export const importBuckets = (text, { skipExisting = false } = {}) =>
  request("POST", `/import${skipExisting ? "?skip_existing=true" : ""}`, text);
export const exportUrl = (id) => (id ? `${BASE}/buckets/${enc(id)}/export` : `${BASE}/export`);

// Runs a query-language program (a list of lines) over each period; one result per period.
// The server's definitions in it (window, active, web...) are those of `host`: a name from
// computers(), or "all"; without it, the server's own choice. With a name, the server keeps the
// results of past periods, so going back to a day is instant.
export function query(periods, lines, { name, host } = {}) {
  const cache = name ? `?name=${enc(name)}&cache=1` : "";
  const body = { timeperiods: periods, query: lines };
  if (host) body.host = host;
  return request("POST", `/query/${cache}`, body);
}

// The computers behind the data, and the one the server takes when none is named.
export const computers = () => request("GET", "/computers");

// Every setting: the server answers the defaults of those never set.
export const settings = () => request("GET", "/settings");
export const saveSettings = (values) => request("POST", "/settings", values);
export const saveSetting = (key, value) => request("POST", `/settings/${enc(key)}`, value);

// Pausing tracking on this computer: the state, {"duration": seconds} or {"until_resumed": true}.
export const pauseState = () => request("GET", "/pause");
export const pause = (body) => request("POST", "/pause", body);
export const resume = () => request("POST", "/resume");

// Deletes the events the patterns pick ({app, title, url, start, end, host, dry_run, token});
// with dry_run only says what they are.
export const forget = (body) => request("POST", "/forget", body);

// Time the watchers never saw, named by the user ({label, category, start, end}), the labels
// used lately, and the one timer ({label, category} to start it).
export const addManual = (body) => request("POST", "/manual", body);
export const manualLabels = () => request("GET", "/manual/labels");
export const timerState = () => request("GET", "/timer");
export const stopTimer = () => request("POST", "/timer/stop");

// How each goal stands on a day (YYYY-MM-DD; the server's current day without one) on a
// computer ("all" for every one; the server's own without one).
export function goalsProgress(date, host) {
  const params = new URLSearchParams();
  if (date) params.set("date", date);
  if (host) params.set("host", host);
  const search = params.toString();
  return request("GET", `/goals/progress${search ? `?${search}` : ""}`);
}
