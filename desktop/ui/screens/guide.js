// The install guide: from a bare MPC on the cable to a paired Velmora.
// This file holds the frame and the cable road (prepare, connect, install,
// eject); the waiting steps after it live in guide_final.js.
import { callCommand, listenEvent, uiLog } from "../bridge.js";
import { pictureThumb } from "../dialogs.js";
import { errorDetail, errorText, toError } from "../errors.js";
import { askExportDiagnostics } from "../frame.js";
import { bulletList, busyLine, byId, el, errorDetails, icon, note, progressBar, renderIfChanged, replaceContent, setProgress } from "../helpers.js";
import { formatBytes, t } from "../i18n/i18n.js";
import { registerScreen, showScreen } from "../routing.js";
import { loadAppInfo, onAppInfo, saveSettings, uiState } from "../state.js";
import {
  cableStateNotes, driveListView, driveName, driveWarnings, isUsable, listDrivesWithUsb, pickByOs, pickMpcDrive,
  spaceNeeded, usbModel, vornOnDrive,
} from "./drive_picker.js";
import { finalPanel, goToPairing, isFinalStep, startFinalWatches, stopFinalWatches } from "./guide_final.js";

export const GUIDE_STEPS = Object.freeze(["prepare", "connect", "install", "eject", "standalone", "enable", "launch", "play"]);

const HOUR = 3600000;

export function canResumeGuide(guide, steps, now) {
  if (!guide || typeof guide.step !== "string") return false;
  const index = steps.indexOf(guide.step);
  if (index <= steps.indexOf("connect")) return false;
  const at = guide.at;
  return typeof at === "number" && at > 0 && at <= now + 60000 && now - at < 168 * HOUR;
}

export function resumeStep(step) {
  if (step === "install" || step === "eject") return "connect";
  return GUIDE_STEPS.includes(step) ? step : "prepare";
}

export const GUIDE_INSTRUCTIONS = Object.freeze({
  connect: Object.freeze([{ text: "s1.i1" }, { text: "s1.i2" }, { text: "mpc.menu", picture: "menu3" }, { text: "s1.i3", picture: "computer4" }, { text: "s1.i4", picture: "controller5" }]),
  standalone: Object.freeze([{ text: "standalone.i1", picture: "standalone1" }, { text: "standalone.i2" }]),
  enable: Object.freeze([{ text: "mpc.menu", picture: "menu1" }, { text: "s4.i1", picture: "preferences2" }, { text: "s4.i2", picture: "enhancements3" }, { text: "s4.i3" }, { text: "s4.i4" }]),
  launch: Object.freeze([{ text: "s5.i1", picture: "newTrack1" }, { text: "s5.i1b", picture: "pluginType2" }, { text: "s5.i2", picture: "notLoggedIn3" },
    { text: "s5.i3", picture: "pluginField4" }, { text: "mpc.maker", picture: "pickVorn5", params: { name: "OLVOMPC" } }, { text: "mpc.plugin", params: { name: "Velmora" } },
    { text: "mpc.select" }, { text: "s5.i5", picture: "pluginArrow8" }, { text: "s5.i6", picture: "vornTab9" }]),
  quellis: Object.freeze([{ text: "play.quellis1" }, { text: "mpc.maker", picture: "pickQuellis2", params: { name: "Olvo Plugins" } }, { text: "mpc.plugin", params: { name: "Quellis" } },
    { text: "mpc.select" }, { text: "play.quellis2" }]),
  ambrel: Object.freeze([{ text: "play.ambrel1", picture: "trackMixer1" }, { text: "play.ambrel1b", picture: "mixerEffects2" }, { text: "play.ambrel1c" },
    { text: "mpc.maker", picture: "pickAmbrel4", params: { name: "Olvo Plugins" } }, { text: "mpc.plugin", params: { name: "Ambrel" } }, { text: "mpc.select" }, { text: "play.ambrel2" }]),
});

export const instructionList = (list, common) => el("ol", { class: "instructions" },
  list.map((item, i) => el("li", {}, el("span", { class: "num", text: String(i + 1) }), el("span", { text: t(item.text, item.params ?? common) }),
    item.picture ? pictureThumb(item.picture) : null)));

