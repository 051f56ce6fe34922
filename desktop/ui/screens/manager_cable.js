// The manager by cable: the MPC's drive is mounted on this computer and the
// backend's drive commands write onto it, one job at a time, with their
// progress coming back as events. This module never writes files itself.
import { callCommand, listenEvent, uiLog } from "../bridge.js";
import { askCpuKind, toast } from "../dialogs.js";
import { catalogErrorNotes, errorDetail, errorText, isCancelled, toError } from "../errors.js";
import { byId, el, icon, note, renderIfChanged, versionCompare } from "../helpers.js";
import { formatBytes, getLanguage, t } from "../i18n/i18n.js";
import { setRestartPending, uiState } from "../state.js";
import {
  cableStateNotes, driveListView, driveName, hostOs, listDrivesWithUsb, pickByOs, pickMpcDrive,
} from "./drive_picker.js";
import { isVornFolder } from "./manager_wifi.js";

export const DRIVE_POLL_MS = 1500;
export const AUTO_CHOICE_WINDOW_MS = 15000;

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" ? v : "");
const records = (v) => (Array.isArray(v) ? v.filter(isRecord) : []);

export const freshCableRecord = () => ({
  drives: null, drivesError: "", usb: null, driveId: null, ejectedId: null, ejected: null, lost: false,
  state: null, stateError: "", catalog: [], catalogGen: 0, catalogTime: "", catalogErrors: [],
  catalogLoaded: false, catalogLoading: false, catalogError: "", sources: null, sourcesError: "", job: null,
});

uiState.cable = freshCableRecord();
const cable = () => uiState.cable;

const side = {
  on: false, gen: 0, timer: 0, stateReq: 0, catalogReq: 0, autoAt: 0, facts: "", sourcesAsked: false,
  listeners: new Set(), refusedOpen: false,
};

export function onCableChange(listener) {
  side.listeners.add(listener);
  return () => side.listeners.delete(listener);
}

function tell() {
  for (const listener of [...side.listeners]) {
    try {
      listener();
    } catch (err) {
      uiLog.error("cable listener failed", err);
    }
  }
}

const choosable = (d) => Boolean(d) && (d.kind === "mpc" || d.kind === "removable");
export const chosenDrive = () => (cable().drives || []).find((d) => d.id === cable().driveId) ?? null;
const otherChoosable = () => (cable().drives || []).filter((d) => choosable(d) && d.id !== cable().driveId);
const vornPackage = () => (uiState.info && uiState.info.vornPackage && typeof uiState.info.vornPackage.version === "string" ? uiState.info.vornPackage : null);
const factsOf = (d) => (d ? JSON.stringify([d.id, d.free, d.vornInstalled ?? null, d.plugins ?? null]) : "");

// ---- drive poll and choice ----

export function startDrivePoll() {
  stopDrivePoll();
  side.on = true;
  drivePoll();
  if (!cable().catalogLoaded && !cable().catalogLoading) loadCableCatalog(false);
}

export function stopDrivePoll() {
  side.on = false;
  side.gen += 1;
  clearTimeout(side.timer);
  side.timer = 0;
}

async function drivePoll() {
  const gen = side.gen;
  let listed = null;
  try {
    listed = await listDrivesWithUsb();
    cable().usb = listed.usb;
    cable().drivesError = "";
  } catch (err) {
    if (cable().drivesError === "") uiLog.warn("list_drives failed", err);
    cable().drivesError = errorText(err);
  }
  if (!side.on || gen !== side.gen) return;
  if (listed) {
    cable().drives = records(listed.drives);
    afterPoll();
  }
  tell();
  side.timer = setTimeout(drivePoll, DRIVE_POLL_MS);
}

