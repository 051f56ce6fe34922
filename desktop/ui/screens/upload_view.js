// The manager's Upload view: a package zip from this computer is checked by
// the backend, shown with its facts, and sent: over Wi-Fi to the device,
// which installs it as a queued job whose result turns up in its history,
// or by cable straight onto the chosen drive.
import { callCommand, listenEvent, pickPackageFile, uiLog } from "../bridge.js";
import { toast } from "../dialogs.js";
import { errorDetail, errorText, isCancelled, warningTexts } from "../errors.js";
import {
  baseName, bulletList, busyLine, byId, el, errorNote, icon, isZipPath, joinDot, note, progressBar, replaceContent, setProgress,
} from "../helpers.js";
import { formatBytes, getLanguage, t } from "../i18n/i18n.js";
import { showScreen } from "../routing.js";
import { uiState } from "../state.js";
import { driveName } from "./drive_picker.js";
import { cableErrorText, chosenDrive, installLocalPackage, onCableChange } from "./manager_cable.js";
import { onPoll, setHistoryBaseline, takeHistoryBaseline, withPollPaused } from "./manager_wifi.js";
import { managerState, ops, registerManagerView, renderTopBar } from "./manager.js";
import { kindText, packageTile } from "./catalog_view.js";

export const IDLE_POLLS = 3;

export const uploadState = {
  path: null, info: null, infoMode: "", checking: false, error: null, drive: "", sending: false,
  progress: null, dragging: false, waiting: null, result: null,
};

const isCable = () => uiState.mode === "cable";
const text = (v) => (typeof v === "string" ? v : "");
const inspectMode = () => (isCable() ? "cable" : "upload");
let request = 0;
let lastSig = "";

const sendingListeners = new Set();
export const isSending = () => uploadState.sending;
export function onSendingChange(listener) {
  sendingListeners.add(listener);
  return () => sendingListeners.delete(listener);
}

function setSending(on) {
  uploadState.sending = on;
  for (const listener of [...sendingListeners]) listener(on);
}

const redraw = () => {
  if (uiState.screen === "manager" && managerState.shown === "upload") renderUpload();
};

export function inspectPackage(path, mode) {
  if (!isZipPath(path)) return Promise.reject({ code: "bad_package", message: "not a .zip file", params: { reason: "not_zip" } });
  return callCommand("inspect_package", { path, mode });
}

export async function inspectUpload(path) {
  if (uploadState.sending) return;
  const mine = ++request;
  const mode = inspectMode();
  Object.assign(uploadState, { path, info: null, infoMode: mode, error: null, checking: true, result: null });
  redraw();
  try {
    const info = await inspectPackage(path, mode);
    if (mine !== request) return;
    uploadState.info = info && typeof info === "object" ? info : {};
  } catch (err) {
    if (mine !== request) return;
    uiLog.warn("inspect_package refused a package", err);
    uploadState.error = { text: errorText(err), detail: errorDetail(err) };
    uploadState.path = null;
  }
  uploadState.checking = false;
  redraw();
}

export function resetUploadForMode() {
  if (uploadState.sending) return;
  Object.assign(uploadState, { waiting: null, result: null, error: null });
  // A package handed over with the switch is inspected when it arrives.
  if (uploadState.path && uploadState.infoMode !== inspectMode() && uiState.pendingPackage !== uploadState.path) inspectUpload(uploadState.path);
}

export function handleDrop(paths) {
  uploadState.dragging = false;
  const zip = (Array.isArray(paths) ? paths : []).find((p) => isZipPath(p));
  if (zip) {
    inspectUpload(zip);
    return;
  }
  uploadState.error = { text: t("upload.notZip"), detail: "" };
  redraw();
}

export function setDragging(on) {
  uploadState.dragging = Boolean(on);
  redraw();
}

export function expectUploadResult(pkg, path, baseline) {
  Object.assign(uploadState, {
    path: null, info: null, error: null, result: null,
    waiting: { name: text(pkg && pkg.name), file: baseName(path), folder: text(pkg && pkg.folder), idlePolls: 0 },
  });
  setHistoryBaseline(baseline);
}

export function showUploadResult(pkg, answer) {
  Object.assign(uploadState, { path: null, info: null, error: null, waiting: null, result: { name: text(pkg && pkg.name), ok: true, cable: answer ?? {} } });
  redraw();
}

async function pick() {
  let path;
  try {
    path = await pickPackageFile();
  } catch (err) {
    uiLog.error("file picker failed", err);
    toast(errorText(err), "err");
    return;
  }
  if (path) inspectUpload(path);
}

// ---- sending ----

function targetDrives() {
  const s = uiState.vorn.state;
  return s ? s.drives.filter((d) => text(d.problemCode) === "" && text(d.problem) === "") : [];
}

function chooseDrive() {
  const drives = targetDrives();
  if (drives.some((d) => d.mount === uploadState.drive)) return uploadState.drive;
  const pick = drives.find((d) => d.target) ?? drives[0];
  uploadState.drive = pick ? text(pick.mount) : "";
  return uploadState.drive;
}

const cableJobRuns = () => Boolean(uiState.cable.job);

