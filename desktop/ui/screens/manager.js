// The manager's frame, shared by both ways of reaching the MPC: entering and
// leaving, the top bar, the navigation and its views, the Installed,
// Updates, Backups, Log and Settings views with the catalog sources, and one
// set of operations that hands each action to the mode in force.
//
// Views are looked up by name in VIEW_RENDERERS; a view kept in its own
// module adds itself with registerManagerView (and, when it wants to know
// about it, hooks for entering a mode, drops and drags).
import { callCommand, uiLog } from "../bridge.js";
import { confirmDialog, toast } from "../dialogs.js";
import { errorText } from "../errors.js";
import { askExportDiagnostics, openLogFolder } from "../frame.js";
import { guarded, isRunning, onRunningChange, runGuarded, runningKeys } from "../guard.js";
import {
  busyLine, byId, el, emptyState, errorNote, icon, joinDot, progressBar, renderIfChanged, replaceContent, safeHttpsUrl, setProgress,
} from "../helpers.js";
import { formatBytes, formatDate, getLanguage, t } from "../i18n/i18n.js";
import { nameScreen, registerScreen, showScreen } from "../routing.js";
import { bindLanguagePicker, saveSettings, uiState } from "../state.js";
import { driveName } from "./drive_picker.js";
import {
  cableOps, cancelCableJob, chosenDrive, closeRefusedDrives, loadCableSources, loadDriveState, onCableChange,
  renderCableBanner, renderDriveView, setupCable, startDrivePoll, stopDrivePoll,
} from "./manager_cable.js";
import {
  askRestart, forgetThisDevice, includedForWifi, pollNow, renderWifiBanners, renderWifiSettings, resetVornRecord, restartDone,
  sendAction, setupWifi, setWifiHooks, startPolling, stopPolling, wifiOps,
} from "./manager_wifi.js";

export const NAV_VIEWS = Object.freeze(["catalog", "installed", "updates", "upload", "backups", "settings", "log"]);
export const SOURCE_TYPES = Object.freeze(["vorn", "openmpc"]);

// handedPaths: package paths handed to the Upload view before a view that
// takes them (its drop hook) was registered; that view reads them when added.
export const managerState = { requested: "catalog", shown: null, sourcesEdit: null, handedPaths: null };

const isCable = () => uiState.mode === "cable";
const managerShows = () => uiState.screen === "manager";
const text = (v) => (typeof v === "string" ? v : "");

// The operations of the mode in force.
export const ops = () => (isCable() ? cableOps : wifiOps);

// Installs one version of a catalog package, by cable or over Wi-Fi.
export const installVersion = (pkg, version) => ops().installVersion(pkg, version);

// ---- views by name ----

export const VIEW_RENDERERS = {};
const viewHooks = {};

// hooks: modeChanged(mode), drop(paths), dragOver(on), busy() (true while
// the view sends something, which locks the mode switch).
export function registerManagerView(id, render, hooks = {}) {
  VIEW_RENDERERS[id] = render;
  viewHooks[id] = hooks;
}

const hook = (id, name, ...args) => {
  const h = viewHooks[id] && viewHooks[id][name];
  return typeof h === "function" ? h(...args) : undefined;
};
const uploadSends = () => Boolean(hook("upload", "busy"));

function handToUpload(paths) {
  if (viewHooks.upload && typeof viewHooks.upload.drop === "function") viewHooks.upload.drop(paths);
  else managerState.handedPaths = paths;
}

export const isManagerView = (id) => NAV_VIEWS.includes(id) || id === "drive";

export function effectiveView(view) {
  if (isCable() && !chosenDrive() && view !== "settings") return "drive";
  if (isCable() && view === "log") return "catalog";
  return isManagerView(view) ? view : "catalog";
}

