// The manager over Wi-Fi: the device is polled for its state, every action
// is posted to it and runs there as a queued job, and the outcome comes back
// only through the state's history. The desktop's link commands sign and
// send every request; this page never talks to the device itself.
import { callCommand, listenEvent, uiLog } from "../bridge.js";
import { confirmDialog, toast } from "../dialogs.js";
import { errorText, toError } from "../errors.js";
import { byId, el, icon, joinDot, note, progressBar, replaceContent, setProgress, versionCompare } from "../helpers.js";
import { formatBytes, t } from "../i18n/i18n.js";
import { saveSettings, uiState } from "../state.js";
import { includedPlugins, isUnavailable } from "./guide.js";

export const POLL_IDLE_MS = 2500;
export const POLL_BUSY_MS = 1000;
export const OFFLINE_AFTER = 2;
export const CATALOG_REFETCH_MS = 3000;
export const OFFER_IDLE_POLLS = 3;
export const MPC_SOFTWARE_NEEDED = "3.10.1";
export const VORN_NEEDED = "0.3.0";
export const VORN_FOLDER = "OLVOMPC - VST - Velmora";
export const VORN_ID = "olvompc-velmora";

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" ? v : "");
const records = (v) => (Array.isArray(v) ? v.filter(isRecord) : []);

export const freshVornRecord = () => ({
  state: null, catalog: [], catalogGen: -1, catalogInstalled: null, catalogAt: 0, online: true, failures: 0, controllerMode: false,
});

// ---- reading the device's answers ----

export function normalizeState(answer) {
  const s = isRecord(answer) ? { ...answer } : {};
  for (const key of ["installed", "backups", "drives", "history"]) s[key] = records(s[key]);
  s.catalogErrors = Array.isArray(s.catalogErrors) ? s.catalogErrors.filter((e) => typeof e === "string") : [];
  s.job = isRecord(s.job) ? s.job : {};
  s.settings = isRecord(s.settings) ? { ...s.settings } : {};
  s.settings.sources = records(s.settings.sources);
  s.device = isRecord(s.device) ? s.device : {};
  return s;
}

export function normalizeCatalog(answer) {
  const packages = (isRecord(answer) ? records(answer.packages) : []).map((p) => ({ ...p, versions: records(p.versions) }));
  return { gen: isRecord(answer) && typeof answer.gen === "number" ? answer.gen : null, packages };
}

export function installedSignature(installed) {
  return records(installed).map((e) => [text(e.packageId), text(e.version), text(e.folder)].join("\0")).sort().join("");
}

// Numbered from the oldest entry so a key stays the same while newer
// entries are added in front of it.
export function historyKeys(history) {
  const list = records(history);
  const counts = new Map();
  const keys = new Array(list.length);
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const pair = String(list[i].time ?? "") + "\0" + String(list[i].text ?? "");
    const n = (counts.get(pair) ?? 0) + 1;
    counts.set(pair, n);
    keys[i] = pair + "\0" + n;
  }
  return keys;
}

export function makeHistoryTracker(baseline = null) {
  let known = baseline ? new Set(baseline) : null;
  return {
    take(history) {
      const list = records(history);
      const keys = historyKeys(list);
      const fresh = known === null ? [] : list.filter((_, i) => !known.has(keys[i])).reverse();
      known = new Set(keys);
      return fresh;
    },
  };
}

// ---- the included packages beside the device's catalog ----

export function includedForWifi() {
  const list = includedPlugins().map((p) => ({ ...p }));
  const pkg = uiState.info && uiState.info.vornPackage;
  if (pkg && typeof pkg.version === "string" && pkg.version !== "") {
    list.push({ id: VORN_ID, folder: VORN_FOLDER, name: "Velmora", latest: pkg.version, bundled: true });
  }
  return list;
}

export const isVornFolder = (row) => Boolean(row) && (row.folder === VORN_FOLDER || row.packageId === VORN_ID);
const matches = (row, pkg) => Boolean(row && pkg) && ((text(row.folder) !== "" && row.folder === pkg.folder) || (text(row.packageId) !== "" && row.packageId === pkg.id));
const samePackage = (a, b) => (text(a.id) !== "" && a.id === b.id) || (text(a.folder) !== "" && a.folder === b.folder);

