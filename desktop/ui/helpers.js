// Page building blocks and small pure functions. Nothing here touches the
// document until it is called, so the pure half also runs under node.
import { t } from "./i18n/i18n.js";

export const byId = (id) => document.getElementById(id);

function addChildren(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

// Attributes: class, text, on<event> with a function, true for an empty
// attribute, null/false skipped, anything else as text. Texts always go in
// as text nodes: catalog, device and compiler words never become markup.
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === null || value === false || value === undefined) continue;
    if (name === "class") element.className = String(value);
    else if (name === "text") element.textContent = String(value);
    else if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
    else if (value === true) element.setAttribute(name, "");
    else element.setAttribute(name, String(value));
  }
  return addChildren(element, children);
}

export const appendChildren = (element, children) => addChildren(element, [children]);

export function replaceContent(element, children) {
  element.replaceChildren();
  return addChildren(element, [children]);
}

// One stroke path each on a 24 x 24 grid.
export const ICON_PATHS = Object.freeze({
  check: "M4 12.5l5 5L20 6.5",
  warn: "M12 3L2 21h20L12 3zM12 10v5M12 18v.5",
  info: "M12 2a10 10 0 1 0 0 20a10 10 0 1 0 0-20zM12 11v6M12 7v.5",
  drive: "M3 14h18v6H3zM5 14l2-9h10l2 9M17 17h.5",
  usb: "M12 22V4M9 6l3-4 3 4M12 16l-5-3V9M12 13l5-3V7M6 8h2v2M16 6h2v2",
  upload: "M12 16V3M7 8l5-5 5 5M4 15v5h16v-5",
  eject: "M12 4l8 9H4zM4 18h16",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  wifi: "M2 9a15 15 0 0 1 20 0M5 12.5a10.5 10.5 0 0 1 14 0M8.5 16a5.5 5.5 0 0 1 7 0M12 19.5v.5",
  x: "M5 5l14 14M19 5L5 19",
  plus: "M12 4v16M4 12h16",
  file: "M6 2h8l5 5v15H6zM14 2v5h5",
  external: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
  download: "M12 3v13M7 11l5 5 5-5M4 20h16",
  zoom: "M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM15 15l6 6M10 7v6M7 10h6",
});

const SVG = "http://www.w3.org/2000/svg";

export function icon(name, extraClass) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", extraClass ? "ico " + extraClass : "ico");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", Object.hasOwn(ICON_PATHS, name) ? ICON_PATHS[name] : "");
  svg.append(path);
  return svg;
}

export function renderIfChanged(element, signature, build) {
  const sig = String(signature);
  if (element.dataset.sig === sig) return false;
  element.dataset.sig = sig;
  replaceContent(element, build());
  return true;
}

const NOTE_ICONS = { info: "info", warn: "warn", ok: "check" };

export function note(kind, text, ...children) {
  return el("div", { class: "note " + kind, role: kind === "warn" ? "note" : null },
    icon(NOTE_ICONS[kind] || "info"), el("div", { class: "note-body" }, el("p", { text }), children));
}

export function errorDetails(detail) {
  if (detail === null || detail === undefined || String(detail) === "") return null;
  return el("details", { class: "error-details" }, el("summary", { text: t("common.details") }), el("pre", { text: String(detail) }));
}

export const errorNote = ({ text, detail }, kind = "warn", ...children) => note(kind, text, children, errorDetails(detail));

export const emptyState = (text) => el("div", { class: "empty" }, icon("info"), el("p", { text }));

export const busyLine = (text, ...more) => el("div", { class: "checking" }, el("span", { class: "spinner", "aria-hidden": "true" }), el("span", { text }), more);

export const bulletList = (texts) => el("ul", { class: "bullets" }, texts.map((text) => el("li", { text })));