export function showView(view, { focus = true } = {}) {
  managerState.requested = NAV_VIEWS.includes(view) ? view : "catalog";
  managerState.shown = effectiveView(managerState.requested);
  renderNav();
  for (const id of [...NAV_VIEWS, "drive"]) byId("view-" + id).hidden = id !== managerState.shown;
  renderShownView();
  nameScreen(byId("screen-manager"));
  if (managerState.shown === "log") loadDeviceLog();
  // A view that goes away with the focus in it hands the focus on.
  const active = document.activeElement;
  const dropped = active && byId("screen-manager").contains(active) && active.getClientRects().length === 0;
  if (focus || dropped) {
    const first = byId("view-" + managerState.shown).querySelector("h2, .toolbar input, .toolbar select");
    if (first) first.focus();
  }
}

function renderShownView() {
  const render = VIEW_RENDERERS[managerState.shown];
  if (typeof render === "function") render();
}

export function renderNav() {
  const noDrive = isCable() && !chosenDrive();
  for (const button of document.querySelectorAll("#screen-manager [data-view]")) {
    const view = button.dataset.view;
    button.hidden = isCable() && view === "log";
    const active = view === managerState.requested;
    button.classList.toggle("active", active);
    if (active) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
    button.classList.toggle("waiting", noDrive && view !== "settings");
  }
}

export function refreshManager() {
  if (!managerShows()) return;
  if (effectiveView(managerState.requested) !== managerState.shown) showView(managerState.requested, { focus: false });
  renderTopBar();
  renderNav();
  renderShownView();
}

// ---- entering and leaving ----

function enterManager(options = {}) {
  const mode = options.mode === "cable" || options.mode === "wifi" ? options.mode : uiState.mode;
  if (mode === "wifi") {
    const host = (typeof options.host === "string" && options.host) || uiState.host || uiState.settings.lastHost;
    if (!host) {
      showScreen("connect", {});
      return;
    }
    if (host !== uiState.host) {
      uiState.host = host;
      resetVornRecord();
    }
    uiState.vorn.online = true;
  }
  const changed = mode !== uiState.mode;
  uiState.mode = mode;
  if (typeof options.view === "string") managerState.requested = options.view;
  closeRefusedDrives();
  if (changed) hook("upload", "modeChanged", mode);
  showView(managerState.requested, { focus: false });
  renderTopBar();
  if (mode === "wifi") startPolling();
  else startDrivePoll();
  if (uiState.pendingPackage) {
    const path = uiState.pendingPackage;
    uiState.pendingPackage = null;
    showView("upload", { focus: false });
    handToUpload([path]);
  }
}

function leaveManager() {
  stopPolling();
  stopDrivePoll();
}

export function switchMode(mode) {
  if (mode === uiState.mode && managerShows()) return;
  if (cableJobRuns() || uploadSends()) return;
  showScreen("manager", { mode });
}

const cableJobRuns = () => Boolean(uiState.cable.job);

// ---- the top bar ----

export function renderTopBar() {
  const cable = isCable();
  for (const button of document.querySelectorAll("#modeSwitch [data-mode]")) {
    const active = button.dataset.mode === uiState.mode;
    button.classList.toggle("active", active);
    button.setAttribute("aria-pressed", active ? "true" : "false");
    button.disabled = !active && (cableJobRuns() || uploadSends());
  }
  const dot = byId("connDot");
  const [state, words] = cable
    ? (chosenDrive() ? ["on", "top.cableOn"] : ["off", "top.cableNone"])
    : !uiState.vorn.online ? ["off", "top.offline"] : uiState.vorn.state ? ["on", "top.online"] : ["wait", "common.loading"];
  dot.className = "conn-dot " + state;
  byId("connText").textContent = t(words);
  const line = byId("deviceLine");
  line.textContent = deviceLineText();
  line.title = line.textContent;
  renderJobBox();
  renderWifiBanners(cable);
  renderCableBanner(!cable, runGuarded);
  const count = ops().updateCount();
  const badge = byId("updCount");
  badge.hidden = count === 0;
  badge.textContent = String(count);
  badge.setAttribute("aria-label", t("nav.updatesCount", { count }));
}