export const guideState = {
  step: 0, returnTo: "start", ready: false, resumed: false, net: null,
  drives: null, drivesError: "", usb: null, model: "", selected: null, chosen: false, otherDrives: false,
  demo: true, installing: false, stage: null, progress: null, result: null, installError: null, demoResults: [], demoSaved: false, viaCable: true,
  ejecting: false, ejected: null, ejectGone: false, ejectError: null,
  leftCm: false, found: null, fresh: null, paired: "", denied: false, launchAt: 0, trouble: "",
  savedSig: "", driveWatch: { running: false, gen: 0, timer: null },
};

const stepId = () => GUIDE_STEPS[guideState.step];
const guideShows = () => uiState.screen === "guide";

export function includedPlugins() {
  const list = uiState.info && Array.isArray(uiState.info.olvoPlugins) ? uiState.info.olvoPlugins : [];
  return list.filter((p) => p && p.bundled && typeof p.id === "string" && p.id !== "" && typeof p.folder === "string" && p.folder !== "");
}
// A build without the plugins' zips still lists them, marked unavailable.
export const isUnavailable = (p) => Boolean(p) && p.unavailable === true;
export const installableIncluded = () => includedPlugins().filter((p) => !isUnavailable(p));
const packageSize = (p) => (p && Array.isArray(p.versions) && p.versions[0] && typeof p.versions[0].size === "number" ? p.versions[0].size : 0);
const demoPackages = () => (guideState.demo ? installableIncluded() : []);
const missingDemos = (drive) => demoPackages().filter((p) => !(drive && Array.isArray(drive.plugins) && drive.plugins.includes(p.folder)));
const vornPackage = () => (uiState.info && uiState.info.vornPackage && typeof uiState.info.vornPackage.version === "string" ? uiState.info.vornPackage : null);

const usableDrives = () => (guideState.drives || []).filter(isUsable);
export const selectedDrive = () => usableDrives().find((d) => d.id === guideState.selected) ?? null;

function spaceForDrive(drive) {
  const pkg = vornPackage();
  const on = vornOnDrive(drive, pkg && pkg.version);
  const sizes = [];
  if (pkg && (on === null || on.state === "older")) sizes.push(pkg.size);
  for (const p of missingDemos(drive)) sizes.push(packageSize(p));
  return spaceNeeded(sizes);
}

// ---- entering, moving, saving ----

function enterGuide(options = {}) {
  const paired = typeof options.paired === "string" ? options.paired : "";
  const saved = options.resume || paired !== "" ? uiState.settings.guide : null;
  const step = paired !== "" ? "play" : saved ? resumeStep(saved.step) : "prepare";
  Object.assign(guideState, {
    step: GUIDE_STEPS.indexOf(step), returnTo: options.returnTo === "manager" ? "manager" : "start",
    drivesError: "", installing: false, ejecting: false, progress: null, result: null, installError: null, ejected: null, ejectError: null,
    found: null, fresh: null, stage: null, usb: null, ejectGone: false, denied: false, otherDrives: false, leftCm: false, demoResults: [],
    // A resume at the saved step keeps its time: `at` says when the step was reached.
    savedSig: saved ? JSON.stringify([saved.step, saved.viaCable, Boolean(saved.demoInstalled)]) : "",
    viaCable: saved ? saved.viaCable : true, ready: Boolean(saved) || paired !== "", resumed: Boolean(saved) && paired === "",
    demoSaved: Boolean(saved && saved.demoInstalled),
    paired: paired !== "" ? paired : step === "play" ? uiState.settings.lastHost ?? "" : "",
  });
  if (!saved) Object.assign(guideState, { launchAt: 0, trouble: "" });
  if (step === "prepare") loadNetworkFacts();
  renderGuide();
}

function leaveGuide() {
  stopDriveWatch();
  stopFinalWatches();
}

export function goToStep(index) {
  if (index < 0) {
    showScreen(guideState.returnTo === "manager" ? "manager" : "start", {});
    return;
  }
  if (index >= GUIDE_STEPS.length) {
    finishGuide();
    return;
  }
  guideState.step = index;
  if (stepId() === "install") {
    guideState.installError = null;
    if (guideState.result && guideState.result.driveId !== guideState.selected) guideState.result = null;
  }
  if (stepId() === "prepare" && guideState.net === null) loadNetworkFacts();
  renderGuide();
  byId("guidePanel").focus();
}

export function finishGuide() {
  stopFinalWatches();
  if (!guideState.paired) {
    goToPairing();
    return;
  }
  const host = guideState.paired;
  saveSettings({ lastHost: host, guide: null }).then(() => showScreen("manager", { mode: "wifi", host }));
}