function afterPoll() {
  const c = cable();
  const drives = c.drives || [];
  if (c.ejectedId !== null && !drives.some((d) => d.id === c.ejectedId)) c.ejectedId = null;
  if (c.driveId !== null && !c.job && !choosable(chosenDrive())) {
    uiLog.info("drive " + c.driveId + " went away");
    Object.assign(c, { driveId: null, state: null, stateError: "", lost: true });
    side.facts = "";
  }
  if (!c.job && (c.driveId === null || Date.now() - side.autoAt < AUTO_CHOICE_WINDOW_MS)) {
    const candidate = pickMpcDrive(drives.filter(choosable), c.ejectedId);
    if (candidate !== null && candidate !== c.driveId) {
      const firstAuto = c.driveId === null ? Date.now() : side.autoAt;
      chooseCableDrive(candidate);
      side.autoAt = firstAuto;
    }
  }
  const chosen = chosenDrive();
  if (chosen && !c.job && factsOf(chosen) !== side.facts) {
    side.facts = factsOf(chosen);
    loadDriveState();
  }
}

export function chooseCableDrive(id) {
  const c = cable();
  const drive = (c.drives || []).find((d) => d.id === id);
  if (!choosable(drive)) return;
  side.autoAt = 0;
  const changed = c.driveId !== id;
  Object.assign(c, { driveId: id, ejected: null, lost: false });
  if (c.ejectedId === id) c.ejectedId = null;
  if (changed) {
    Object.assign(c, { state: null, stateError: "" });
    side.facts = factsOf(drive);
    loadDriveState();
    loadCableCatalog(false);
  }
  tell();
}

export function chooseOtherDrive() {
  const c = cable();
  if (c.job) return;
  const wouldPick = pickMpcDrive((c.drives || []).filter(choosable), null);
  Object.assign(c, { driveId: null, state: null, stateError: "", lost: false, ejected: null, ejectedId: wouldPick });
  side.autoAt = 0;
  side.facts = "";
  tell();
}

export async function loadDriveState() {
  const drive = chosenDrive();
  if (!drive) return;
  const req = ++side.stateReq;
  try {
    const answer = await callCommand("drive_state", { drive: drive.id });
    if (req !== side.stateReq || cable().driveId !== drive.id) return;
    cable().state = {
      drive: isRecord(answer) && isRecord(answer.drive) ? answer.drive : null,
      plugins: records(answer && answer.plugins), backups: records(answer && answer.backups),
    };
    cable().stateError = "";
  } catch (err) {
    if (req !== side.stateReq || cable().driveId !== drive.id) return;
    uiLog.warn("drive_state " + drive.path + " failed", err);
    cable().stateError = errorText(err);
  }
  tell();
}

export async function loadCableCatalog(refresh) {
  const req = ++side.catalogReq;
  const c = cable();
  c.catalogLoading = true;
  tell();
  let ok = false;
  try {
    const args = { refresh: Boolean(refresh) };
    if (c.driveId !== null) args.drive = c.driveId;
    const answer = await callCommand("catalog_get", args);
    if (req === side.catalogReq) {
      Object.assign(c, {
        catalog: records(answer && answer.packages), catalogTime: text(answer && answer.time), catalogErrors: records(answer && answer.errors),
        catalogLoaded: true, catalogError: "", catalogGen: c.catalogGen + 1,
      });
      ok = true;
    }
  } catch (err) {
    if (req === side.catalogReq) {
      uiLog.warn("catalog_get failed", err);
      c.catalogError = errorText(err);
      if (refresh) toast(c.catalogError, "err");
    }
  }
  if (req === side.catalogReq) {
    c.catalogLoading = false;
    tell();
  }
  return ok;
}

export async function loadCableSources(force) {
  const c = cable();
  if (!force && (side.sourcesAsked || c.sources !== null)) return c.sources;
  side.sourcesAsked = true;
  try {
    c.sources = records(await callCommand("catalog_sources_get"));
    c.sourcesError = "";
  } catch (err) {
    uiLog.warn("catalog_sources_get failed", err);
    c.sourcesError = errorText(err);
  }
  tell();
  return c.sources;
}