export function progressBar(id, { big = false, hidden = false } = {}) {
  return el("div", { id, class: big ? "progress big" : "progress", hidden },
    el("div", { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-labelledby": id + "Text" },
      el("div", { class: "fill", id: id + "Bar" })),
    el("p", { class: "progress-text", id: id + "Text", "aria-live": "polite" }));
}

export function setProgress(id, percent, text) {
  const box = byId(id);
  if (!box) return;
  const bar = box.querySelector("[role=progressbar]");
  const fill = byId(id + "Bar");
  if (percent === null || percent === undefined) {
    bar.classList.add("indeterminate");
    fill.style.removeProperty("width");
    bar.removeAttribute("aria-valuenow");
  } else {
    const p = Math.min(100, Math.max(0, Number(percent) || 0));
    bar.classList.remove("indeterminate");
    fill.style.width = p.toFixed(1) + "%";
    bar.setAttribute("aria-valuenow", String(Math.round(p)));
  }
  byId(id + "Text").textContent = text === undefined || text === null ? "" : String(text);
}

// ---- small functions, no document needed ----

export function safeHttpsUrl(text) {
  const s = typeof text === "string" ? text : "";
  return /^https:\/\/[^\s"'<>\\]+$/.test(s) ? s : "";
}

const dotted = (s) => {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(s);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
};

function isLocalIpv4([a, b, c, d]) {
  if (a === 0 || a === 10 || a === 127) return true;
  if (a === 169 && b === 254) return true;
  if (a === 172 && b >= 16 && b <= 31) return true;
  if (a === 192 && b === 168) return true;
  if (a === 100 && b >= 64 && b <= 127) return true;
  return a === 255 && b === 255 && c === 255 && d === 255;
}

// "::ffff:" followed by a dotted address or by the two hex groups the URL
// parser writes it as ([::ffff:192.168.1.5] becomes [::ffff:c0a8:105]).
function mappedIpv4(host) {
  if (!host.startsWith("::ffff:")) return null;
  const rest = host.slice(7);
  const asDotted = dotted(rest);
  if (asDotted) return asDotted;
  const hex = /^([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(rest);
  if (!hex) return null;
  const hi = parseInt(hex[1], 16);
  const lo = parseInt(hex[2], 16);
  return [hi >> 8, hi & 255, lo >> 8, lo & 255];
}

export function isLocalHostName(host) {
  let h = String(host ?? "").toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.endsWith(".")) h = h.slice(0, -1);
  if (h === "" || h === "localhost" || h.endsWith(".localhost")) return true;
  const v4 = dotted(h);
  if (v4) return isLocalIpv4(v4);
  if (!h.includes(":")) return false;
  const mapped = mappedIpv4(h);
  if (mapped) return isLocalIpv4(mapped);
  if (h === "::1" || h === "::") return true;
  return /^f[cd]/.test(h) || /^fe[89ab]/.test(h);
}

// The host is judged as the URL parser reads it, so numeric spellings such
// as "3232235781" or "0xc0.0xa8.1.5" are seen as the dotted address they are.
export function publicHttpsUrl(text) {
  const safe = safeHttpsUrl(text);
  if (!safe) return "";
  let host;
  try {
    host = new URL(safe).hostname;
  } catch {
    return "";
  }
  return isLocalHostName(host) ? "" : safe;
}

export function isPrivateIpv4(text) {
  const s = String(text ?? "").trim();
  if (!/^(0|[1-9]\d{0,2})(\.(0|[1-9]\d{0,2})){3}$/.test(s)) return false;
  const [a, b, c, d] = s.split(".").map(Number);
  if ([a, b, c, d].some((n) => n > 255)) return false;
  if (d === 0 || d === 255) return false;
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

// Words are compared with <, so the order is the same in every language.
export function versionCompare(a, b) {
  const parts = (v) => String(v ?? "").replace(/^[vV]/, "").split(/[.+-]/);
  const pa = parts(a);
  const pb = parts(b);
  const isNum = (p) => /^\d+$/.test(p);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = i < pa.length ? pa[i] : "0";
    const y = i < pb.length ? pb[i] : "0";
    let c;
    if (isNum(x) && isNum(y)) {
      const bx = BigInt(x);
      const by = BigInt(y);
      c = bx < by ? -1 : bx > by ? 1 : 0;
    } else if (isNum(x)) c = 1;
    else if (isNum(y)) c = -1;
    else c = x < y ? -1 : x > y ? 1 : 0;
    if (c !== 0) return c;
  }
  return 0;
}

export const isZipPath = (path) => /\.zip$/i.test(String(path ?? ""));
export const baseName = (path) => String(path ?? "").split(/[/\\]/).pop();
export const joinDot = (...texts) => texts.filter((s) => s !== null && s !== undefined && String(s) !== "").join(" · ");

export function initials(name) {
  const words = String(name ?? "").replace(/[^\p{L}\p{N}\s]/gu, " ").split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = (w) => [...w][0];
  const text = words.length >= 2 ? first(words[0]) + first(words[1]) : [...words[0]].slice(0, 2).join("");
  return text.toUpperCase();
}

export function hashIndex(text, n) {
  let h = 0;
  for (const ch of String(text ?? "")) h = (Math.imul(h, 31) + ch.codePointAt(0)) >>> 0;
  return h % n;
}