function saveGuideProgress() {
  if (stepId() === "prepare") return;
  const demoInstalled = guideState.demoSaved || guideState.demoResults.some((r) => r.ok);
  const sig = JSON.stringify([stepId(), guideState.viaCable, demoInstalled]);
  if (sig === guideState.savedSig) return;
  guideState.savedSig = sig;
  saveSettings({ guide: { step: stepId(), viaCable: guideState.viaCable, demoInstalled, at: Date.now() } });
}

async function loadNetworkFacts() {
  try {
    const answer = await callCommand("network_diagnose", {});
    guideState.net = answer !== null && typeof answer === "object" && !Array.isArray(answer) ? answer : null;
  } catch (err) {
    guideState.net = null;
    uiLog.warn("network_diagnose for the first step failed", err);
  }
  if (guideShows() && stepId() === "prepare") renderGuide();
}

function advanceGuide() {
  const id = stepId();
  if (id === "prepare" && !guideState.ready) return;
  if (id === "connect") {
    const drive = selectedDrive();
    if (!drive) return;
    const pkg = vornPackage();
    const on = vornOnDrive(drive, pkg && pkg.version);
    if (on && on.state !== "older") keepInstalledVorn(drive, on);
    else {
      goToStep(GUIDE_STEPS.indexOf("install"));
      installVornAndDemos();
    }
    return;
  }
  if (id === "launch") {
    goToPairing();
    return;
  }
  goToStep(guideState.step + 1);
}

// ---- the drive watch of the connect step ----

function stopDriveWatch() {
  const w = guideState.driveWatch;
  w.running = false;
  w.gen += 1;
  clearTimeout(w.timer);
}

function startDriveWatch() {
  const w = guideState.driveWatch;
  if (w.running) return;
  w.running = true;
  w.gen += 1;
  const gen = w.gen;
  const pass = async () => {
    try {
      const { usb, drives } = await listDrivesWithUsb();
      if (w.gen !== gen) return;
      guideState.drives = drives;
      guideState.usb = usb;
      if (usbModel(usb)) guideState.model = usbModel(usb);
      guideState.drivesError = "";
    } catch (err) {
      if (w.gen !== gen) return;
      if (guideState.drivesError === "") uiLog.warn("list_drives failed", err);
      guideState.drivesError = errorText(err);
    }
    if (!w.running || w.gen !== gen || !guideShows() || stepId() !== "connect") return;
    chooseDrive();
    drawConnectParts();
    drawFoot();
    w.timer = setTimeout(pass, 1500);
  };
  pass();
}

function chooseDrive() {
  const usable = usableDrives();
  if (!usable.some((d) => d.id === guideState.selected)) guideState.chosen = false;
  if (!guideState.chosen) guideState.selected = pickMpcDrive(usable);
}

function pickDrive(id) {
  guideState.selected = id;
  guideState.chosen = true;
  drawConnectParts();
  drawFoot();
}

// ---- drawing ----

const part = (id) => el("div", { id });
// Notes that change while the user waits on the step (a cable, a drive) are read out.
const livePart = (id) => el("div", { id, "aria-live": "polite" });

function demoSwitch() {
  const plugins = installableIncluded();
  if (plugins.length === 0) return null;
  const box = el("input", { type: "checkbox", id: "guideDemo", checked: guideState.demo, disabled: guideState.installing });
  box.addEventListener("change", () => {
    guideState.demo = box.checked;
    if (stepId() === "connect") drawConnectParts();
    else renderGuide();
    drawFoot();
  });
  const size = plugins.reduce((sum, p) => sum + packageSize(p), 0);
  return el("label", { class: "check-row demo-switch" }, box, " ", el("span", { text: t("s2.demo") }),
    el("span", { class: "muted help", text: t("s2.demoHelp", { size: formatBytes(size) }) }));
}

function connectPanel() {
  return [
    guideState.resumed ? note("info", t("guide.resumed")) : null,
    el("h2", { text: t("s1.title") }),
    part("guideHow"), livePart("guideCable"), livePart("guideDriveNotes"),
    el("h3", {}, el("span", { text: t("s1.drives") }), " ", el("span", { class: "live muted", text: t("s1.watching") })),
    el("div", { id: "guideDrives", class: "drive-list", role: "radiogroup" }),
    el("p", { text: t("s1.alt") }), demoSwitch(),
  ];
}