function deviceLineText() {
  if (isCable()) {
    const d = chosenDrive();
    if (!d) return t("top.cableChoose");
    return joinDot(driveName(d), d.path, typeof d.total === "number" && d.total > 0 ? t("common.free", { size: formatBytes(d.free) }) : "");
  }
  const s = uiState.vorn.state;
  if (!s || !s.device || Object.keys(s.device).length === 0) return uiState.host ?? "";
  const dev = s.device;
  return joinDot(text(dev.model), text(dev.mpcVersion) ? t("device.mpc", { version: dev.mpcVersion }) : "",
    text(dev.vorn) ? t("device.vorn", { version: dev.vorn }) : "", uiState.host);
}

function renderJobBox() {
  const box = byId("jobBox");
  const cancel = byId("jobCancel");
  const queued = byId("jobQueued");
  if (!byId("jobBarBar")) {
    replaceContent(byId("jobBar"), progressBar("jobProgress"));
    // The job's words stand beside the bar, not under it.
    byId("jobBar").querySelector("[role=progressbar]").setAttribute("aria-labelledby", "jobText");
  }
  if (isCable()) {
    const job = uiState.cable.job;
    box.hidden = !job;
    if (!job) return;
    setProgress("jobProgress", job.percent, "");
    byId("jobText").textContent = job.text || job.label;
    box.title = job.label;
    queued.hidden = true;
    cancel.hidden = !job.canCancel;
    return;
  }
  const s = uiState.vorn.state;
  const job = s && s.job.busy === true ? s.job : null;
  box.hidden = !job;
  if (!job) return;
  setProgress("jobProgress", typeof job.percent === "number" && job.percent >= 0 ? job.percent : null, "");
  byId("jobText").textContent = text(job.label) || t("top.job");
  box.title = text(job.label);
  const waiting = Number(job.queued) > 0 ? Number(job.queued) : 0;
  queued.hidden = waiting === 0;
  queued.textContent = t("top.queued", { count: waiting });
  cancel.hidden = false;
}

// ---- rows: Installed and Updates ----

const NUL = "\0";
export const packageKey = (source, id) => ["pkg", source ?? "", id ?? ""].join(NUL);
export const folderKey = (drive, folder) => ["folder", drive ?? "", folder ?? ""].join(NUL);
export const backupKey = (path) => ["backup", path ?? ""].join(NUL);
const updateKey = (row) => (row.vornBundled ? "vorn-install" : packageKey(row.packageSource, row.packageId));

export function pluginProblemText(row) {
  const code = text(row.problemCode);
  if (code === "no_build_for_cpu") {
    if (row.problemArch === "arm32" || row.problemArch === "arm64") return t("problem.plugin.no_build_for_cpu", { arch: row.problemArch });
    if (!row.problemArch) return t("problem.plugin.no_build_any");
  } else if (["bad_manifest", "binary_missing", "no_outputs"].includes(code)) {
    return t("problem.plugin." + code);
  }
  return text(row.problem) || code;
}

function rowBusy(row) {
  const label = ops().runningJobLabel();
  return (label !== "" && text(row.name) !== "" && label.includes(row.name))
    || isRunning(updateKey(row)) || isRunning(folderKey(row.drive, row.folder)) || !ops().canAct();
}

function catalogPackageOf(row) {
  return ops().catalogModel().packages.find((p) => p.id === row.packageId && (!row.packageSource || p.source === row.packageSource)) ?? null;
}

// A small picture of the plugin: its catalog screenshot, else its initials.
// The catalog view may hand a richer tile over with setRowTile.
let rowTile = (row) => el("span", { class: "tile xs", "aria-hidden": "true", text: (text(row.name) || "?").slice(0, 2).toUpperCase() });
export const setRowTile = (fn) => { rowTile = fn; };

const matchesIncluded = (row) => includedForWifi().some((p) => p.folder === row.folder || (row.packageId && p.id === row.packageId));

