// The connect screen: finds Velmora on the local network (or takes a typed
// address) and pairs this computer by the six-digit PIN the MPC shows. The
// backend keeps the pairing token; the page only routes on its answers.
import { callCommand, listenEvent, uiLog } from "../bridge.js";
import { errorText, toError } from "../errors.js";
import { byId, el, icon, isPrivateIpv4, joinDot, replaceContent, setProgress } from "../helpers.js";
import { t } from "../i18n/i18n.js";
import { nameScreen, registerScreen, showScreen } from "../routing.js";
import { saveSettings, uiState } from "../state.js";
import { scanNetwork, sortHosts } from "./scan.js";

export const PIN_LENGTH = 6;
// The device closes pairing for a while after wrong PINs; without its own
// figure the wait is worded as this.
const DEFAULT_LOCK_SECONDS = 30;

export const connectState = {
  hosts: null, scanning: false, scanGen: 0, percent: 0, pass: 1, pinHost: null, pairing: false, helpHost: "",
};

// The error lines are kept as wordings, not texts, so a language change
// words them again.
const lines = { manual: null, pin: null };

const shows = () => uiState.screen === "connect";
const pinBoxes = () => [...byId("pinBoxes").querySelectorAll(".pin-box")];

// ---- find panel ----

function scanWording() {
  return t(connectState.pass === 2 ? "connect.scanningSlow" : "connect.scanning", { percent: connectState.percent });
}

function hostCard(device) {
  const old = device.old === true;
  const version = typeof device.version === "string" ? device.version : "";
  const line = old
    ? t("err.vorn_old", { version })
    : joinDot(device.host, version !== "" ? t("connect.vornVersion", { version }) : "");
  const badge = old ? null
    : device.paired === true ? el("span", { class: "badge ok", text: t("connect.paired") })
      : el("span", { class: "badge muted", text: t("connect.needsPin") });
  const button = old
    ? el("button", { type: "button", class: "btn primary", onclick: () => showScreen("guide", { returnTo: "start" }) }, t("start.installBtn"))
    : el("button", { type: "button", class: "btn primary", onclick: () => connectToHost(device.host, device.paired === true) }, t("connect.connect"));
  return el("li", { class: "host-card", "data-host": device.host },
    icon("wifi"),
    el("div", { class: "host-facts" }, el("strong", { text: t("connect.unnamed") }), el("span", { class: "muted", text: line }), badge),
    button);
}

function renderFind() {
  if (!shows()) return;
  const s = connectState;
  byId("rescanBtn").disabled = s.scanning;
  byId("scan").hidden = !s.scanning;
  if (s.scanning) setProgress("scan", s.percent, scanWording());
  const hosts = s.hosts ?? [];
  byId("scanFound").hidden = hosts.length === 0;
  replaceContent(byId("scanList"), hosts.map(hostCard));
  byId("scanTips").hidden = s.scanning || s.hosts === null || hosts.length > 0;
}

function renderManualLine() {
  byId("manualError").textContent = lines.manual ? lines.manual() : "";
  byId("manualHelp").hidden = connectState.helpHost === "";
}

function setManualLine(wording, helpHost = "") {
  lines.manual = wording;
  connectState.helpHost = helpHost;
  renderManualLine();
}

function showFind() {
  connectState.pinHost = null;
  byId("connectPin").hidden = true;
  byId("connectFind").hidden = false;
  nameScreen(byId("screen-connect"));
  renderFind();
}

export async function startScan() {
  const gen = ++connectState.scanGen;
  Object.assign(connectState, { scanning: true, percent: 0, pass: 1, hosts: null });
  renderFind();
  let answer;
  try {
    answer = await scanNetwork();
  } catch (err) {
    uiLog.warn("scan_network failed", err);
    answer = { hosts: [], localNetworkDenied: false };
  }
  if (gen !== connectState.scanGen || !shows()) return;
  connectState.scanning = false;
  connectState.hosts = sortHosts(answer.hosts);
  renderFind();
  if (answer.localNetworkDenied && connectState.hosts.length === 0) {
    uiLog.info("scan: macOS refused every connection (Local Network permission)");
    showScreen("nethelp", { host: uiState.settings.lastHost ?? "", returnTo: "connect", localNetworkDenied: true });
  }
}

function onScanProgress(payload) {
  const s = connectState;
  if (!s.scanning || !payload || typeof payload !== "object") return;
  const done = Number(payload.done);
  const total = Number(payload.total);
  if (!(total > 0) || !Number.isFinite(done)) return;
  s.pass = payload.pass === 2 ? 2 : 1;
  s.percent = Math.min(100, Math.round((100 * done) / total));
  if (shows()) setProgress("scan", s.percent, scanWording());
}