function drawConnectParts() {
  if (!byId("guideDrives")) return;
  const drives = guideState.drives;
  const anyUsable = usableDrives().length > 0;
  renderIfChanged(byId("guideHow"), [document.documentElement.lang, anyUsable], () => {
    const list = instructionList(GUIDE_INSTRUCTIONS.connect);
    return anyUsable ? el("details", { class: "how" }, el("summary", { text: t("s1.howConnect") }), list) : list;
  });
  const cableSig = drives === null ? "none" : JSON.stringify([document.documentElement.lang, guideState.usb,
    drives.filter((d) => isUsable(d) || d.external).map((d) => [d.id, d.kind, d.reasonCode])]);
  renderIfChanged(byId("guideCable"), cableSig, () => (drives === null ? [] : cableStateNotes(guideState.usb, drives)));
  replaceContent(byId("guideDriveNotes"), driveNotes());
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.drive : undefined;
  const list = byId("guideDrives");
  const help = guideState.usb && guideState.usb.supported ? null : [];
  replaceContent(list, driveListView(drives, guideState.selected, pickDrive, guideState.drivesError, help,
    { open: guideState.otherDrives, onToggle: (open) => { guideState.otherDrives = open; } }));
  if (focused !== undefined) {
    const again = [...list.querySelectorAll(".drive-card")].find((c) => c.dataset.drive === focused);
    if (again) again.focus();
  }
}

function driveNotes() {
  const drive = selectedDrive();
  if (!drive) return [];
  const pkg = vornPackage();
  const bundled = pkg ? pkg.version : "";
  const needed = spaceForDrive(drive);
  const on = vornOnDrive(drive, bundled);
  const out = [];
  if (on && on.state === "older") out.push(note("info", t("s1.vornOlder", { version: on.installed, bundled })));
  else if (on) {
    const again = el("button", { type: "button", class: "btn", disabled: !pkg, onclick: () => { goToStep(GUIDE_STEPS.indexOf("install")); installVornAndDemos(); } },
      icon("refresh"), " ", t("s1.vornReinstall"));
    out.push(note("ok", t("s1.vornThere", { version: on.installed, bundled }), el("p", { text: t("s1.vornKeep") }), again));
  } else {
    const other = usableDrives().find((d) => d.kind === "mpc" && d.id !== drive.id && d.vornInstalled);
    if (other) out.push(note("warn", t("s1.vornElsewhere", { drive: driveName(other), version: String(other.vornInstalled) })));
  }
  for (const code of driveWarnings(drive, needed)) {
    if (code === "mpc_cannot_read") out.push(note("warn", t("s1.fsCannot", { drive: driveName(drive), fs: drive.fs || "?" })));
    if (code === "low_space") out.push(note("warn", t("s1.lowSpace", { drive: driveName(drive), free: formatBytes(drive.free), needed: formatBytes(needed) })));
  }
  return out;
}

function preparePanel() {
  const pkg = vornPackage();
  const media = spaceNeeded([pkg ? pkg.size : 0, ...installableIncluded().map(packageSize)]);
  const net = guideState.net;
  const wifiExtra = [];
  if (net) {
    if (typeof net.wifiName === "string" && net.wifiName !== "") wifiExtra.push(el("p", { text: t("prep.wifiName", { name: net.wifiName }) }));
    if (net.hasLocalAddress === false || (Array.isArray(net.addresses) && net.addresses.length === 0)) wifiExtra.push(note("warn", t("prep.noLan")));
    else if (net.vpnActive === true) wifiExtra.push(note("warn", t("prep.vpn")));
  }
  const item = (key, params, extra) => el("li", {}, el("strong", { text: t("prep." + key + "Title") }),
    el("p", { class: "muted", text: t("prep." + key + "Text", params) }),
    el("details", {}, el("summary", { text: t("prep.how") }), el("p", { text: t("prep." + key + "How1") }), el("p", { text: t("prep." + key + "How2") })), extra);
  return [
    el("h2", { text: t("prep.title") }), el("p", { class: "lead", text: t("prep.lead") }),
    el("ol", { class: "preconditions" }, item("model"), item("os"), item("plugins"), item("wifi", undefined, wifiExtra),
      item("media", { size: formatBytes(media) }), item("cable")),
    guideState.resumed ? null : el("p", { class: "small", text: t("prep.confirmHelp") }),
  ];
}