export function packageRow(row) {
  const cable = isCable();
  const busy = rowBusy(row);
  const badges = [];
  if (row.update) badges.push(el("span", { class: "badge warn", text: `${text(row.version) || "?"} → ${text(row.latest)}` }));
  if (text(row.problemCode) !== "" || text(row.problem) !== "") badges.push(el("span", { class: "badge bad" }, icon("warn"), pluginProblemText(row)));
  if (!row.packageId && !row.isVorn) badges.push(el("span", { class: "badge muted", text: t(matchesIncluded(row) ? "catalog.included" : "installed.notInCatalog") }));
  if (!cable && row.isVorn) badges.push(el("span", { class: "badge muted", text: t("installed.vornSelf") }));
  const actions = [];
  if (row.update && row.vornOnly) {
    actions.push(el("span", { class: "badge muted", title: t("catalog.vornOnly"), text: t("catalog.wifiOnly") }));
  } else if (row.update) {
    actions.push(el("button", { type: "button", class: "btn primary", disabled: busy, "data-act": "update",
      onclick: (e) => runGuarded(e.currentTarget, () => ops().updateOne(row), updateKey(row)), text: t("act.updateTo", { version: text(row.latest) }) }));
  }
  if (!(row.isVorn && !cable)) {
    actions.push(el("button", { type: "button", class: "btn ghost danger", disabled: busy, "data-act": "remove",
      onclick: (e) => runGuarded(e.currentTarget, () => askRemove(row), folderKey(row.drive, row.folder)),
      text: t(row.isVorn ? "removeVorn.ok" : "act.remove") }));
  }
  const where = cable ? "" : text(row.driveName) || text(row.drive);
  return el("div", { class: "row plugin-row", "data-name": text(row.name) }, rowTile(row, catalogPackageOf(row)),
    el("div", { class: "row-main" }, el("strong", { text: text(row.name) }),
      el("p", { class: "muted", text: joinDot(text(row.manufacturer), text(row.version) || "?", where) }), el("span", { class: "badges" }, badges)),
    el("div", { class: "actions" }, actions));
}

async function askRemove(row) {
  if (row.isVorn) {
    const yes = await confirmDialog({ title: t("removeVorn.title"), text: t("removeVorn.text"), ok: t("removeVorn.ok"), danger: true, check: t("removeVorn.check") });
    if (yes) await ops().removePlugin(row, true);
    return;
  }
  const yes = await confirmDialog({ title: t("remove.title", { name: text(row.name) }), text: t("remove.text"), ok: t("act.remove"), danger: true });
  if (yes) await ops().removePlugin(row, false);
}

function listSignature(rows, extra = []) {
  return JSON.stringify([getLanguage(), uiState.mode, ops().catalogModel().gen, ops().runningJobLabel(), uiState.cable.driveId,
    runningKeys(), ops().canAct(), isCable() ? uiState.cable.stateError : "", rows, ...extra]);
}

export function renderRowList(element, rows, emptyText, build) {
  renderIfChanged(element, listSignature(rows), () => {
    if (rows === null && isCable() && uiState.cable.stateError) {
      return errorNote({ text: uiState.cable.stateError, detail: "" }, "warn",
        el("button", { type: "button", class: "btn secondary", onclick: () => loadDriveState(), text: t("common.retry") }));
    }
    if (rows === null) return busyLine(t("common.loading"));
    return rows.length > 0 ? rows.map(build) : emptyState(emptyText);
  });
}

function renderInstalled() {
  renderRowList(byId("installedList"), ops().installedRows(), t("installed.empty"), packageRow);
}

function renderUpdates() {
  const rows = ops().installedRows();
  const updates = rows === null ? null : rows.filter((r) => r.update);
  renderRowList(byId("updatesList"), updates, t("updates.none"), packageRow);
  byId("updateAllBtn").disabled = !updates || updates.length === 0 || isRunning("update-all") || !ops().canAct() || (isCable() && cableJobRuns());
}

async function updateAllClicked(event) {
  const rows = (ops().installedRows() ?? []).filter((r) => r.update);
  await runGuarded(event.currentTarget, () => ops().updateAll(rows), "update-all");
}

// ---- backups ----