export async function saveCableSources(list) {
  try {
    const answer = await callCommand("catalog_sources_set", { sources: list });
    cable().sources = Array.isArray(answer) ? records(answer) : list;
  } catch (err) {
    uiLog.warn("catalog_sources_set failed", err);
    toast(errorText(err), "err");
    return false;
  }
  tell();
  loadCableCatalog(true);
  return true;
}

// ---- rows ----

function catalogMatch(record) {
  const id = text(record.packageId);
  if (id === "") return null;
  // An included package without its file offers no update.
  const same = cable().catalog.filter((p) => p.id === id && p.unavailable !== true && (text(record.packageSource) === "" || p.source === record.packageSource));
  return same.find((p) => p.installed) ?? same[0] ?? null;
}

const versionRecord = (pkg, version) => (pkg ? records(pkg.versions).find((v) => v.version === version) ?? null : null);

export function cableRow(record, driveId, appPackage = vornPackage()) {
  const match = catalogMatch(record);
  const row = { ...record, drive: driveId };
  row.packageSource = text(record.packageSource) || (match ? text(match.source) : "");
  row.latest = text(record.latest) || (match ? text(match.latest) : "");
  row.isVorn = record.isVorn === true || isVornFolder(record);
  let fromApp = false;
  if (row.isVorn && appPackage && (row.latest === "" || versionCompare(appPackage.version, row.latest) >= 0)) {
    row.latest = appPackage.version;
    fromApp = true;
  }
  row.update = fromApp || typeof record.update !== "boolean"
    ? row.latest !== "" && text(row.version) !== "" && versionCompare(row.latest, row.version) > 0
    : record.update;
  row.vornBundled = row.update && fromApp;
  const v = fromApp ? null : versionRecord(match, row.latest);
  row.vornOnly = row.update && Boolean(v && v.vornOnly);
  return row;
}

export const cableErrorText = (err) => (isCancelled(err) ? t("task.cancelled") : toError(err).code === "busy" ? t("s2.busy") : errorText(err));

// ---- jobs ----

export async function runCableJob(label, work, { quiet = false, cancellable = false, restart = false, ok = null } = {}) {
  const c = cable();
  if (c.job) {
    if (!quiet) toast(t("s2.busy"), "err");
    return { ok: false, error: { code: "busy", message: "", params: {} } };
  }
  const drive = chosenDrive();
  if (!drive) {
    const error = { code: "refused_drive", message: "", params: { reason: "not_connected" } };
    if (!quiet) toast(errorText(error), "err");
    return { ok: false, error };
  }
  c.job = { label, percent: null, text: label, download: 0, canCancel: Boolean(cancellable) };
  tell();
  try {
    const answer = await work(drive.id);
    if (restart) await setRestartPending(true);
    if (ok) toast(ok(answer ?? {}), "ok");
    return { ok: true, res: answer ?? {} };
  } catch (err) {
    if (isCancelled(err)) {
      uiLog.info(label + " on " + drive.path + ": cancelled");
      toast(t("task.cancelled"), "info");
      return { ok: false, error: toError(err), cancelled: true };
    }
    uiLog.error(label + " on " + drive.path + " failed", err);
    if (!quiet) toast(cableErrorText(err), "err");
    return { ok: false, error: toError(err) };
  } finally {
    c.job = null;
    side.facts = "";
    tell();
    await Promise.all([loadDriveState(), loadCableCatalog(false)]);
  }
}

function onDownloadProgress(p) {
  const job = cable().job;
  if (!job || !job.canCancel || !isRecord(p) || typeof p.done !== "number") return;
  job.download = 1;
  if (typeof p.total === "number" && p.total > 0) {
    job.percent = 50 * Math.min(1, p.done / p.total);
    job.text = t("cable.downloading", { done: formatBytes(p.done), total: formatBytes(p.total) });
  } else {
    job.percent = null;
    job.text = t("cable.downloadingSize", { done: formatBytes(p.done) });
  }
  tell();
}