function canSend() {
  if (isCable()) return chosenDrive() !== null && !cableJobRuns();
  return chooseDrive() !== "" && uiState.vorn.online;
}

async function sendUpload() {
  if (!uploadState.info || uploadState.sending) return;
  const path = uploadState.path;
  const info = uploadState.info;
  const name = text(info.name) || baseName(path);
  if (isCable()) {
    Object.assign(uploadState, { error: null, result: null });
    setSending(true);
    redraw();
    const outcome = await installLocalPackage(path, name, { quiet: true });
    if (outcome.ok) Object.assign(uploadState, { result: { name, ok: true, cable: outcome.res }, path: null, info: null });
    else if (!outcome.cancelled && !isCancelled(outcome.error)) uploadState.error = { text: cableErrorText(outcome.error), detail: errorDetail(outcome.error) };
    setSending(false);
    redraw();
    return;
  }
  const drive = chooseDrive();
  if (!drive) return;
  Object.assign(uploadState, { progress: null, error: null });
  setSending(true);
  redraw();
  try {
    await withPollPaused(() => callCommand("vorn_upload", { host: uiState.host, path, drive }));
    Object.assign(uploadState, { path: null, info: null, waiting: { name, file: baseName(path), folder: text(info.folder), idlePolls: 0 } });
  } catch (err) {
    uiLog.error("vorn_upload failed", err);
    uploadState.error = { text: errorText(err), detail: errorDetail(err) };
  }
  setSending(false);
  redraw();
}

// The device's answer to a sent package: the last new history entry that
// names its file or folder; three idle polls without one end the wait.
function watchHistory(state, fresh) {
  const w = uploadState.waiting;
  if (!w) return;
  const names = (entry) => {
    const s = String(entry.text ?? "");
    return (w.file !== "" && s.includes(w.file)) || (w.folder !== "" && s.includes(w.folder));
  };
  const found = fresh.filter(names).at(-1);
  if (found) {
    uploadState.result = { name: w.name, ok: found.ok === true, text: String(found.text ?? "") };
  } else {
    const job = state.job || {};
    if (job.busy === true || Number(job.queued) > 0) return;
    w.idlePolls += 1;
    if (w.idlePolls < IDLE_POLLS) return;
    uploadState.result = { name: w.name, ok: null, text: "" };
  }
  uploadState.waiting = null;
  redraw();
}

function onUploadProgress(p) {
  if (!uploadState.sending || isCable()) return;
  uploadState.progress = p && typeof p === "object" ? p : null;
  drawProgress();
}

function drawProgress() {
  if (!uploadState.sending || !byId("upload")) return;
  if (isCable()) {
    const job = uiState.cable.job;
    setProgress("upload", job ? job.percent : null, job ? job.text || job.label : "");
    return;
  }
  const p = uploadState.progress;
  const sent = p ? Number(p.sent) || 0 : 0;
  const total = p ? Number(p.total) || 0 : 0;
  if (total > 0) {
    const percent = Math.min(100, Math.round((100 * sent) / total));
    setProgress("upload", percent, t("upload.progressBytes", { percent, sent: formatBytes(sent), total: formatBytes(total) }));
  } else {
    setProgress("upload", 0, t("upload.progress", { percent: 0 }));
  }
}

// ---- drawing ----

const archWord = (arch) => t(arch === "arm64" ? "upload.arm64" : "upload.arm32");

export function packageFacts(info, arch) {
  const facts = [];
  const fact = (label, value) => facts.push(el("dt", { text: label }), el("dd", {}, value));
  if (text(info.manufacturer)) fact(t("upload.maker"), text(info.manufacturer));
  if (text(info.version)) fact(t("upload.version"), text(info.version));
  if (kindText(info.kind)) fact(t("upload.kind"), kindText(info.kind));
  if (typeof info.size === "number") fact(t("upload.size"), formatBytes(info.size));
  const builds = info.arch && typeof info.arch === "object" ? info.arch : {};
  fact(t("upload.arch"), el("ul", { class: "arch-list" }, ["arm64", "arm32"].map((a) => el("li", { class: builds[a] ? "yes" : "no" },
    icon(builds[a] ? "check" : "x", builds[a] ? "yes" : "no"), archWord(a)))));
  const out = [el("dl", { class: "facts" }, facts)];
  if ((arch === "arm64" || arch === "arm32") && !builds[arch]) out.push(note("warn", t("upload.archMismatch", { arch })));
  const warnings = warningTexts(info);
  if (warnings.length > 0) out.push(note("warn", t("upload.warnings"), bulletList(warnings)));
  return out;
}

function resultNote(r) {
  if (r.cable) {
    const replaced = text(r.cable.replacedVersion);
    return note("ok", t("cable.installed", { name: r.name, version: text(r.cable.version) }),
      replaced ? el("p", { text: t("s2.replaced", { version: replaced }) }) : null, el("p", { text: t("cable.takesEffect") }));
  }
  if (r.ok === null) return note("info", t("upload.finishedUnknown", { name: r.name }));
  if (r.ok) return note("ok", t("upload.installed", { name: r.name }), r.text ? el("p", { text: r.text }) : null);
  return note("warn", t("upload.failed", { name: r.name }), r.text ? el("p", { text: r.text }) : null);
}

