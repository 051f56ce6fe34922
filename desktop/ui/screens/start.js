// The home screen and the first-screen choice: a returning user lands in
// the manager or back in an unfinished guide before the choices show.
import { callCommand, uiLog } from "../bridge.js";
import { askExportDiagnostics } from "../frame.js";
import { guarded } from "../guard.js";
import { byId, isZipPath } from "../helpers.js";
import { t } from "../i18n/i18n.js";
import { registerScreen, showScreen } from "../routing.js";
import { bindLanguagePicker, clearGuide, uiState } from "../state.js";
import { canResumeGuide, GUIDE_STEPS } from "./guide.js";

const startState = { unreachableHost: "", resumeGuide: null };

function writeBanners() {
  const host = startState.unreachableHost;
  byId("startUnreachable").hidden = host === "";
  byId("startUnreachableText").textContent = host === "" ? "" : t("start.unreachable", { host });
  const guide = startState.resumeGuide;
  byId("startResume").hidden = guide === null;
  byId("startResumeText").textContent = guide === null ? "" : t("start.resume", { step: t("step." + guide.step) });
}

function enterStart(options = {}) {
  byId("startChecking").hidden = options.checking !== true;
  startState.resumeGuide = uiState.settings.guide ?? null;
  writeBanners();
  // The recommended road comes first and takes the focus.
  const first = uiState.settings.lastHost === null ? byId("startInstall") : byId("startConnect");
  byId("startChoices").prepend(first);
  first.focus();
}

async function probeLastDevice(host) {
  if (!host) return null;
  try {
    const hello = await callCommand("vorn_hello", { host });
    return hello && hello.paired === true ? "paired" : "unpaired";
  } catch {
    uiLog.info("last MPC " + host + " not reachable at start");
    return "offline";
  }
}

async function cableDeviceReady() {
  try {
    const drives = await callCommand("list_drives");
    return Array.isArray(drives) && drives.some((d) => d && d.kind === "mpc" && d.vornInstalled);
  } catch (err) {
    uiLog.warn("list_drives failed at start", err);
    return false;
  }
}

export async function chooseFirstScreen() {
  const host = uiState.settings.lastHost;
  showScreen("start", { checking: true });
  const [device, cable] = await Promise.all([probeLastDevice(host), cableDeviceReady()]);
  // The user's own click during the probes wins.
  if (uiState.screen !== "start") return;
  const guide = uiState.settings.guide;
  if (device === "paired") {
    clearGuide();
    uiLog.info("first screen: the manager over Wi-Fi with " + host);
    showScreen("manager", { mode: "wifi", host });
    return;
  }
  if (canResumeGuide(guide, GUIDE_STEPS, Date.now())) {
    uiLog.info("resuming the guide at " + guide.step);
    showScreen("guide", { resume: true });
    return;
  }
  if (cable) {
    uiLog.info("first screen: the manager by cable");
    showScreen("manager", { mode: "cable" });
    return;
  }
  byId("startChecking").hidden = true;
  if (device === "offline") startState.unreachableHost = host;
  startState.resumeGuide = guide ?? null;
  writeBanners();
}

function dropOnStart(paths) {
  const zip = paths.find(isZipPath);
  if (zip === undefined) return;
  uiState.pendingPackage = zip;
  showScreen("manager", { mode: "cable", view: "upload" });
}

export function setupStart() {
  const go = (id, screen, options) => byId(id).addEventListener("click", () => showScreen(screen, typeof options === "function" ? options() : options));
  go("startConnect", "connect", {});
  go("startInstall", "guide", { returnTo: "start" });
  go("startResumeBtn", "guide", { returnTo: "start", resume: true });
  go("startCable", "manager", { mode: "cable" });
  go("startUseCable", "manager", { mode: "cable" });
  go("startGithub", "github", { returnTo: "start" });
  go("startHelp", "nethelp", () => ({ host: startState.unreachableHost, returnTo: "start" }));
  byId("startDiag").addEventListener("click", guarded(() => askExportDiagnostics()));
  const refill = bindLanguagePicker(byId("startLang"));
  registerScreen("start", {
    enter: enterStart,
    relang: () => { refill(); writeBanners(); },
    drop: dropOnStart,
  });
}