function onInstallProgress(p) {
  const job = cable().job;
  if (!job || !isRecord(p) || !(Number(p.total) > 0)) return;
  job.canCancel = false;
  const frac = Math.min(1, Number(p.done) / Number(p.total));
  const verify = p.phase === "verify";
  const [from, span] = job.download ? (verify ? [75, 25] : [50, 25]) : (verify ? [50, 50] : [0, 50]);
  job.percent = from + span * frac;
  job.text = t(verify ? "s2.phaseVerify" : "s2.phaseCopy", { done: p.done, total: p.total });
  tell();
}

export async function cancelCableJob() {
  try {
    const answer = await callCommand("cancel_task", { kind: "catalog" });
    const n = isRecord(answer) && typeof answer.cancelled === "number" ? answer.cancelled : 0;
    uiLog.info("cancel_task: " + n + " task(s) told to stop");
    if (n === 0 && cable().job) {
      cable().job.canCancel = false;
      toast(t("task.tooLate"), "info");
      tell();
    }
  } catch (err) {
    uiLog.warn("cancel_task failed", err);
  }
}

const installedToast = (name) => (answer) => t("cable.installed", { name, version: text(answer.version) });

export async function installFromCatalog(pkg, version, { quiet = false, toastOk = true } = {}) {
  const found = cable().catalog.find((p) => p.source === pkg.source && p.id === pkg.id) ?? pkg;
  const record = versionRecord(found, version) ?? versionRecord(found, pkg.latest) ?? versionRecord(found, found.latest);
  if (record && record.vornOnly) {
    if (!quiet) toast(t("catalog.vornOnly"), "err");
    return { ok: false, error: { code: "bad_package", message: "", params: {} } };
  }
  const args = { source: pkg.source, id: pkg.id };
  if (version && version !== pkg.latest) args.version = version;
  const drive = chosenDrive();
  if (record && record.needsCpu) {
    const arch = await askCpuKind(drive, false);
    if (!arch) return { ok: false, cancelled: true };
    args.arch = arch;
  }
  const label = t("cable.jobInstall", { name: pkg.name, version: version || pkg.latest || "" });
  const run = () => runCableJob(label, (id) => callCommand("catalog_install_to_drive", { ...args, drive: id }),
    { quiet: true, cancellable: true, restart: true, ok: toastOk ? installedToast(pkg.name) : null });
  let outcome = await run();
  if (!outcome.ok && !outcome.cancelled && outcome.error && outcome.error.code === "invalid_input"
      && outcome.error.params.needsCpu && !args.arch) {
    const arch = await askCpuKind(drive, false);
    if (!arch) return { ok: false, cancelled: true };
    args.arch = arch;
    outcome = await run();
  }
  if (!outcome.ok && !outcome.cancelled && !quiet) toast(cableErrorText(outcome.error), "err");
  return outcome;
}

export function installLocalPackage(path, name, { quiet = false } = {}) {
  const label = t("cable.jobInstall", { name, version: "" }).trim();
  return runCableJob(label, (id) => callCommand("install_package_to_drive", { path, drive: id }),
    { quiet, restart: true, ok: installedToast(name) });
}

export function installVornByCable({ quiet = false, toastOk = true } = {}) {
  const pkg = vornPackage();
  const version = pkg ? pkg.version : "";
  return runCableJob(t("cable.jobInstall", { name: "Velmora", version }), (id) => callCommand("install_vorn_to_drive", { drive: id }),
    { quiet, restart: true, ok: toastOk ? installedToast("Velmora") : null });
}

export async function updateAllByCable(rows) {
  const list = rows.filter((r) => !r.vornOnly);
  if (list.length === 0 && rows.length > 0) {
    toast(t("cable.updatesWifiOnly"), "info");
    return false;
  }
  let count = 0;
  for (const row of list) {
    const outcome = row.vornBundled
      ? await installVornByCable({ toastOk: false })
      : await installFromCatalog({ source: row.packageSource, id: row.packageId, name: row.name, latest: row.latest }, "", { toastOk: false });
    if (!outcome.ok) break;
    count += 1;
  }
  if (count > 0) toast(t("cable.updatedAll", { count }), "ok");
  return count === list.length;
}