export function mergeIncluded(catalog, included, rows) {
  const kept = [];
  for (const inc of included) {
    const same = catalog.filter((c) => samePackage(c, inc));
    if (same.some((c) => text(c.latest) !== "" && versionCompare(c.latest, inc.latest) > 0)) continue;
    // Without its file the device's own copy is the one that can be installed.
    if (isUnavailable(inc) && same.length > 0) continue;
    const matching = rows.filter((r) => matches(r, inc));
    const row = matching.find((r) => r.folder === inc.folder) ?? matching[0];
    const fromCatalog = same.map((c) => text(c.installed)).find((v) => v !== "") ?? "";
    kept.push({ ...inc, installed: row && text(row.version) !== "" ? row.version : fromCatalog });
  }
  return [...kept, ...catalog.filter((c) => !kept.some((inc) => samePackage(c, inc)))];
}

export function markIncludedUpdates(rows, included) {
  return rows.map((row) => {
    const out = { ...row };
    const inc = included.find((p) => matches(row, p) && !isUnavailable(p));
    if (inc && text(row.version) !== "" && !(text(row.latest) !== "" && versionCompare(row.latest, inc.latest) >= 0)
        && versionCompare(inc.latest, row.version) > 0) {
      Object.assign(out, { latest: inc.latest, update: true, olvoBundled: inc.id });
    }
    out.isVorn = isVornFolder(out);
    return out;
  });
}

export const missingIncluded = (rows, included) => included.filter((p) => !rows.some((r) => matches(r, p)));

// The device counts rows with a newer catalog version in `updates`; an
// included package only adds rows the device did not count already.
export function wifiUpdateCount(state, included) {
  if (!state) return 0;
  const own = typeof state.updates === "number" ? state.updates : 0;
  const extra = markIncludedUpdates(state.installed, included).filter((r, i) => r.olvoBundled && state.installed[i].update !== true);
  return own + extra.length;
}

export function mpcSoftwareTooOld(version) {
  const lead = /^\d+(\.\d+)+/.exec(text(version).trim());
  return lead !== null && versionCompare(lead[0], MPC_SOFTWARE_NEEDED) < 0;
}

export const vornTooOld = (version) => text(version) !== "" && versionCompare(version, VORN_NEEDED) < 0;

// ---- polling ----

const hooks = { update: () => {}, lost: () => {} };
export const setWifiHooks = (h) => Object.assign(hooks, h);

const poll = { on: false, gen: 0, timer: 0, running: null, paused: 0, tracker: makeHistoryTracker(), handedBaseline: null };
const pollListeners = new Set();

export function onPoll(listener) {
  pollListeners.add(listener);
  return () => pollListeners.delete(listener);
}

export const vorn = () => uiState.vorn;
const host = () => uiState.host;

export function resetVornRecord() {
  uiState.vorn = freshVornRecord();
}

export function startPolling() {
  stopPolling();
  const handed = poll.handedBaseline;
  poll.handedBaseline = null;
  poll.tracker = makeHistoryTracker(handed && handed.host === host() ? handed.keys : null);
  poll.on = true;
  pollNow();
}

export function stopPolling() {
  poll.on = false;
  poll.gen += 1;
  clearTimeout(poll.timer);
  poll.timer = 0;
  poll.running = null;
}

export function pollNow() {
  if (!poll.on || poll.paused > 0) return poll.running ?? Promise.resolve();
  if (poll.running) return poll.running;
  clearTimeout(poll.timer);
  const gen = poll.gen;
  const run = pollOnce(gen).finally(() => {
    if (poll.running === run) poll.running = null;
    if (poll.on && poll.gen === gen && poll.paused === 0) {
      const busy = vorn().online && vorn().state && vorn().state.job.busy === true;
      poll.timer = setTimeout(pollNow, busy ? POLL_BUSY_MS : POLL_IDLE_MS);
    }
  });
  poll.running = run;
  return run;
}