function connectToHost(host, paired) {
  if (paired) openPairedDevice(host);
  else openPinEntry(host);
}

function openPairedDevice(host) {
  saveSettings({ lastHost: host });
  if (uiState.settings.guide) showScreen("guide", { paired: host });
  else showScreen("manager", { mode: "wifi", host });
}

async function submitManualAddress(event) {
  event.preventDefault();
  const field = byId("manualIp");
  const button = byId("manualBtn");
  if (button.disabled) return;
  const host = field.value.trim();
  if (!isPrivateIpv4(host)) {
    setManualLine(() => t("connect.badIp"));
    field.setAttribute("aria-invalid", "true");
    field.focus();
    return;
  }
  field.removeAttribute("aria-invalid");
  setManualLine(null);
  button.disabled = true;
  try {
    const hello = await callCommand("vorn_hello", { host });
    // A hello that ends after the user moved on changes nothing.
    if (!shows() || connectState.pinHost !== null) return;
    if (hello && hello.old === true) {
      const version = typeof hello.version === "string" ? hello.version : "";
      setManualLine(() => t("err.vorn_old", { version }));
    } else {
      connectToHost(host, Boolean(hello && hello.paired === true));
    }
  } catch (err) {
    const code = toError(err).code;
    uiLog.info("vorn_hello " + host + ": " + code);
    if (!shows()) return;
    if (code === "offline") setManualLine(() => t("connect.noAnswer", { host }), host);
    else if (code === "invalid_input") setManualLine(() => t("connect.badIp"));
    else setManualLine(() => errorText(err));
  } finally {
    button.disabled = false;
  }
}

// ---- PIN panel ----

function wordPinPanel() {
  if (connectState.pinHost !== null) byId("pinHost").textContent = t("pin.to", { host: connectState.pinHost });
  pinBoxes().forEach((box, i) => box.setAttribute("aria-label", t("pin.digit", { position: i + 1 })));
  byId("pinBtn").textContent = t(connectState.pairing ? "pin.pairing" : "pin.pair");
  byId("pinError").textContent = lines.pin ? lines.pin() : "";
}

function setPinLine(wording, invalid = false) {
  lines.pin = wording;
  byId("pinError").textContent = wording ? wording() : "";
  for (const box of pinBoxes()) {
    if (invalid) box.setAttribute("aria-invalid", "true");
    else box.removeAttribute("aria-invalid");
  }
}

function pinBox(index) {
  return el("input", {
    type: "text", class: "pin-box", inputmode: "numeric", maxlength: String(PIN_LENGTH), spellcheck: "false",
    autocomplete: index === 0 ? "one-time-code" : "off", "data-index": String(index),
    oninput: onPinInput, onkeydown: onPinKey, onpaste: onPinPaste, onfocus: (e) => e.currentTarget.select(),
  });
}

export function openPinEntry(host, message) {
  connectState.scanGen++;
  connectState.scanning = false;
  connectState.pinHost = host;
  byId("connectFind").hidden = true;
  byId("connectPin").hidden = false;
  nameScreen(byId("screen-connect"));
  replaceContent(byId("pinBoxes"), Array.from({ length: PIN_LENGTH }, (_, i) => pinBox(i)));
  wordPinPanel();
  setPinLine(typeof message === "string" && message !== "" ? () => t(message) : null);
  pinBoxes()[0].focus();
}

const digitsOf = (text) => String(text ?? "").replace(/\D/g, "");
const indexOf = (box) => Number(box.dataset.index);

export function fillPinBoxes(start, digits) {
  const boxes = pinBoxes();
  let last = start - 1;
  for (const digit of digits) {
    if (last + 1 >= boxes.length) break;
    last += 1;
    boxes[last].value = digit;
  }
  boxes[Math.min(last + 1, boxes.length - 1)].focus();
  setPinLine(null);
  if (boxes.every((b) => /^\d$/.test(b.value))) submitPin();
}

function onPinInput(event) {
  const box = event.currentTarget;
  const digits = digitsOf(box.value);
  box.value = "";
  if (digits !== "") fillPinBoxes(indexOf(box), digits);
}

function onPinKey(event) {
  const box = event.currentTarget;
  const boxes = pinBoxes();
  const i = indexOf(box);
  if (event.key === "Backspace" && box.value === "" && i > 0) {
    event.preventDefault();
    boxes[i - 1].value = "";
    boxes[i - 1].focus();
  } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
    event.preventDefault();
    const next = i + (event.key === "ArrowLeft" ? -1 : 1);
    if (next >= 0 && next < boxes.length) boxes[next].focus();
  } else if (/^\d$/.test(event.key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
    // Typed over, not after: the new digit replaces the one in the box.
    box.value = "";
  }
}