function backupRow(b) {
  const disabled = !ops().canAct();
  const key = backupKey(b.path);
  const folder = text(b.folder);
  return el("div", { class: "row backup-row" }, icon("refresh"),
    el("div", { class: "row-main" }, el("strong", { text: folder }), el("p", { class: "muted", text: joinDot(text(b.version), formatDate(b.takenAt), text(b.drive)) })),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "btn ghost", disabled, "data-act": "restore", text: t("act.restore"),
        onclick: (e) => runGuarded(e.currentTarget, async () => {
          if (await confirmDialog({ title: t("restore.title", { name: folder }), text: t("restore.text"), ok: t("act.restore") })) await ops().restoreBackup(b);
        }, key) }),
      el("button", { type: "button", class: "btn ghost danger", disabled, "data-act": "delete", text: t("act.delete"),
        onclick: (e) => runGuarded(e.currentTarget, async () => {
          if (await confirmDialog({ title: t("delbackup.title", { name: folder }), text: t("delbackup.text"), ok: t("act.delete"), danger: true })) await ops().deleteBackup(b);
        }, key) })));
}

function renderBackups() {
  renderRowList(byId("backupsList"), ops().backupRows(), t("backups.empty"), backupRow);
}

// ---- log ----

function renderLog() {
  const history = uiState.vorn.state ? uiState.vorn.state.history : null;
  renderIfChanged(byId("historyList"), JSON.stringify([getLanguage(), history]), () => {
    if (history === null) return busyLine(t("common.loading"));
    if (history.length === 0) return emptyState(t("log.empty"));
    return history.map((h) => el("div", { class: "row history-row" },
      el("span", { class: "badge " + (h.ok ? "ok" : "bad"), text: t(h.ok ? "log.ok" : "log.failed") }),
      el("span", { class: "row-main", text: String(h.text ?? "") }), el("span", { class: "muted", text: formatDate(h.time) })));
  });
}

export async function loadDeviceLog() {
  const out = byId("logText");
  try {
    const answer = await callCommand("vorn_get", { host: uiState.host, path: "/api/log" });
    const lines = answer && Array.isArray(answer.lines) ? answer.lines.map(String) : [];
    out.textContent = lines.join("\n");
    out.scrollTop = out.scrollHeight;
  } catch (err) {
    uiLog.warn("loading the Vorn log failed", err);
    out.textContent = errorText(err);
  }
}

// ---- settings ----

let refillLanguage = null;

function renderSettings() {
  const cable = isCable();
  for (const part of byId("view-settings").querySelectorAll("[data-wifi-only]")) part.hidden = cable;
  if (!cable) renderWifiSettings(getLanguage());
  const info = uiState.info;
  byId("setAppVersion").textContent = info && info.version ? String(info.version) : "—";
  byId("setVornPackage").textContent = info && info.vornPackage && info.vornPackage.version ? String(info.vornPackage.version) : "—";
  if (refillLanguage) refillLanguage();
  byId("setCatalogsHelp").textContent = t(cable ? "settings.catalogsHelpCable" : "settings.catalogsHelp");
  if (cable && uiState.cable.sources === null && !uiState.cable.sourcesError) loadCableSources(false);
  renderSources();
}

const blankSource = () => ({ name: "", type: "vorn", url: "https://", enabled: true });

function sourcesList() {
  const edit = managerState.sourcesEdit;
  if (edit && edit.mode === uiState.mode) return edit.list;
  return ops().sources();
}

function editList() {
  if (!managerState.sourcesEdit || managerState.sourcesEdit.mode !== uiState.mode) {
    managerState.sourcesEdit = { mode: uiState.mode, list: (ops().sources() ?? []).map((s) => ({ ...s })) };
  }
  return managerState.sourcesEdit.list;
}