function resultNotes(withRetry) {
  const out = [];
  const r = guideState.result;
  if (r) {
    const lines = [];
    if (r.replacedVersion) lines.push(el("p", { text: t("s2.replaced", { version: String(r.replacedVersion) }) }));
    if (r.backup) lines.push(el("p", { text: t("s2.backupAt", { path: String(r.backup) }) }));
    out.push(note("ok", r.kept ? t("s2.kept") : t("s2.done", { name: "Velmora", version: String(r.version ?? "") }), lines));
  }
  const results = guideState.demoResults;
  if (results.length > 0) {
    out.push(el("ul", { class: "demo-results" }, results.map((d) => el("li", {}, icon(d.ok ? "check" : "warn"),
      el("span", { text: d.ok ? t("s2.demoDone", { name: d.name, version: String(d.version ?? "") }) : t("s2.demoFailed", { name: d.name }) })))));
  }
  const failed = results.filter((d) => !d.ok);
  if (failed.length > 0) {
    if (withRetry && !guideState.installing) {
      out.push(el("p", { text: failed.length === 1 ? t("s2.demoLaterOne") : t("s2.demoLaterMany", { names: failed.map((d) => d.name).join(", ") }) }));
      out.push(el("button", { type: "button", id: "guideDemoRetry", class: "btn", disabled: !selectedDrive(), onclick: retryFailedDemos }, t("s2.demoRetry")));
    }
    out.push(note("warn", failed.map((d) => d.name + ": " + d.text).join(" "), errorDetails(failed.map((d) => d.detail).join("\n"))));
  }
  return out;
}

function installPanel() {
  const drive = selectedDrive();
  const done = guideState.result !== null && !guideState.installing;
  const kept = Boolean(guideState.result && guideState.result.kept);
  const pkg = vornPackage();
  const info = uiState.info;
  let pkgFact;
  if (kept) pkgFact = t("s2.keptFact", { name: "Velmora", version: String(guideState.result.version) });
  else if (uiState.infoError || (info && !pkg)) pkgFact = "—";
  else if (!info) pkgFact = t("common.loading");
  else pkgFact = t("common.nameVersion", { name: "Velmora", version: pkg.version }) + " · " + formatBytes(pkg.size);
  const installBtn = kept ? null : el("button", {
    type: "button", id: "guideInstall", class: guideState.result ? "btn" : "btn big primary",
    disabled: !drive || !pkg || guideState.installing, onclick: () => installVornAndDemos(),
  }, t(guideState.result ? "s2.installAgain" : "s2.install"));
  const e = guideState.installError;
  return [
    el("h2", { text: t(done ? "s2.titleDone" : drive && drive.mpcMedia === "card" ? "s2.titleCard" : "s2.titleDrive") }),
    done ? null : el("p", { class: "lead", text: t("s2.lead") }),
    el("dl", { class: "facts" }, el("dt", { text: t("s2.drive") }),
      drive ? el("dd", { text: driveName(drive) + " · " + String(drive.path ?? "") }) : el("dd", { class: "field-error", text: t("s2.noDrive") }),
      el("dt", { text: t("s2.package") }), el("dd", { text: pkgFact })),
    info && !pkg && !kept ? note("warn", t("s2.noVornPackage")) : null,
    kept || done ? null : demoSwitch(),
    uiState.infoError ? note("warn", t("s2.infoFailed"), errorDetails(uiState.infoError.detail),
      el("button", { type: "button", class: "btn", onclick: () => loadAppInfo() }, t("common.retry")),
      el("button", { type: "button", class: "btn", onclick: () => askExportDiagnostics() }, t("settings.exportDiag"))) : null,
    guideState.result ? null : installBtn,
    progressBar("install", { big: true, hidden: !guideState.installing }),
    resultNotes(true),
    e ? note("warn", e.text, errorDetails(e.detail), e.lost
      ? el("button", { type: "button", class: "btn", onclick: () => goToStep(GUIDE_STEPS.indexOf("connect")) }, t("s2.lostBack"))
      : e.diag ? el("button", { type: "button", class: "btn", onclick: () => askExportDiagnostics() }, t("settings.exportDiag")) : null) : null,
    guideState.result ? installBtn : null,
  ];
}