export function removeByCable(row, confirmVorn) {
  const args = { folder: row.folder };
  if (confirmVorn) args.confirmVorn = true;
  return runCableJob(t("cable.jobRemove", { name: row.name }), (id) => callCommand("drive_remove", { drive: id, ...args }),
    { ok: () => t(confirmVorn ? "cable.vornRemoved" : "cable.removed", { name: row.name }) });
}

export const restoreByCable = (b) => runCableJob(t("cable.jobRestore", { name: b.folder }),
  (id) => callCommand("drive_restore", { drive: id, path: b.path }), { restart: true, ok: () => t("cable.restored", { name: b.folder }) });

export const deleteBackupByCable = (b) => runCableJob(t("cable.jobDelete", { name: b.folder }),
  (id) => callCommand("drive_delete_backup", { drive: id, path: b.path }), { ok: () => t("cable.backupDeleted", { name: b.folder }) });

export async function ejectCableDrive() {
  const c = cable();
  const drive = chosenDrive();
  if (!drive || c.job) return false;
  const name = driveName(drive);
  try {
    const answer = await callCommand("eject_drive", { drive: drive.id });
    if (!(isRecord(answer) && answer.ok === true)) {
      uiLog.warn("eject " + drive.path + ": the answer was not ok");
      c.ejected = { ok: false, name, inUse: false, detail: "" };
      tell();
      return false;
    }
  } catch (err) {
    uiLog.warn("eject " + drive.path + " failed", err);
    c.ejected = { ok: false, name, inUse: toError(err).params.reason === "in_use", detail: errorDetail(err) };
    tell();
    return false;
  }
  uiLog.info("ejected " + drive.path);
  Object.assign(c, { ejected: { ok: true, name }, ejectedId: drive.id, driveId: null, state: null, lost: false });
  side.facts = "";
  tell();
  return true;
}

// ---- what the frame reads in this mode ----

export const cableOps = {
  catalogModel() {
    const c = cable();
    return {
      packages: c.catalog, errors: catalogErrorNotes(c.catalogErrors), time: c.catalogTime, gen: c.catalogGen,
      loaded: c.catalogLoaded, loading: c.catalogLoading, error: c.catalogLoaded ? "" : c.catalogError,
    };
  },
  installedRows: () => (cable().state ? cable().state.plugins.map((p) => cableRow(p, cable().driveId)) : null),
  backupRows: () => (cable().state ? cable().state.backups.map((b) => ({ ...b, drive: driveName(chosenDrive()) })) : null),
  updateCount: () => (cableOps.installedRows() ?? []).filter((r) => r.update).length,
  runningJobLabel: () => (cable().job ? cable().job.label : ""),
  deviceArch: () => "",
  canAct: () => chosenDrive() !== null,
  installVersion: (pkg, version) => installFromCatalog(pkg, version),
  updateOne: (row) => (row.vornBundled ? installVornByCable()
    : installFromCatalog({ source: row.packageSource, id: row.packageId, name: row.name, latest: row.latest }, "")),
  updateAll: (rows) => updateAllByCable(rows),
  removePlugin: (row, confirmVorn) => removeByCable(row, confirmVorn),
  restoreBackup: restoreByCable,
  deleteBackup: deleteBackupByCable,
  refreshCatalog: () => loadCableCatalog(true),
  cancelJob: cancelCableJob,
  sources: () => cable().sources,
  async saveSources(list) {
    if (!(await saveCableSources(list))) return false;
    toast(t("common.saved"), "ok");
    return true;
  },
};

// ---- the drive view and the cable banner ----