function sourceRow(source, index) {
  const change = (field, value) => { editList()[index][field] = value; };
  const name = el("input", { type: "text", class: "src-name", value: text(source.name), placeholder: t("settings.srcName"), "aria-label": t("settings.srcName") });
  name.addEventListener("input", () => {
    change("name", name.value);
    markFixed(name, nameValid);
  });
  const type = el("select", { class: "src-type", "aria-label": t("settings.srcType") },
    SOURCE_TYPES.map((v) => el("option", { value: v, text: t("source." + v) })));
  type.value = SOURCE_TYPES.includes(source.type) ? source.type : "vorn";
  type.addEventListener("change", () => change("type", type.value));
  // The field is narrower than most addresses: its tooltip holds the whole.
  const url = el("input", { type: "text", class: "src-url mono", value: text(source.url), title: text(source.url), spellcheck: "false", placeholder: t("settings.srcUrl"), "aria-label": t("settings.srcUrl") });
  url.addEventListener("input", () => {
    change("url", url.value.trim());
    url.title = url.value.trim();
    markFixed(url, urlValid);
  });
  const on = el("input", { type: "checkbox", class: "src-on" });
  on.checked = source.enabled !== false;
  on.addEventListener("change", () => change("enabled", on.checked));
  const remove = el("button", { type: "button", class: "btn ghost", "aria-label": t("settings.srcRemove"), title: t("settings.srcRemove"),
    onclick: () => {
      editList().splice(index, 1);
      renderSources(true);
    } }, icon("x"));
  return el("div", { class: "source-row" }, name, type, url, el("label", { class: "check-row" }, on, " ", t("settings.srcEnabled")), remove);
}

function renderSources(force = false) {
  const box = byId("setSources");
  const edit = managerState.sourcesEdit;
  if (edit && edit.mode !== uiState.mode) {
    managerState.sourcesEdit = null;
    byId("setSourcesError").textContent = "";
  }
  const list = sourcesList();
  byId("setAddSource").disabled = list === null || list === undefined;
  if (force) delete box.dataset.sig;
  if (managerState.sourcesEdit && !force && box.dataset.sig) return;
  const loadError = isCable() ? uiState.cable.sourcesError : "";
  renderIfChanged(box, JSON.stringify([getLanguage(), uiState.mode, list, loadError]), () => {
    if (list === null || list === undefined) {
      if (loadError) {
        return errorNote({ text: loadError, detail: "" }, "warn",
          el("button", { type: "button", class: "btn secondary", onclick: () => loadCableSources(true), text: t("common.retry") }));
      }
      return busyLine(t("common.loading"));
    }
    return list.map(sourceRow);
  });
}

function addSource() {
  editList().push(blankSource());
  renderSources(true);
  const rows = byId("setSources").querySelectorAll(".source-row");
  const last = rows[rows.length - 1];
  if (last) last.querySelector("input").focus();
}

const nameValid = (value) => text(value).trim() !== "";
const urlValid = (value) => safeHttpsUrl(text(value).trim()) !== "";
export const sourcesValid = (list) => list.every((s) => nameValid(s.name) && urlValid(s.url));

// A field shown as wrong stops being marked once its text is right.
function markFixed(field, valid) {
  if (field.getAttribute("aria-invalid") === "true" && valid(field.value)) field.removeAttribute("aria-invalid");
}

function markInvalidSources(list) {
  const rows = byId("setSources").querySelectorAll(".source-row");
  list.forEach((source, i) => {
    const row = rows[i];
    if (!row) return;
    for (const [selector, valid, value] of [[".src-name", nameValid, source.name], [".src-url", urlValid, source.url]]) {
      const field = row.querySelector(selector);
      if (valid(value)) field.removeAttribute("aria-invalid");
      else field.setAttribute("aria-invalid", "true");
    }
  });
}

async function saveSources() {
  const base = sourcesList() ?? [];
  const list = base.map((s) => ({ ...s, name: text(s.name).trim(), url: text(s.url).trim() }));
  const error = byId("setSourcesError");
  if (!sourcesValid(list)) {
    error.textContent = t("settings.badUrl");
    markInvalidSources(list);
    return;
  }
  error.textContent = "";
  if (await ops().saveSources(list)) {
    managerState.sourcesEdit = null;
    renderSources(true);
  }
}

async function clearCache() {
  try {
    const answer = await callCommand("cache_clear");
    toast(t("settings.cacheCleared", { size: formatBytes(answer && typeof answer.freed === "number" ? answer.freed : 0) }));
  } catch (err) {
    uiLog.error("cache_clear failed", err);
    toast(errorText(err), "err");
  }
}