function ejectPanel() {
  const drive = selectedDrive();
  const name = drive ? driveName(drive) : "";
  const card = !guideState.viaCable;
  const out = [el("h2", { text: t("s3.title") }), resultNotes(false)];
  if (guideState.ejecting) out.push(busyLine(t("s3.ejecting")));
  if (guideState.ejected === true) {
    out.push(note("ok", t(guideState.ejectGone ? "s3.gone" : "s3.ejected"), el("p", { text: t(card ? "s3.i2card" : "s3.next") })));
  } else if (guideState.ejected === false && guideState.ejectError) {
    out.push(note("warn", t("s3.failed"), guideState.ejectError.inUse ? el("p", { text: t("s3.inUse") }) : null,
      el("p", { text: t(pickByOs("s3.manualWin", "s3.manualMac", "s3.manualLinux")) }), el("p", { text: t("s3.manualThen") }), errorDetails(guideState.ejectError.detail)));
  } else if (!guideState.ejecting) {
    out.push(bulletList([t("s3.i1"), t(card ? "s3.i2card" : "s3.i2")]));
  }
  if (guideState.ejected !== true) {
    out.push(el("button", { type: "button", id: "guideEject", class: "btn primary", disabled: guideState.ejecting || guideState.installing, onclick: () => ejectGuideDrive() },
      icon("eject"), " ", t(guideState.ejecting ? "s3.ejecting" : guideState.ejectError ? "s3.retry" : "s3.eject", { drive: name })));
  }
  return out;
}

function stepper() {
  return GUIDE_STEPS.map((id, i) => {
    const state = i < guideState.step ? "done" : i === guideState.step ? "current" : "";
    return el("li", { class: state, "aria-current": i === guideState.step ? "step" : null, title: t("step." + id) },
      i < guideState.step ? icon("check") : el("span", { class: "num", text: String(i + 1) }), el("span", { text: t("step." + id) }));
  });
}

export function renderGuide() {
  if (!guideShows()) return;
  const id = stepId();
  replaceContent(byId("stepper"), stepper());
  const img = byId("guideImg");
  img.src = "/img/step-" + id + ".svg";
  img.alt = id === "standalone" ? t("standalone.picture") : "";
  const panel = byId("guidePanel");
  if (id === "prepare") replaceContent(panel, preparePanel());
  else if (id === "connect") replaceContent(panel, connectPanel());
  else if (id === "install") replaceContent(panel, installPanel());
  else if (id === "eject") replaceContent(panel, ejectPanel());
  else replaceContent(panel, finalPanel(id));
  // The step's heading names the screen.
  const heading = panel.querySelector("h2");
  if (heading) Object.assign(heading, { id: "guideTitle", tabIndex: -1 }).setAttribute("data-screen-heading", "");
  if (id === "connect") {
    drawConnectParts();
    startDriveWatch();
  } else stopDriveWatch();
  if (isFinalStep(id) && !guideState.paired) startFinalWatches(id);
  else stopFinalWatches(id);
  if (guideState.installing) applyProgress();
  drawFoot();
  saveGuideProgress();
}

function nextButtonState() {
  const id = stepId();
  const drive = selectedDrive();
  const pkg = vornPackage();
  const lowHint = () => (drive && driveWarnings(drive, spaceForDrive(drive)).includes("low_space") ? t("s1.lowSpaceHint", { drive: driveName(drive) }) : "");
  switch (id) {
    case "prepare": return { label: t("common.next"), enabled: guideState.ready, hint: guideState.ready ? "" : t("prep.confirmHint") };
    case "connect": {
      if (!drive) return { label: t("common.next"), enabled: false, hint: t(usableDrives().length > 0 ? "s1.pick" : "s1.waitDrive") };
      if (uiState.infoError) return { label: t("common.next"), enabled: true, hint: t("s2.infoFailed") };
      const on = vornOnDrive(drive, pkg && pkg.version);
      if (on && on.state !== "older") return { label: t("s1.keepGo"), enabled: true, hint: lowHint() };
      return { label: t(on ? "s1.updateOn" : "s1.installOn", { drive: driveName(drive) }), enabled: Boolean(pkg), hint: lowHint() };
    }
    case "install": return { label: t("common.next"), enabled: guideState.result !== null && !guideState.installing, hint: "" };
    case "eject": return { label: t("common.next"), enabled: !guideState.ejecting && !guideState.installing, hint: "" };
    case "launch": return { label: t(freshUnpaired().length > 0 ? "ready.pin" : "s5.go"), enabled: true, hint: "" };
    case "play":
      if (guideState.paired) return { label: t("s5.open"), enabled: true, hint: "" };
      return { label: t(freshUnpaired().length > 0 ? "ready.pin" : "s5.go"), enabled: true, hint: "" };
    default: return { label: t("common.next"), enabled: true, hint: "" };
  }
}