function onPinPaste(event) {
  event.preventDefault();
  const digits = digitsOf(event.clipboardData ? event.clipboardData.getData("text") : "").slice(0, PIN_LENGTH);
  if (digits === "") return;
  if (digits.length === PIN_LENGTH) {
    for (const box of pinBoxes()) box.value = "";
    fillPinBoxes(0, digits);
  } else {
    fillPinBoxes(indexOf(event.currentTarget), digits);
  }
}

// The device's wait before it takes another PIN, in whole seconds.
export function lockSecondsOf(params) {
  const s = params && typeof params.lockSeconds === "number" ? params.lockSeconds : NaN;
  return Number.isFinite(s) && s > 0 ? Math.ceil(s) : DEFAULT_LOCK_SECONDS;
}

function pairingWording(err, host) {
  const e = toError(err);
  if (e.code === "not_paired") return () => t("pin.wrong");
  if (e.code === "offline") return () => t("connect.noAnswer", { host });
  if (e.code === "wrong_pin") {
    if (e.params.locked === true || "lockSeconds" in e.params) {
      const count = lockSecondsOf(e.params);
      return () => t("pin.locked", { count });
    }
    return () => t("pin.wrong");
  }
  return () => errorText(err);
}

export async function submitPin(event) {
  if (event) event.preventDefault();
  if (connectState.pairing) return;
  const boxes = pinBoxes();
  const pin = boxes.map((b) => b.value).join("");
  if (!/^\d{6}$/.test(pin)) {
    setPinLine(() => t("pin.lead"));
    (boxes.find((b) => !/^\d$/.test(b.value)) ?? boxes[0]).focus();
    return;
  }
  const host = connectState.pinHost;
  connectState.pairing = true;
  const button = byId("pinBtn");
  button.disabled = true;
  button.textContent = t("pin.pairing");
  const stillHere = () => shows() && connectState.pinHost === host;
  try {
    await callCommand("vorn_pair", { host, pin });
    if (!stillHere()) {
      uiLog.info("paired with " + host + " after leaving the PIN screen");
      return;
    }
    openPairedDevice(host);
  } catch (err) {
    uiLog.info("vorn_pair " + host + ": " + toError(err).code);
    if (!stillHere()) return;
    for (const box of pinBoxes()) box.value = "";
    setPinLine(pairingWording(err, host), true);
    pinBoxes()[0].focus();
  } finally {
    connectState.pairing = false;
    button.disabled = false;
    button.textContent = t("pin.pair");
  }
}

function otherDevice() {
  showFind();
  if (connectState.hosts === null && !connectState.scanning) startScan();
}

// ---- the screen ----

function enterConnect(options = {}) {
  if (typeof options.pinHost === "string" && options.pinHost !== "") {
    openPinEntry(options.pinHost, options.message);
    return;
  }
  if (Array.isArray(options.hosts) && options.hosts.length > 0) {
    connectState.scanning = false;
    connectState.hosts = sortHosts(options.hosts);
    showFind();
  } else {
    showFind();
    startScan();
  }
  if (options.focusManual === true) byId("manualIp").focus();
}

function leaveConnect() {
  connectState.scanGen++;
  connectState.scanning = false;
}

function relangConnect() {
  if (connectState.pinHost !== null) {
    wordPinPanel();
    return;
  }
  renderFind();
  renderManualLine();
}

export function setupConnect() {
  replaceContent(byId("rescanIcon"), icon("refresh"));
  byId("rescanBtn").addEventListener("click", () => startScan());
  byId("manualForm").addEventListener("submit", submitManualAddress);
  byId("manualIp").addEventListener("input", () => {
    byId("manualIp").removeAttribute("aria-invalid");
    setManualLine(null);
  });
  byId("manualHelp").addEventListener("click", () => showScreen("nethelp", { host: connectState.helpHost, returnTo: "connect" }));
  byId("scanHelp").addEventListener("click", () => showScreen("nethelp", { host: uiState.settings.lastHost ?? "", returnTo: "connect" }));
  for (const id of ["scanCable", "connectCable"]) byId(id).addEventListener("click", () => showScreen("manager", { mode: "cable" }));
  byId("connectInstall").addEventListener("click", () => showScreen("guide", { returnTo: "start" }));
  byId("connectHome").addEventListener("click", () => showScreen("start"));
  byId("pinForm").addEventListener("submit", submitPin);
  byId("pinOther").addEventListener("click", otherDevice);
  listenEvent("scan-progress", onScanProgress);
  registerScreen("connect", { enter: enterConnect, leave: leaveConnect, relang: relangConnect });
}
