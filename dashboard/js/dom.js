// Small helpers to build the DOM without HTML strings (so no text is ever parsed as markup).
const SVG_NS = "http://www.w3.org/2000/svg";

function fill(el, attrs, children) {
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "text") el.textContent = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function h(tag, attrs, ...children) {
  return fill(document.createElement(tag), attrs, children);
}

export function s(tag, attrs, ...children) {
  return fill(document.createElementNS(SVG_NS, tag), attrs, children);
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

// The page's alert line: what went wrong and, where there is one, the way on (a link or a
// button). An empty message hides it.
export function alertLine(el, message, action = null) {
  clear(el).append(message, action || "");
  el.hidden = !message;
}

// Runs `save` and says in `status` how it went: `done` when it worked (null leaves the line as
// it is), the server's reason when it did not. True when it worked.
export async function saveReporting(status, save, done = "Saved.") {
  try {
    await save();
  } catch (e) {
    status.className = "status error";
    status.textContent = `Not saved: ${e.message}`;
    return false;
  }
  if (done !== null) {
    status.className = "status";
    status.textContent = done;
  }
  return true;
}

// A stable colour per name, so an application keeps its colour across views and days.
export function colorOf(name) {
  return hsl(hueOf(name));
}

const GOLDEN_ANGLE = 137.508;
const hsl = (hue) => `hsl(${Math.round(hue) % 360} 58% 52%)`;

function hueOf(name) {
  let hash = 2166136261;
  for (const ch of String(name)) hash = Math.imul(hash ^ ch.codePointAt(0), 16777619);
  // Golden-angle steps spread near hashes over the wheel.
  return Math.round(((hash >>> 0) * GOLDEN_ANGLE) % 360);
}

// Colours for names drawn side by side, in their order: each its own colour (colorOf), unless
// that lies too near one given before it: then further round the wheel, so neighbours in a
// stacked bar stay apart.
export function distinctColors(names) {
  const used = [];
  const near = (hue) => used.some((u) => Math.min(Math.abs(u - hue), 360 - Math.abs(u - hue)) < 40);
  return new Map(
    names.map((name) => {
      let hue = hueOf(name);
      for (let step = 0; step < 12 && near(hue); step++) hue = (hue + GOLDEN_ANGLE) % 360;
      used.push(hue);
      return [name, hsl(hue)];
    }),
  );
}