async function forgetAll() {
  const yes = await confirmDialog({ title: t("forgetAll.title"), text: t("forgetAll.text"), ok: t("settings.forgetAll"), danger: true });
  if (!yes) return;
  const host = uiState.host;
  if (!(await sendAction("/api/forget-devices", {}))) return;
  await forgetThisDevice();
  showScreen("connect", { pinHost: host, message: "pin.expired" });
}

async function disconnect() {
  const yes = await confirmDialog({ title: t("disconnect.title"), text: t("settings.disconnectHelp"), ok: t("settings.disconnect"), danger: true });
  if (!yes) return;
  await forgetThisDevice();
  await saveSettings({ lastHost: null });
  uiState.host = null;
  showScreen("start", {});
}

// ---- the views that live in their own modules until they are added ----

function placeholderView(id) {
  return () => {
    const body = byId(id === "catalog" ? "catalogBody" : "uploadBody");
    if (body && !body.firstChild) replaceContent(body, busyLine(t("common.loading")));
  };
}

// ---- set-up ----

export function setupManager() {
  registerManagerView("catalog", placeholderView("catalog"));
  registerManagerView("upload", placeholderView("upload"));
  registerManagerView("installed", renderInstalled);
  registerManagerView("updates", renderUpdates);
  registerManagerView("backups", renderBackups);
  registerManagerView("settings", renderSettings);
  registerManagerView("log", renderLog);
  registerManagerView("drive", () => renderDriveView(switchMode));

  for (const button of document.querySelectorAll("#screen-manager [data-view]")) {
    button.addEventListener("click", () => showView(button.dataset.view));
  }
  for (const button of document.querySelectorAll("#modeSwitch [data-mode]")) {
    button.prepend(icon(button.dataset.mode === "wifi" ? "wifi" : "usb"));
    button.addEventListener("click", () => switchMode(button.dataset.mode));
  }
  byId("jobCancel").addEventListener("click", guarded(() => (isCable() ? cancelCableJob() : ops().cancelJob())));
  byId("offlineRetry").addEventListener("click", guarded(() => pollNow()));
  byId("offlineHelp").addEventListener("click", () => showScreen("nethelp", { host: uiState.host, returnTo: "manager" }));
  byId("offlineCable").addEventListener("click", () => switchMode("cable"));
  byId("restartBtn").addEventListener("click", guarded(askRestart));
  byId("restartDone").addEventListener("click", restartDone);
  byId("updateAllBtn").addEventListener("click", updateAllClicked);
  byId("logReload").addEventListener("click", guarded(loadDeviceLog));
  byId("setGuide").addEventListener("click", () => showScreen("guide", { returnTo: "manager" }));
  byId("setClearCache").addEventListener("click", guarded(clearCache));
  byId("setExportDiag").addEventListener("click", () => askExportDiagnostics());
  byId("setOpenLogs").addEventListener("click", () => openLogFolder());
  byId("setForgetAll").addEventListener("click", guarded(forgetAll));
  byId("setDisconnect").addEventListener("click", guarded(disconnect));
  byId("setAddSource").addEventListener("click", addSource);
  byId("setSaveSources").addEventListener("click", guarded(saveSources));
  byId("setBeta").addEventListener("change", (e) => {
    const box = e.currentTarget;
    runGuarded(box, () => sendAction("/api/settings", { beta: box.checked }, t("common.saved")));
  });
  refillLanguage = bindLanguagePicker(byId("setLang"));

  setWifiHooks({
    update: refreshManager,
    lost: (host) => showScreen("connect", { pinHost: host, message: "pin.expired" }),
  });
  setupWifi();
  setupCable();
  onCableChange(() => { if (isCable()) refreshManager(); });
  onRunningChange(refreshManager);

  registerScreen("manager", {
    enter: enterManager,
    leave: leaveManager,
    relang: () => {
      if (!managerShows()) return;
      renderTopBar();
      renderShownView();
      if (managerState.shown === "log") loadDeviceLog();
    },
    drop: (paths) => {
      if (managerState.shown !== "upload") showView("upload", { focus: false });
      handToUpload(paths);
    },
    dragOver: (on) => {
      if (on && managerState.shown !== "upload") showView("upload", { focus: false });
      hook("upload", "dragOver", on);
    },
  });
}
