// The guide's last four steps: the MPC back in standalone use, external
// plugins on, Velmora on a track, found on the network and paired.
import { uiLog } from "../bridge.js";
import { bulletList, el, note } from "../helpers.js";
import { quote, t } from "../i18n/i18n.js";
import { showScreen } from "../routing.js";
import { saveSettings, uiState } from "../state.js";
import { listDrivesWithUsb, usbModel } from "./drive_picker.js";
import { freshUnpaired, GUIDE_INSTRUCTIONS, GUIDE_STEPS, goToStep, guideState, instructionList, renderGuide } from "./guide.js";
import { scanNetwork } from "./scan.js";

const FINAL_STEPS = ["standalone", "enable", "launch", "play"];
export const isFinalStep = (id) => FINAL_STEPS.includes(id);

export const DEMO_PRESETS = Object.freeze({
  quellis: Object.freeze(["Megaquellis", "Lush Pad", "Acid Bass"]),
  ambrel: Object.freeze(["Shimmer Pad", "Dub Ping-Pong"]),
  grizzet: Object.freeze(["SP-1200 Vibes"]),
  tessarel: Object.freeze(["Third & Fifth"]),
});

const presets = (id) => DEMO_PRESETS[id].map(quote).join(", ");
const TROUBLE_AFTER = 90000;

const usbWatch = { running: false, gen: 0, timer: null };
const deviceWatch = { running: false, gen: 0, timer: null };
let troubleTimer = null;

const stepId = () => GUIDE_STEPS[guideState.step];
const stillOn = (watch, gen) => watch.running && watch.gen === gen && uiState.screen === "guide";
const device = () => guideState.model || t("guide.yourMpc");

function stop(watch) {
  watch.running = false;
  watch.gen += 1;
  clearTimeout(watch.timer);
}

export function stopFinalWatches() {
  stop(usbWatch);
  stop(deviceWatch);
  clearTimeout(troubleTimer);
  troubleTimer = null;
}

export function startFinalWatches(id) {
  if (guideState.viaCable) watchControllerMode();
  else stop(usbWatch);
  watchForDevice();
  clearTimeout(troubleTimer);
  troubleTimer = null;
  if (id === "launch") {
    if (!guideState.launchAt) guideState.launchAt = Date.now();
    // Armed only while the moment is ahead: the redraw it makes arms nothing.
    const left = guideState.launchAt + TROUBLE_AFTER - Date.now();
    if (left >= 0) troubleTimer = setTimeout(() => { if (uiState.screen === "guide" && stepId() === "launch") renderGuide(); }, left + 50);
  }
}

const leftControllerMode = (before, after) => Boolean(before && before.supported && before.connected && after && after.supported && !after.connected);

function watchControllerMode() {
  if (usbWatch.running) return;
  usbWatch.running = true;
  const gen = ++usbWatch.gen;
  const pass = async () => {
    let usb = null;
    try {
      usb = (await listDrivesWithUsb()).usb;
    } catch (err) {
      uiLog.warn("usb_mpc_status failed while watching CONTROLLER MODE", err);
    }
    if (!stillOn(usbWatch, gen)) return;
    const before = guideState.usb;
    guideState.usb = usb;
    if (usbModel(usb)) guideState.model = usbModel(usb);
    if (leftControllerMode(before, usb)) {
      guideState.leftCm = true;
      uiLog.info("the MPC left CONTROLLER MODE");
    }
    if (leftControllerMode(before, usb) && stepId() === "standalone") goToStep(GUIDE_STEPS.indexOf("enable"));
    else if (Boolean(before && before.connected) !== Boolean(usb && usb.connected)) renderGuide();
    if (stillOn(usbWatch, gen)) usbWatch.timer = setTimeout(pass, 2000);
  };
  pass();
}

function watchForDevice() {
  if (deviceWatch.running) return;
  deviceWatch.running = true;
  const gen = ++deviceWatch.gen;
  const pass = async () => {
    const started = Date.now();
    let answer = { hosts: [], localNetworkDenied: false };
    try {
      answer = await scanNetwork();
    } catch (err) {
      uiLog.warn("scan_network failed while waiting for Velmora", err);
    }
    if (!stillOn(deviceWatch, gen)) return;
    let redraw = false;
    if (answer.localNetworkDenied !== guideState.denied) {
      guideState.denied = answer.localNetworkDenied;
      redraw = true;
    }
    if (answer.hosts.some((h) => !h.paired)) {
      stop(deviceWatch);
      guideState.fresh = answer.hosts;
      if (stepId() === "play") renderGuide();
      else goToPairing();
      return;
    }
    const found = answer.hosts.length > 0 ? { host: answer.hosts[0].host } : null;
    if ((found && found.host) !== (guideState.found && guideState.found.host)) {
      guideState.found = found;
      redraw = true;
    }
    if (redraw) renderGuide();
    if (stillOn(deviceWatch, gen)) deviceWatch.timer = setTimeout(pass, Math.max(500, 5000 - (Date.now() - started)));
  };
  pass();
}

export function goToPairing() {
  stop(deviceWatch);
  const fresh = freshUnpaired();
  if (fresh.length === 1) showScreen("connect", { pinHost: fresh[0].host });
  else if (fresh.length > 1) showScreen("connect", { hosts: guideState.fresh });
  else showScreen("connect", {});
}

function acceptFoundDevice() {
  stop(deviceWatch);
  const host = guideState.found.host;
  guideState.paired = host;
  saveSettings({ lastHost: host });
  goToStep(GUIDE_STEPS.indexOf("play"));
}