export const freshUnpaired = () => (guideState.fresh || []).filter((h) => !h.paired);

export function drawFoot() {
  if (!guideShows()) return;
  const s = nextButtonState();
  const next = byId("guideNext");
  next.textContent = s.label;
  next.disabled = !s.enabled;
  byId("guideHint").textContent = s.hint || t("guide.stepOf", { step: guideState.step + 1, total: GUIDE_STEPS.length });
  byId("guideBack").disabled = guideState.installing || guideState.ejecting;
  byId("guideConfirm").hidden = !(stepId() === "prepare" && !guideState.resumed);
  byId("guideReady").checked = guideState.ready;
}

// ---- install and eject ----

function viaCableFor(drive) {
  const usb = guideState.usb;
  return Boolean(drive.mpcMedia) || !usb || !usb.supported || usb.connected;
}

function applyProgress() {
  const stage = guideState.stage;
  if (!stage || !byId("install")) return;
  const share = 100 / stage.total;
  const start = share * stage.index;
  const p = guideState.progress;
  let percent = start;
  let text = t("s2.starting");
  if (p && p.total > 0) {
    const frac = Math.min(1, p.done / p.total);
    const sizes = { done: formatBytes(p.done), total: formatBytes(p.total) };
    if (p.phase === "verify") {
      percent = start + share * (0.5 + 0.5 * frac);
      text = t("s2.phaseVerify", sizes);
    } else {
      percent = start + share * 0.5 * frac;
      text = t("s2.phaseCopy", sizes);
    }
  }
  if (stage.total > 1) text = t("s2.item", { name: stage.name, index: stage.index + 1, total: stage.total }) + " · " + text;
  setProgress("install", percent, text);
}

async function describeInstallError(err, drive) {
  const detail = errorDetail(err);
  const e = toError(err);
  // A drive that turned read-only is still listed, only refused now: the
  // lock note says what to do, not the lost-drive one.
  const locked = e.code === "refused_drive" && e.params.reason === "read_only";
  try {
    const { usb, drives } = await listDrivesWithUsb();
    guideState.drives = drives;
    guideState.usb = usb;
    if (!locked && !drives.some((d) => d.id === drive.id && isUsable(d))) return { text: t("s2.lost"), detail, lost: true, diag: false };
  } catch (listErr) {
    uiLog.warn("list_drives after a failed install failed", listErr);
  }
  if (e.code === "no_space" && e.params.where !== "computer") return { text: errorText(err) + " " + t("s2.noSpaceFix"), detail, lost: false, diag: false };
  if (locked) {
    return { text: t("s1.blockedLocked", { drive: driveName(drive) }) + " " + t(drive.mpcMedia ? "s1.blockedLockedMpc" : "s1.blockedLockedPc"), detail, lost: false, diag: false };
  }
  if (["refused_drive", "bad_package", "busy"].includes(e.code)) return { text: errorText(err), detail, lost: false, diag: false };
  return { text: t("s2.failed"), detail, lost: false, diag: true };
}

