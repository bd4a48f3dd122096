// Days, weeks and months as the user counts them: a day starts at the "start of the day"
// setting (a late night counts to the day before), a week on the chosen first day.
import { dateKey } from "./format.js";

// A date in the page's address that is no day of the calendar ("garbage", "2026-02-30").
export class BadDate extends Error {
  constructor(key) {
    super(`“${key}” is not a date`);
    this.key = key;
  }
}

// A day written as the address and the date field write it: 2026-03-14.
export function isDateKey(key) {
  return /^\d{4}-\d{2}-\d{2}$/.test(key) && dateKey(parseKey(key)) === key;
}

export function parseKey(key) {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d);
}

function minutesOf(startOfDay) {
  const match = /^(\d{1,2}):(\d{2})$/.exec(startOfDay || "");
  return match ? Number(match[1]) * 60 + Number(match[2]) : 0;
}

function at(key, startOfDay) {
  const d = parseKey(key);
  const minutes = minutesOf(startOfDay);
  d.setHours(Math.floor(minutes / 60), minutes % 60, 0, 0);
  return d;
}

function addDays(key, n) {
  const d = parseKey(key);
  d.setDate(d.getDate() + n);
  return dateKey(d);
}

// The day `now` belongs to.
export function today(settings, now = new Date()) {
  const key = dateKey(now);
  return now < at(key, settings.start_of_day) ? addDays(key, -1) : key;
}

function firstDay(range, key, settings) {
  const d = parseKey(key);
  if (range === "week") {
    const first = settings.first_day_of_week === "sunday" ? 0 : 1;
    return addDays(key, -((d.getDay() - first + 7) % 7));
  }
  if (range === "month") return dateKey(new Date(d.getFullYear(), d.getMonth(), 1));
  return key;
}

// The period of `range` ("day", "week", "month") holding the day `key`.
export function period(range, key, settings) {
  if (!isDateKey(key)) throw new BadDate(key);
  const firstKey = firstDay(range, key, settings);
  let lastKey = firstKey;
  if (range === "week") lastKey = addDays(firstKey, 6);
  if (range === "month") {
    const d = parseKey(firstKey);
    lastKey = dateKey(new Date(d.getFullYear(), d.getMonth() + 1, 0));
  }
  const start = at(firstKey, settings.start_of_day);
  const end = at(addDays(lastKey, 1), settings.start_of_day);
  // The label in words only on demand: the first date formatting of a page takes a while.
  return {
    range,
    key: firstKey,
    start,
    end,
    get label() {
      return label(range, firstKey, lastKey);
    },
  };
}

const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

function label(range, firstKey, lastKey) {
  const first = parseKey(firstKey);
  if (range === "week") return `Week of ${firstKey} to ${lastKey}`;
  if (range === "month") return `${MONTHS[first.getMonth()]} ${first.getFullYear()}`;
  return first.toLocaleDateString(undefined, {
    weekday: "long",
    year: "numeric",
    month: "long",
    day: "numeric",
  });
}

// The day `n` ranges after (or before) the one holding `key`.
export function shift(range, key, n, settings) {
  const firstKey = firstDay(range, key, settings);
  if (range === "week") return addDays(firstKey, 7 * n);
  if (range === "month") {
    const d = parseKey(firstKey);
    return dateKey(new Date(d.getFullYear(), d.getMonth() + n, 1));
  }
  return addDays(key, n);
}
