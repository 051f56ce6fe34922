// Toasts, the confirmation and CPU dialogs, and the picture viewer.
import { uiLog } from "./bridge.js";
import { byId, el, icon } from "./helpers.js";
import { t } from "./i18n/i18n.js";

const TOAST_ICONS = { ok: "check", info: "info", err: "warn" };
const MAX_TOASTS = 4;

export function toast(text, kind = "ok") {
  const box = byId("toasts");
  if (!box) return null;
  const item = el("div", { class: "toast " + kind, role: kind === "err" ? "alert" : "status" },
    icon(TOAST_ICONS[kind] || "info"), el("span", { text }));
  let timer = 0;
  const leave = () => {
    if (item.classList.contains("leaving")) return;
    clearTimeout(timer);
    item.classList.add("leaving");
    setTimeout(() => item.remove(), 250);
  };
  item.addEventListener("click", leave);
  box.append(item);
  while (box.children.length > MAX_TOASTS) box.firstElementChild.remove();
  timer = setTimeout(leave, kind === "err" ? 7000 : 4000);
  return item;
}

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

const canFocus = (node) => node.isConnected && !node.disabled && !node.closest("[hidden], [inert]") && node.getClientRects().length > 0;

// How to find an element again after a re-render: its id, or the data
// attributes of it and of its ancestors below `around`.
function selectorOf(nodes) {
  const parts = nodes.map((node) => (node.id ? "#" + CSS.escape(node.id)
    : Object.keys(node.dataset).map((k) => `[data-${k.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase())}="${CSS.escape(node.dataset[k])}"]`).join("")));
  return parts[parts.length - 1] ? parts.filter(Boolean).join(" ") : "";
}

// The control to give the focus back to: the opener; when a re-render took
// it away, the same control drawn again (the same row's button), else the
// first usable control of its nearest ancestor still on the page (the list
// it was in, its view, its screen).
function focusTarget(opener, ancestors) {
  if (opener.isConnected) return opener;
  const at = ancestors.findIndex((node) => node.isConnected);
  if (at < 0) return null;
  const around = ancestors[at];
  const selector = selectorOf([...ancestors.slice(0, at).reverse(), opener]);
  const twin = selector ? around.querySelector(selector) : null;
  if (twin) return twin;
  return [...around.querySelectorAll(FOCUSABLE)].find((node) => node.tabIndex >= 0 && canFocus(node))
    ?? around.closest(".screen")?.querySelector("[data-screen-heading]:not([hidden])") ?? null;
}

// The opener is usually disabled by its busy guard while the dialog is
// open, so the browser's own return of the focus lands on the page. It is
// given back here once the opener is usable again, unless the user has put
// the focus somewhere meanwhile.
function ancestorsOf(node) {
  const out = [];
  for (let up = node ? node.parentElement : null; up && up !== document.body; up = up.parentElement) out.push(up);
  return out;
}

// ancestors: the opener's, taken when the dialog opened (a re-render may
// have taken the opener off the page since).
function returnFocus(opener, ancestors, dialog) {
  if (!(opener instanceof HTMLElement) || opener === document.body) return;
  const tryNow = () => {
    // The closed dialog's button may keep the focus until the browser moves
    // it to the page; that is no choice of the user's.
    const active = document.activeElement;
    if (active && active !== document.body && active !== opener && !dialog.contains(active) && canFocus(active)) return true;
    const target = focusTarget(opener, ancestors);
    if (!target) return true;
    // A disabled opener (or its twin) is waited for.
    if (!canFocus(target)) return false;
    target.focus();
    return true;
  };
  if (tryNow()) return;
  const watch = new MutationObserver(() => { if (tryNow()) stop(); });
  const timer = setTimeout(() => stop(), 120000);
  const stop = () => { watch.disconnect(); clearTimeout(timer); };
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
}

// The control that had the focus last: a button that opens a dialog is
// disabled by its busy guard before the dialog opens, and loses the focus.
let lastFocused = null;
globalThis.document?.addEventListener("focusin", (e) => { if (!e.target.closest("dialog")) lastFocused = e.target; });

// One answer per opening of a <dialog>: the first of its buttons or its
// closing (Escape included) settles it.
function ask(dialog, wire) {
  const active = document.activeElement;
  const opener = active && active !== document.body && !active.closest("dialog") ? active : lastFocused;
  const ancestors = ancestorsOf(opener);
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      dialog.removeEventListener("close", onClose);
      unwire();
      if (dialog.open) dialog.close();
      returnFocus(opener, ancestors, dialog);
      resolve(value);
    };
    const onClose = () => finish(null);
    dialog.addEventListener("close", onClose);
    const unwire = wire(finish);
    dialog.showModal();
  });
}

function on(element, type, handler) {
  element.addEventListener(type, handler);
  return () => element.removeEventListener(type, handler);
}

