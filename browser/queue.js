// The heartbeats not yet sent, oldest first. A run of equal heartbeats is kept as one entry whose
// duration grows, which the server merges exactly as it would the single beats (a heartbeat
// with a duration extends the event to its own end), so an hour without the server costs a few
// entries per page visited rather than one per second.

// Pending heartbeats older than this are dropped: the storage stays small while the server is
// away for long, and the most recent hour is what the user still remembers.
export const KEEP_MS = 60 * 60 * 1000;
// A hard bound on the entries, whatever their age (a page switching titles every second).
export const MAX_ENTRIES = 5000;

function sameData(a, b) {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => a[k] === b[k]);
}

// Adds a heartbeat ({time: ms since the epoch, data, duration: ms, 0 if not given}) to the
// queue (changed in place), merged into the last entry when the server would merge them under
// `pulseMs`.
export function addBeat(queue, beat, pulseMs) {
  const duration = beat.duration ?? 0;
  const last = queue[queue.length - 1];
  if (last && sameData(last.data, beat.data)) {
    const end = last.time + last.duration;
    if (beat.time >= last.time && beat.time <= end + pulseMs) {
      last.duration = Math.max(last.duration, beat.time + duration - last.time);
      return;
    }
  }
  queue.push({ time: beat.time, duration, data: beat.data });
}

// Drops what is past keeping (ended before `now` - KEEP_MS, or beyond MAX_ENTRIES); returns how
// many entries went.
export function trim(queue, now) {
  let drop = 0;
  while (drop < queue.length && queue[drop].time + queue[drop].duration < now - KEEP_MS) drop += 1;
  drop = Math.max(drop, queue.length - MAX_ENTRIES);
  queue.splice(0, drop);
  return drop;
}

// Whether a stored value is a queue this module wrote.
export function isQueue(value) {
  return (
    Array.isArray(value) &&
    value.every(
      (e) =>
        e &&
        Number.isFinite(e.time) &&
        Number.isFinite(e.duration) &&
        e.data !== null &&
        typeof e.data === "object",
    )
  );
}