export async function withPollPaused(work) {
  poll.paused += 1;
  clearTimeout(poll.timer);
  try {
    if (poll.running) await poll.running.catch(() => {});
    return await work();
  } finally {
    poll.paused -= 1;
    if (poll.paused === 0) pollNow();
  }
}

function needsCatalog(record, state) {
  if (state.catalogGen !== record.catalogGen) return true;
  return installedSignature(state.installed) !== record.catalogInstalled && Date.now() - record.catalogAt >= CATALOG_REFETCH_MS;
}

async function pollOnce(gen) {
  const at = host();
  let state = null;
  let fresh = [];
  try {
    state = normalizeState(await callCommand("vorn_get", { host: at, path: "/api/state" }));
    if (gen !== poll.gen) return;
    Object.assign(vorn(), { state, failures: 0, online: true, controllerMode: false });
    fresh = poll.tracker.take(state.history);
    if (needsCatalog(vorn(), state)) {
      const catalog = normalizeCatalog(await callCommand("vorn_get", { host: at, path: "/api/catalog" }));
      if (gen !== poll.gen) return;
      Object.assign(vorn(), {
        catalog: catalog.packages, catalogGen: catalog.gen ?? state.catalogGen,
        catalogInstalled: installedSignature(state.installed), catalogAt: Date.now(),
      });
    }
  } catch (err) {
    if (gen !== poll.gen) return;
    if (toError(err).code === "not_paired") {
      stopPolling();
      hooks.lost(at);
      return;
    }
    const record = vorn();
    if (record.failures === 0) uiLog.warn("polling " + at + " failed", err);
    record.failures += 1;
    if (record.failures >= OFFLINE_AFTER) {
      record.online = false;
      const seen = await usbSaysConnected();
      if (gen !== poll.gen) return;
      record.controllerMode = seen;
    }
  }
  hooks.update();
  if (state === null) return;
  for (const entry of fresh) {
    toast(t(entry.ok ? "job.done" : "job.failed", { text: String(entry.text ?? "") }), entry.ok ? "ok" : "err");
  }
  for (const listener of [...pollListeners]) {
    try {
      listener(state, fresh);
    } catch (err) {
      uiLog.error("poll listener failed", err);
    }
  }
}

async function usbSaysConnected() {
  try {
    const answer = await callCommand("usb_mpc_status");
    return isRecord(answer) && answer.connected === true;
  } catch (err) {
    uiLog.warn("usb_mpc_status failed while the MPC does not answer", err);
    return false;
  }
}

export async function takeHistoryBaseline() {
  const at = host();
  try {
    const state = normalizeState(await callCommand("vorn_get", { host: at, path: "/api/state" }));
    return { host: at, keys: historyKeys(state.history) };
  } catch (err) {
    uiLog.info("history baseline of " + at + " not taken: " + toError(err).code);
    return null;
  }
}

export const setHistoryBaseline = (baseline) => { poll.handedBaseline = baseline ?? null; };

// ---- sending ----

function lose() {
  stopPolling();
  hooks.lost(host());
}

export async function sendAction(path, body, toastText) {
  try {
    await callCommand("vorn_post", { host: host(), path, body: body ?? {} });
  } catch (err) {
    uiLog.warn("action " + path + " failed", err);
    const code = toError(err).code;
    if (code === "not_paired") {
      lose();
      return false;
    }
    if (code === "offline") {
      vorn().online = false;
      hooks.update();
    }
    toast(errorText(err), "err");
    return false;
  }
  if (toastText) toast(toastText, "info");
  pollNow();
  return true;
}

export async function sendIncluded(id, name, { quiet = false, onError = null } = {}) {
  const at = host();
  try {
    await withPollPaused(() => callCommand("vorn_upload_bundled", { host: at, id }));
  } catch (err) {
    uiLog.warn("sending " + id + " to " + at + " failed", err);
    if (toError(err).code === "not_paired") {
      lose();
      return false;
    }
    if (!quiet) toast(errorText(err), "err");
    if (onError) onError(err);
    return false;
  }
  if (!quiet) toast(t("act.queued", { name }), "info");
  return true;
}