export async function installVornAndDemos({ vorn = true, only = null } = {}) {
  const drive = selectedDrive();
  if (!drive || guideState.installing || !uiState.info || (vorn && !vornPackage())) return;
  const demos = only ?? demoPackages();
  // Velmora counts as a package only when it is written in this run.
  const total = demos.length + (vorn ? 1 : 0);
  const offset = vorn ? 1 : 0;
  Object.assign(guideState, {
    installing: true, progress: null, installError: null, ejected: null, ejectError: null,
    stage: { index: 0, total: Math.max(1, total), name: vorn ? "Velmora" : demos[0] ? String(demos[0].name ?? demos[0].id) : "" },
  });
  if (vorn) guideState.result = null;
  if (!only) guideState.demoResults = [];
  guideState.viaCable = viaCableFor(drive);
  renderGuide();
  let failed = false;
  if (vorn) {
    try {
      const answer = await callCommand("install_vorn_to_drive", { drive: drive.id });
      guideState.result = { ...(answer && typeof answer === "object" ? answer : {}), driveId: drive.id };
    } catch (err) {
      uiLog.error("install to " + drive.path + " failed", err);
      guideState.installError = await describeInstallError(err, drive);
      failed = true;
    }
  }
  if (!failed) {
    for (const [i, p] of demos.entries()) {
      const name = String(p.name ?? p.id);
      guideState.stage = { index: i + offset, total: Math.max(1, total), name };
      guideState.progress = null;
      guideState.demoResults = guideState.demoResults.filter((r) => r.id !== p.id);
      renderGuide();
      try {
        const answer = await callCommand("bundled_install_to_drive", { id: p.id, drive: drive.id });
        const latest = Array.isArray(p.versions) && p.versions[0] ? p.versions[0].version : "";
        guideState.demoResults.push({ id: p.id, name, ok: true, version: answer && answer.version ? answer.version : latest });
      } catch (err) {
        uiLog.error("installing " + p.id + " to " + drive.path + " failed", err);
        guideState.demoResults.push({ id: p.id, name, ok: false, text: errorText(err), detail: errorDetail(err) });
      }
      renderGuide();
    }
  }
  guideState.installing = false;
  guideState.stage = null;
  if (failed || guideState.demoResults.some((r) => !r.ok)) {
    renderGuide();
    return;
  }
  if (stepId() === "install") {
    guideState.step = GUIDE_STEPS.indexOf("eject");
    renderGuide();
    byId("guidePanel").focus();
    ejectGuideDrive();
  }
}

function keepInstalledVorn(drive, on) {
  guideState.result = { kept: true, version: on.installed, driveId: drive.id };
  guideState.demoResults = [];
  goToStep(GUIDE_STEPS.indexOf("install"));
  const missing = missingDemos(drive);
  if (missing.length > 0) {
    installVornAndDemos({ vorn: false, only: missing });
    return;
  }
  guideState.viaCable = viaCableFor(drive);
  goToStep(GUIDE_STEPS.indexOf("eject"));
  ejectGuideDrive();
}

function retryFailedDemos() {
  const failed = new Set(guideState.demoResults.filter((r) => !r.ok).map((r) => r.id));
  installVornAndDemos({ vorn: false, only: includedPlugins().filter((p) => failed.has(p.id)) });
}

export async function ejectGuideDrive() {
  if (guideState.ejecting) return;
  const drive = (guideState.drives || []).find((d) => d.id === guideState.selected);
  const finish = () => {
    guideState.ejecting = false;
    renderGuide();
    if (guideState.ejected === true && stepId() === "eject") goToStep(GUIDE_STEPS.indexOf("standalone"));
  };
  if (!drive) {
    Object.assign(guideState, { ejected: true, ejectGone: true });
    finish();
    return;
  }
  guideState.ejecting = true;
  renderGuide();
  try {
    const answer = await callCommand("eject_drive", { drive: drive.id });
    if (answer && answer.ok === false) throw { code: "io", message: "eject_drive answered ok: false", params: {} };
    guideState.ejected = true;
  } catch (err) {
    let gone = false;
    try {
      const { usb, drives } = await listDrivesWithUsb();
      guideState.drives = drives;
      guideState.usb = usb;
      gone = !drives.some((d) => d.id === drive.id);
    } catch (listErr) {
      uiLog.warn("list_drives after a failed eject failed", listErr);
    }
    if (gone) {
      uiLog.info("eject " + drive.path + " failed, but the drive is gone already");
      Object.assign(guideState, { ejected: true, ejectGone: true });
    } else {
      const e = toError(err);
      Object.assign(guideState, { ejected: false, ejectError: { inUse: e.params.reason === "in_use", detail: errorDetail(err) } });
    }
  }
  finish();
}

export function setupGuide() {
  listenEvent("install-progress", (payload) => {
    if (!guideState.installing || !payload || typeof payload !== "object") return;
    guideState.progress = payload;
    if (guideShows()) applyProgress();
  });
  byId("guideNext").addEventListener("click", advanceGuide);
  byId("guideBack").addEventListener("click", () => goToStep(guideState.step - 1));
  byId("guideHome").addEventListener("click", () => { if (!guideState.installing) goToStep(-1); });
  byId("guideReady").addEventListener("change", (e) => { guideState.ready = e.currentTarget.checked; drawFoot(); });
  // The step pictures are at hand when the steps change.
  for (const id of [...GUIDE_STEPS, "ready"]) new Image().src = "/img/step-" + id + ".svg";
  registerScreen("guide", { enter: enterGuide, leave: leaveGuide, relang: renderGuide });
  onAppInfo(renderGuide);
}
