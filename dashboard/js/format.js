// Times and dates as people write them. Durations are the server's: it writes them in the
// user's format (duration_text), so every client rounds them alike.
const pad = (n) => String(n).padStart(2, "0");

export function clock(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function clockSeconds(date) {
  return `${clock(date)}:${pad(date.getSeconds())}`;
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// A day on a time axis: "Mon 14".
export function dayLabel(date) {
  return `${WEEKDAYS[date.getDay()]} ${date.getDate()}`;
}

export function dateKey(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function dateTime(text) {
  if (!text) return "—";
  const d = new Date(text);
  return `${dateKey(d)} ${clock(d)}`;
}

// ISO 8601 with the local UTC offset, as the query API wants its periods.
export function isoLocal(date) {
  const offset = -date.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const a = Math.abs(offset);
  return `${dateKey(date)}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

export function share(part, whole) {
  return whole > 0 ? `${Math.round((100 * part) / whole)}%` : "—";
}

// An application or a window title as a label: a watcher can see a window without either (an
// empty WM_CLASS, an untitled window), and a row without a label reads as a fault.
const orNone = (text, none) =>
  text === undefined || text === null || text === "" ? none : String(text);
export const appName = (app) => orNone(app, "(no name)");
export const titleName = (title) => orNone(title, "(no title)");

export function categoryName(path) {
  return Array.isArray(path) ? path.join(" › ") : String(path);
}