// ---- what the frame reads in this mode ----

export const wifiOps = {
  catalogModel() {
    const s = vorn().state;
    return {
      packages: mergeIncluded(vorn().catalog, includedForWifi(), s ? s.installed : []),
      errors: s ? s.catalogErrors.map((e) => ({ text: e, detail: "" })) : [],
      time: s ? text(s.catalogTime) : "", gen: vorn().catalogGen, loaded: Boolean(s), loading: !s, error: "",
    };
  },
  installedRows: () => (vorn().state ? markIncludedUpdates(vorn().state.installed, includedForWifi()) : null),
  backupRows: () => (vorn().state ? vorn().state.backups : null),
  updateCount: () => wifiUpdateCount(vorn().state, includedForWifi()),
  runningJobLabel: () => (vorn().state && vorn().state.job.busy === true ? text(vorn().state.job.label) : ""),
  deviceArch: () => (vorn().state ? text(vorn().state.device.arch) : ""),
  canAct: () => vorn().online,
  installVersion(pkg, version) {
    if (pkg.bundled) return sendIncluded(pkg.id, pkg.name);
    const latest = !version || version === pkg.latest;
    return sendAction("/api/install", { source: pkg.source, id: pkg.id, version: latest ? "" : version }, t("act.queued", { name: pkg.name }));
  },
  updateOne(row) {
    if (row.olvoBundled) return sendIncluded(row.olvoBundled, row.name);
    return sendAction("/api/install", { source: row.packageSource, id: row.packageId }, t("act.queued", { name: row.name }));
  },
  async updateAll(rows) {
    let ok = true;
    for (const row of rows.filter((r) => r.olvoBundled)) ok = (await sendIncluded(row.olvoBundled, row.name)) && ok;
    if (rows.some((r) => !r.olvoBundled)) ok = (await sendAction("/api/update-all", {}, t("act.updateAllQueued"))) && ok;
    return ok;
  },
  removePlugin: (row) => sendAction("/api/remove", { drive: row.drive, folder: row.folder }, t("act.queued", { name: row.name })),
  restoreBackup: (b) => sendAction("/api/restore", { path: b.path }, t("act.queued", { name: b.folder })),
  deleteBackup: (b) => sendAction("/api/backup/delete", { path: b.path }, t("act.queued", { name: b.folder })),
  refreshCatalog: () => sendAction("/api/refresh", {}, t("catalog.refreshing")),
  cancelJob: () => sendAction("/api/cancel", {}),
  sources: () => (vorn().state ? vorn().state.settings.sources : null),
  saveSources: (list) => sendAction("/api/settings", { sources: list }, t("common.saved")),
};

// ---- banners ----

function showRestartBanner() {
  const s = vorn().state;
  const shown = Boolean(s) && (s.needsRestart === true || uiState.settings.restartPending);
  byId("restartBanner").hidden = !shown;
  byId("restartDone").hidden = !shown || s.needsRestart === true;
}

export function renderWifiBanners(hidden) {
  const record = vorn();
  const s = record.state;
  byId("offlineBanner").hidden = hidden || record.online;
  byId("offlineText").textContent = t(record.controllerMode ? "offline.controller" : "offline.text");
  if (hidden) byId("restartBanner").hidden = true;
  else showRestartBanner();
  const mpc = s ? text(s.device.mpcVersion) : "";
  byId("mpcOsBanner").hidden = hidden || !mpcSoftwareTooOld(mpc);
  byId("mpcOsText").textContent = t("mpcOs.old", { version: mpc.trim(), needed: MPC_SOFTWARE_NEEDED });
  const v = s ? text(s.device.vorn) : "";
  byId("oldVornBanner").hidden = hidden || !vornTooOld(v);
  byId("oldVornText").textContent = t("oldVorn.text", { version: v, needed: VORN_NEEDED });
  renderOffer(hidden);
}

