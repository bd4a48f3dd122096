// Durations and times as people write them.
let durationFormat = "hm";
export function setDurationFormat(format) {
  durationFormat = format || "hm";
}

const pad = (n) => String(n).padStart(2, "0");

// 3h 05m, 42m, 12s ("hm"); with seconds kept ("hms"); or decimal hours ("decimal").
export function duration(seconds, format = durationFormat) {
  const total = Math.max(0, Math.round(seconds));
  if (format === "decimal") return `${(total / 3600).toFixed(2)} h`;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (format === "hms") {
    if (h > 0) return `${h}h ${pad(m)}m ${pad(s)}s`;
    if (m > 0) return `${m}m ${pad(s)}s`;
    return `${s}s`;
  }
  if (h > 0) return `${h}h ${pad(m)}m`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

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