export async function confirmDialog({ title, text, ok, danger = false, check, cancel } = {}) {
  const dialog = byId("confirm");
  const yes = byId("confirmYes");
  const no = byId("confirmNo");
  const box = byId("confirmCheck");
  byId("confirmTitle").textContent = title ?? "";
  byId("confirmText").textContent = text ?? "";
  byId("confirmText").hidden = !text;
  byId("confirmCheckRow").hidden = !check;
  byId("confirmCheckText").textContent = check ?? "";
  box.checked = false;
  yes.textContent = ok ?? "";
  yes.className = danger ? "btn danger" : "btn primary";
  yes.disabled = Boolean(check);
  no.textContent = cancel ?? t("common.cancel");
  const answer = await ask(dialog, (finish) => {
    const offs = [
      on(yes, "click", () => finish(true)),
      on(no, "click", () => finish(false)),
      on(box, "change", () => { yes.disabled = Boolean(check) && !box.checked; }),
    ];
    queueMicrotask(() => no.focus());
    return () => offs.forEach((off) => off());
  });
  return answer === true;
}

export const DRIVE_ARCH_PREFIX = "velmora.driveArch.";
const ARCHES = ["arm32", "arm64"];

const driveKey = (drive) => DRIVE_ARCH_PREFIX + (drive.label ?? "") + "|" + (typeof drive.total === "number" ? drive.total : 0);

function remembered(drive) {
  try {
    const value = globalThis.localStorage.getItem(driveKey(drive));
    return ARCHES.includes(value) ? value : null;
  } catch {
    return null;
  }
}

// The CPU kind chosen before for this drive, without asking.
export const rememberedCpuKind = (drive) => (drive ? remembered(drive) : null);

export async function askCpuKind(drive, force = false) {
  if (drive && !force) {
    const known = remembered(drive);
    if (known) return known;
  }
  const dialog = byId("archDialog");
  const answer = await ask(dialog, (finish) => {
    const offs = [
      on(byId("arch32"), "click", () => finish("arm32")),
      on(byId("arch64"), "click", () => finish("arm64")),
      on(byId("archCancel"), "click", () => finish(null)),
    ];
    queueMicrotask(() => byId("arch64").focus());
    return () => offs.forEach((off) => off());
  });
  if (answer && drive) {
    try {
      globalThis.localStorage.setItem(driveKey(drive), answer);
    } catch (err) {
      uiLog.warn("could not remember the MPC type", err);
    }
  }
  return answer;
}

// The guide's pictures of MPC screens: file under img/mpc/, marks drawn on
// it, caption key.
export const MPC_PICTURES = Object.freeze(Object.fromEntries([
  ["menu3", "menu-3.webp", [3]], ["computer4", "computer-4.webp", [4]], ["controller5", "controller-5.webp", [5]],
  ["standalone1", "standalone-1.webp", [1]], ["menu1", "menu-1.webp", [1]], ["preferences2", "preferences-2.webp", [2]],
  ["enhancements3", "enhancements-3.webp", [3, 4, 5]], ["newTrack1", "new-track-1.webp", [1]],
  ["pluginType2", "plugin-type-2.webp", [2]], ["notLoggedIn3", "not-logged-in-3.webp", [3]],
  ["pluginField4", "plugin-field-4.webp", [4]], ["pickVorn5", "pick-vorn-5.webp", [5, 6, 7]],
  ["pluginArrow8", "plugin-arrow-8.webp", [8]], ["vornTab9", "vorn-tab-9.webp", [9]],
  ["pickQuellis2", "pick-quellis-2.webp", [2, 3, 4]], ["trackMixer1", "track-mixer-1.webp", [1]],
  ["mixerEffects2", "mixer-effects-2.webp", [2, 3]], ["pickAmbrel4", "pick-ambrel-4.webp", [4, 5, 6]],
].map(([key, file, marks]) => [key, Object.freeze({ file: "img/mpc/" + file, marks: Object.freeze(marks), caption: "shot." + key })])));

export function pictureThumb(key) {
  if (!Object.hasOwn(MPC_PICTURES, key)) return null;
  const picture = MPC_PICTURES[key];
  const button = el("button", { type: "button", class: "shot-thumb", title: t("shot.zoom") },
    el("img", { src: picture.file, alt: t(picture.caption), width: "1024", height: "640", decoding: "async" }),
    icon("zoom", "zoom"));
  button.addEventListener("click", () => showPicture(key, button));
  return button;
}

let viewer = null;

function makeViewer() {
  const img = el("img", { class: "viewer-img", alt: "" });
  const caption = el("p", { class: "viewer-caption" });
  const close = el("button", { type: "button", class: "btn viewer-close" }, icon("x"));
  const dialog = el("dialog", { id: "pictureViewer", class: "viewer" }, el("figure", {}, img, caption), close);
  close.addEventListener("click", () => dialog.close());
  // A click on the backdrop lands on the dialog itself.
  dialog.addEventListener("click", (e) => { if (e.target === dialog) dialog.close(); });
  dialog.addEventListener("close", () => {
    if (viewer.opener && viewer.opener.isConnected) viewer.opener.focus();
  });
  document.body.append(dialog);
  return { dialog, img, caption, close, opener: null };
}

export function showPicture(key, opener) {
  if (!Object.hasOwn(MPC_PICTURES, key)) return;
  viewer ??= makeViewer();
  const picture = MPC_PICTURES[key];
  viewer.opener = opener ?? null;
  viewer.img.src = picture.file;
  viewer.img.alt = t(picture.caption);
  viewer.caption.textContent = t(picture.caption);
  viewer.close.setAttribute("aria-label", t("shot.close"));
  viewer.close.title = t("shot.close");
  if (!viewer.dialog.open) viewer.dialog.showModal();
  viewer.close.focus();
}