export async function askRestart() {
  const yes = await confirmDialog({ title: t("restart.title"), text: t("restart.confirm"), ok: t("restart.btn"), danger: true });
  if (!yes) return;
  if (await sendAction("/api/restart", {}, t("restart.sent"))) await saveSettings({ restartPending: false });
  hooks.update();
}

export async function restartDone() {
  await saveSettings({ restartPending: false });
  hooks.update();
}

// ---- the one-time offer of the included plugins ----

export const offerState = { items: null, current: -1, sending: false, progress: null, idlePolls: 0 };

export function offerVisible(cable) {
  if (cable) return false;
  if (offerState.items) return true;
  const s = vorn().state;
  const included = includedPlugins();
  // The offer installs every included plugin, so each must be there.
  return Boolean(s) && vorn().online && included.length > 0 && !included.some(isUnavailable) && !uiState.settings.olvoPluginsOffered
    && missingIncluded(s.installed, included).length === included.length;
}

const ITEM_LINE = {
  waiting: ["try.waiting", null], sending: ["try.waiting", null], sent: ["try.installing", null],
  done: ["try.done", "check"], failed: ["try.failed", "warn"], unknown: ["try.unknown", "info"],
};

function itemLine(item) {
  const [key, mark] = ITEM_LINE[item.status] ?? ITEM_LINE.waiting;
  const words = key === "try.waiting" ? t(key, { name: item.name }) : item.name + ": " + t(key);
  return el("li", { class: "try-item " + item.status }, mark ? icon(mark) : null, el("span", { text: words + (item.text ? " (" + item.text + ")" : "") }));
}

function offerSignature() {
  return JSON.stringify([t("try.title"), offerState.items, offerState.sending]);
}

function renderOffer(hidden) {
  const box = byId("tryBanner");
  const shown = !hidden && offerVisible(false);
  box.hidden = !shown;
  if (!shown) return;
  const sig = offerSignature();
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  const items = offerState.items;
  const finished = Boolean(items) && !offerState.sending && !items.some((i) => i.status === "sent");
  replaceContent(box, note("info", "",
    el("div", { class: "try-card" },
      el("img", { src: "/img/olvo-pack.svg", width: "132", height: "96", alt: "" }),
      el("div", {},
        el("strong", { text: t("try.title") }), el("p", { text: t("try.text") }),
        items ? el("ul", { class: "try-items" }, items.map(itemLine)) : null,
        offerState.sending ? progressBar("tryProgress") : null,
        finished && items.some((i) => i.status === "done") ? el("p", { text: t("try.restart") }) : null,
        el("div", { class: "actions" },
          !items ? el("button", { type: "button", class: "btn primary", id: "tryInstall", onclick: installAllIncluded }, icon("plus"), t("try.install")) : null,
          !items ? el("button", { type: "button", class: "btn ghost", id: "tryNotNow", onclick: dismissOffer, text: t("try.notNow") }) : null,
          finished ? el("button", { type: "button", class: "btn ghost", id: "tryClose", onclick: dismissOffer, text: t("try.close") }) : null)))));
  if (offerState.sending) drawOfferProgress();
}

function drawOfferProgress() {
  const items = offerState.items;
  if (!items || offerState.current < 0) return;
  const p = offerState.progress;
  const total = p && typeof p.total === "number" && p.total > 0 ? p.total : 0;
  const fraction = total > 0 ? Math.min(1, Number(p.sent) / total) : 0;
  const item = items[offerState.current];
  let line = t("try.sending", { name: item.name, index: offerState.current + 1, total: items.length });
  if (total > 0) line += " · " + formatBytes(Number(p.sent)) + " / " + formatBytes(total);
  setProgress("tryProgress", (100 * (offerState.current + fraction)) / items.length, line);
}