function ejectFailureNote(ejected) {
  return note("warn", t("s3.failed"), ejected.inUse ? el("p", { text: t("s3.inUse") }) : null,
    el("p", { text: t(pickByOs("s3.manualWin", "s3.manualMac", "s3.manualLinux")) }),
    ejected.detail ? el("details", {}, el("summary", { text: t("common.details") }), el("pre", { text: ejected.detail })) : null);
}

export function renderDriveView(switchMode) {
  const c = cable();
  const useWifi = () => el("button", { type: "button", class: "btn primary", onclick: () => switchMode("wifi") }, icon("wifi"), t("cable.useWifi"));
  const sig = JSON.stringify([getLanguage(), c.drives, c.usb, c.drivesError, c.ejected, c.lost, uiState.settings.lastHost, hostOs(), side.refusedOpen]);
  const box = byId("cableDrives");
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.getAttribute("data-drive") : null;
  renderIfChanged(box, sig, () => {
    const out = [];
    if (c.ejected && c.ejected.ok) out.push(note("ok", t("cable.ejected", { drive: c.ejected.name }), el("p", { text: t("cable.ejectedNext") }), useWifi()));
    if (c.ejected && !c.ejected.ok) out.push(ejectFailureNote(c.ejected));
    if (c.lost) out.push(note("warn", t("cable.lost")));
    const notes = c.ejected && c.ejected.ok ? [] : cableStateNotes(c.usb, c.drives, [el("p", {}, useWifi())]);
    out.push(...notes);
    out.push(el("h3", {}, t("s1.drives"), " ", el("span", { class: "live muted", text: t("s1.watching") })));
    out.push(el("div", { role: "radiogroup", "aria-label": t("s1.drives"), class: "drive-list" },
      driveListView(c.drives, c.driveId, chooseCableDrive, c.drivesError, notes.length > 0 ? null : el("p", {}, useWifi()),
        { open: side.refusedOpen, onToggle: (open) => { side.refusedOpen = open; } })));
    return out;
  });
  if (focused) {
    const again = box.querySelector(`[data-drive="${CSS.escape(focused)}"]`);
    if (again && document.activeElement !== again) again.focus();
  }
}

export const closeRefusedDrives = () => { side.refusedOpen = false; };

export function renderCableBanner(hidden, guardedRun) {
  const box = byId("cableBanner");
  const c = cable();
  const drive = chosenDrive();
  box.hidden = hidden || !drive;
  if (box.hidden) return;
  const state = c.state;
  const noVorn = Boolean(state) && !state.plugins.some((p) => p.isVorn === true || isVornFolder(p)) && !drive.vornInstalled;
  const sig = JSON.stringify([getLanguage(), drive.id, otherChoosable().length, noVorn, c.ejected && !c.ejected.ok ? c.ejected : null, Boolean(c.job), hostOs(), Boolean(vornPackage())]);
  renderIfChanged(box, sig, () => [
    note("info", t("cable.takesEffect"),
      el("div", { class: "actions" },
        otherChoosable().length > 0 ? el("button", { type: "button", class: "btn secondary", id: "cableOther", disabled: Boolean(c.job), onclick: chooseOtherDrive, text: t("cable.otherDrive") }) : null,
        el("button", { type: "button", class: "btn secondary", id: "ejectBtn", disabled: Boolean(c.job), onclick: (e) => guardedRun(e.currentTarget, ejectCableDrive) }, icon("eject"), t("cable.eject")))),
    c.ejected && !c.ejected.ok ? ejectFailureNote(c.ejected) : null,
    noVorn ? note("info", t("cable.noVorn"),
      el("button", { type: "button", class: "btn primary", id: "cableInstallVorn", disabled: Boolean(c.job) || !vornPackage(),
        onclick: (e) => guardedRun(e.currentTarget, () => installVornByCable()) }, icon("plus"), t("cable.installVorn"))) : null,
  ]);
}

export function setupCable() {
  listenEvent("download-progress", onDownloadProgress);
  listenEvent("install-progress", onInstallProgress);
}