function otherModeButton() {
  const s = uploadState;
  if (isCable() && !(uiState.host || uiState.settings.lastHost)) return null;
  const to = isCable() ? "wifi" : "cable";
  return el("button", { type: "button", class: "btn secondary", id: "uploadOther", disabled: s.sending, onclick: () => {
    uiState.pendingPackage = s.path;
    showScreen("manager", { mode: to });
  } }, icon(to === "wifi" ? "wifi" : "usb"), t(to === "wifi" ? "upload.wifi" : "upload.cable"));
}

function targetPart() {
  if (isCable()) {
    const d = chosenDrive();
    if (!d) return el("p", { class: "field-error", text: t("s2.noDrive") });
    return el("dl", { class: "facts" }, el("dt", { text: t("upload.drive") }), el("dd", { text: joinDot(driveName(d), d.path) }));
  }
  const drives = targetDrives();
  const chosen = chooseDrive();
  if (chosen === "") return el("p", { class: "field-error", id: "uploadNoDrive", text: t("upload.noDrive") });
  const select = el("select", { id: "uploadDrive", disabled: uploadState.sending },
    drives.map((d) => el("option", { value: text(d.mount), text: joinDot(text(d.name), t("common.free", { size: formatBytes(d.free) })) })));
  select.value = chosen;
  select.addEventListener("change", () => { uploadState.drive = select.value; });
  return el("label", { class: "field" }, el("span", { text: t("upload.drive") }), select);
}

function packageCard() {
  const s = uploadState;
  const info = s.info;
  const name = text(info.name) || baseName(s.path);
  const cable = isCable();
  const main = el("button", { type: "button", class: "btn primary", id: "uploadSend", disabled: s.sending || !canSend(), onclick: sendUpload },
    icon(cable ? "drive" : "upload"), t(cable ? "upload.btnCable" : "upload.btn"));
  return el("div", { class: "panel upload-card" },
    el("div", { class: "cat-head" }, packageTile(name, "", "sm"),
      el("div", {}, el("h3", { text: t("common.nameVersion", { name, version: text(info.version) }).trim() }), el("p", { class: "muted mono", text: baseName(s.path) }))),
    packageFacts(info, ops().deviceArch()),
    targetPart(),
    progressBar("upload", { big: true, hidden: !s.sending }),
    el("div", { class: "actions" }, main,
      el("button", { type: "button", class: "btn ghost", id: "uploadAnother", disabled: s.sending, onclick: pick, text: t("upload.another") }),
      otherModeButton()));
}

function content() {
  const s = uploadState;
  const compact = Boolean(s.path) || s.checking;
  const zone = el("button", { type: "button", id: "dropZone", class: "drop-zone" + (compact ? " compact" : "") + (s.dragging ? " dragging" : ""),
    disabled: s.sending, onclick: pick }, icon("upload", "big"), el("span", { text: t(s.dragging ? "upload.dropNow" : "upload.drop") }));
  return [
    zone,
    s.checking ? busyLine(t("upload.checking"), el("span", { class: "mono", text: baseName(s.path) })) : null,
    s.waiting ? busyLine(t("upload.queued", { name: s.waiting.name })) : null,
    s.result ? resultNote(s.result) : null,
    s.info && s.path && !s.checking ? packageCard() : null,
    s.error ? errorNote(s.error, "warn") : null,
    note("warn", t("upload.warn")),
  ];
}

export function renderUpload() {
  const cable = isCable();
  byId("uploadLead").textContent = t(cable ? "upload.leadCable" : "upload.lead");
  byId("uploadGithub").disabled = uploadState.sending || cableJobRuns();
  const sig = JSON.stringify([getLanguage(), uiState.mode, cable ? null : targetDrives(), cable ? chosenDrive() : null, cableJobRuns(),
    { ...uploadState, progress: null }, uiState.vorn.online, ops().deviceArch(), uiState.settings.lastHost, uiState.host]);
  if (sig !== lastSig) {
    lastSig = sig;
    replaceContent(byId("uploadArea"), content());
  }
  drawProgress();
}

// What a screen that sends a package itself (the GitHub screen) needs of the
// manager: the drive, the history baseline, the cable install and this
// view's result, tile and facts.
export const handOverHooks = () => ({
  chosenDrive, takeHistoryBaseline, expectUploadResult, installLocalPackage, showUploadResult, cableErrorText, onCableChange,
  packageTile, packageFacts, deviceArch: () => ops().deviceArch(),
});

export function setupUploadView() {
  byId("uploadGithub").addEventListener("click", () => showScreen("github", { returnTo: "manager" }));
  listenEvent("upload-progress", onUploadProgress);
  onPoll(watchHistory);
  onSendingChange(() => renderTopBar());
  registerManagerView("upload", renderUpload, {
    modeChanged: resetUploadForMode,
    drop: handleDrop,
    dragOver: setDragging,
    busy: isSending,
  });
  const handed = managerState.handedPaths;
  managerState.handedPaths = null;
  if (handed) handleDrop(handed);
}