export async function installAllIncluded() {
  if (offerState.sending) return;
  offerState.items = includedPlugins().map((p) => ({ id: p.id, name: String(p.name ?? p.id), folder: p.folder, status: "waiting", text: "" }));
  Object.assign(offerState, { sending: true, idlePolls: 0 });
  saveSettings({ olvoPluginsOffered: true });
  hooks.update();
  for (let i = 0; i < offerState.items.length; i += 1) {
    const item = offerState.items[i];
    Object.assign(offerState, { current: i, progress: null });
    item.status = "sending";
    hooks.update();
    const ok = await sendIncluded(item.id, item.name, { quiet: true, onError: (err) => { item.text = toError(err).message; } });
    item.status = ok ? "sent" : "failed";
    if (!ok && !vorn().online) break;
  }
  for (const item of offerState.items) if (item.status === "waiting") item.status = "failed";
  Object.assign(offerState, { sending: false, current: -1 });
  hooks.update();
}

export function dismissOffer() {
  offerState.items = null;
  saveSettings({ olvoPluginsOffered: true });
  hooks.update();
}

function offerResults(state, fresh) {
  const items = offerState.items;
  if (!items) return;
  for (const item of items.filter((i) => i.status === "sent")) {
    const entry = [...fresh].reverse().find((e) => String(e.text ?? "").includes(item.folder));
    if (entry) Object.assign(item, { status: entry.ok ? "done" : "failed", text: entry.ok ? "" : String(entry.text ?? "") });
  }
  if (!offerState.sending && items.some((i) => i.status === "sent") && state.job.busy !== true && !(Number(state.job.queued) > 0)) {
    offerState.idlePolls += 1;
    if (offerState.idlePolls >= OFFER_IDLE_POLLS) for (const item of items) if (item.status === "sent") item.status = "unknown";
  }
  hooks.update();
}

// ---- the Wi-Fi parts of the settings view ----

const DRIVE_PROBLEMS = ["read_only", "factory_content", "system_storage", "noexec", "not_writable", "almost_full"];
export const driveProblemText = (d) => (DRIVE_PROBLEMS.includes(d.problemCode) ? t("problem.drive." + d.problemCode) : text(d.problem) || text(d.problemCode));

function driveRow(d) {
  const problem = text(d.problemCode) !== "";
  const title = d.internal ? t("settings.internalDrive", { name: text(d.name) }) : text(d.name);
  const size = typeof d.total === "number" && d.total > 0 ? t("common.freeOf", { free: formatBytes(d.free), total: formatBytes(d.total) }) : "";
  const action = d.target ? el("span", { class: "badge ok" }, icon("check"), t("settings.targetBadge"))
    : problem ? null
      : el("button", { type: "button", class: "btn secondary", text: t("settings.useThis"),
        onclick: () => sendAction("/api/settings", { target: d.mount }, t("common.saved")) });
  return el("div", { class: "row" + (problem && d.problemCode !== "noexec" ? " dim" : "") }, icon("drive"),
    el("div", { class: "row-main" }, el("strong", { text: title }), el("p", { class: "muted", text: joinDot(text(d.mount), size) }),
      problem ? el("span", { class: "badge " + (d.problemCode === "noexec" ? "warn" : "bad") }, icon("warn"), driveProblemText(d)) : null),
    action);
}

export function renderWifiSettings(lang) {
  const s = vorn().state;
  const drives = s ? s.drives : [];
  const list = byId("setDrives");
  const sig = JSON.stringify([lang, drives]);
  if (list.dataset.sig !== sig) {
    list.dataset.sig = sig;
    replaceContent(list, drives.map(driveRow));
  }
  byId("setBeta").checked = Boolean(s && s.settings.beta === true);
}

export async function forgetThisDevice() {
  const at = host();
  stopPolling();
  try {
    await callCommand("vorn_forget", { host: at });
  } catch (err) {
    uiLog.error("vorn_forget failed", err);
    toast(errorText(err), "err");
  }
}

export function setupWifi() {
  onPoll(offerResults);
  listenEvent("upload-progress", (payload) => {
    if (!offerState.sending) return;
    offerState.progress = isRecord(payload) ? payload : null;
    drawOfferProgress();
  });
}