function deviceWatchNote(id) {
  const fresh = freshUnpaired();
  if (fresh.length > 0) {
    const text = fresh.length === 1 ? t("s5.foundNew", { device: device(), host: fresh[0].host }) : t("s5.foundSeveral");
    return note("ok", text, id === "play" ? null : el("button", { type: "button", class: "btn primary", onclick: goToPairing }, t("ready.pin")));
  }
  if (guideState.denied && !guideState.found) {
    return note("warn", t("s5.denied"), el("button", { type: "button", class: "btn", onclick: () => showScreen("nethelp", { returnTo: "guide", localNetworkDenied: true }) }, t("help.open")));
  }
  if (guideState.found) {
    return note("ok", t("s5.found", { device: device(), host: guideState.found.host }),
      el("button", { type: "button", id: "guideFoundNext", class: "btn primary", onclick: acceptFoundDevice }, t("common.next")));
  }
  return el("p", { class: "live muted", "aria-live": "polite", text: t("s5.watching") });
}

function cmWarning() {
  return !guideState.paired && guideState.usb && guideState.usb.connected ? note("warn", t("cm.still", { device: device() })) : null;
}

function troubleSection() {
  const due = !guideState.found && freshUnpaired().length === 0 && guideState.launchAt > 0 && Date.now() - guideState.launchAt >= TROUBLE_AFTER;
  if (!due) return null;
  const toggle = (key, value) => el("button", {
    type: "button", class: guideState.trouble === value ? "btn primary" : "btn", "aria-pressed": guideState.trouble === value ? "true" : "false",
    onclick: () => { guideState.trouble = value; renderGuide(); },
  }, t(key));
  const more = [];
  if (guideState.trouble === "missing") {
    more.push(bulletList([t("trouble.m2"), t("trouble.m3"), t("trouble.m4"), t("trouble.m1")]),
      el("button", { type: "button", class: "btn", onclick: () => goToStep(GUIDE_STEPS.indexOf("connect")) }, t("trouble.checkDrive")));
  } else if (guideState.trouble === "open") {
    more.push(bulletList([t("trouble.o1"), t("trouble.o2"), t("trouble.o3")]),
      el("button", { type: "button", class: "btn", onclick: () => showScreen("connect", { focusManual: true }) }, t("help.address.btn")),
      el("button", { type: "button", class: "btn", onclick: () => showScreen("nethelp", { returnTo: "guide" }) }, t("help.open")));
  }
  return el("section", { id: "guideTrouble", class: "trouble" }, el("h3", { text: t("trouble.title") }), el("p", { text: t("trouble.ask") }),
    el("div", { class: "buttons" }, toggle("trouble.no", "missing"), toggle("trouble.yes", "open")), more);
}

export function finalPanel(id) {
  const card = !guideState.viaCable;
  if (id === "standalone") {
    return [
      guideState.ejected ? note("ok", t(guideState.ejectGone ? "s3.gone" : "s3.ejected")) : null,
      el("h2", { text: t(card ? "standalone.titleCard" : "standalone.title") }),
      card ? el("p", { class: "lead", text: t("s3.i2card") }) : instructionList(GUIDE_INSTRUCTIONS.standalone),
      el("p", { text: t(card ? "standalone.whyCard" : "standalone.why") }),
      !card && guideState.usb && guideState.usb.supported ? el("p", { class: "muted", text: t("standalone.auto") }) : null,
      deviceWatchNote(id),
    ];
  }
  if (id === "enable") {
    return [
      cmWarning(),
      guideState.leftCm && !(guideState.usb && guideState.usb.connected) ? note("ok", t("standalone.seen", { device: device() })) : null,
      el("h2", { text: t("s4.title") }), el("p", { class: "lead", text: t("s4.what") }), instructionList(GUIDE_INSTRUCTIONS.enable),
      note("warn", t("s4.need")), el("p", { text: t("s4.already") }), deviceWatchNote(id),
    ];
  }
  if (id === "launch") {
    return [
      cmWarning(), el("h2", { text: t("s5.title") }), instructionList(GUIDE_INSTRUCTIONS.launch), note("info", t("s5.i4")),
      el("p", { text: t("s5.notListed") }), deviceWatchNote(id), troubleSection(),
    ];
  }
  const demos = guideState.demoSaved || guideState.demoResults.some((r) => r.ok);
  return [
    cmWarning(),
    guideState.paired ? note("ok", t("play.paired", { host: guideState.paired })) : deviceWatchNote(id),
    el("h2", { text: t("play.title") }), el("p", { class: "lead", text: t(demos ? "play.lead" : "play.leadLater") }),
    el("section", { class: "play-part" }, el("h3", { text: t("play.quellisTitle") }), instructionList(GUIDE_INSTRUCTIONS.quellis, { presets: presets("quellis") })),
    el("section", { class: "play-part" }, el("h3", { text: t("play.ambrelTitle") }), instructionList(GUIDE_INSTRUCTIONS.ambrel, { presets: presets("ambrel") })),
    el("p", { text: t("play.grizzet", { presets: presets("grizzet") }) }), el("p", { text: t("play.tessarel", { presets: presets("tessarel") }) }),
    el("p", { class: "muted", text: t("play.cpu") }),
    el("section", { class: "tip" }, el("h3", { text: t("ready.title") }), el("p", { text: t("ready.lead") }), bulletList([t("ready.i1"), t("ready.i2"), t("ready.skip")])),
  ];
}

