// The network help: why the MPC is not found, as a numbered checklist built
// from what the backend can learn on this computer, problems first.
import { callCommand, uiLog } from "../bridge.js";
import { toast } from "../dialogs.js";
import { errorText, toError } from "../errors.js";
import { guarded, runGuarded } from "../guard.js";
import { busyLine, byId, el, icon, note, renderIfChanged } from "../helpers.js";
import { getLanguage, t } from "../i18n/i18n.js";
import { registerScreen, showScreen } from "../routing.js";
import { saveSettings, uiState } from "../state.js";
import { hostOs } from "./drive_picker.js";
import { scanNetwork } from "./scan.js";

const RETURNS = ["start", "connect", "manager", "guide"];
const PROBES = ["ok", "refused", "timeout", "unreachable", "denied"];
const KINDS = ["wifi", "ethernet", "vpn", "virtual"];

export const helpState = {
  host: "", returnTo: "start", facts: null, error: "", running: false, gen: 0, localNetworkDenied: false,
};
// Raised on every entry: a retry's scan that ends after the user left does nothing more.
let visit = 0;

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const flag = (v) => (v === true ? "true" : "false");
const shown = (v) => (v === undefined || v === null ? "-" : String(v));

function dottedNumbers(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text ?? ""));
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
}

// The network of an address: the bits below the prefix cleared. An address
// or prefix that does not parse is written as it came.
function networkOf(ipv4, prefix) {
  const parts = dottedNumbers(ipv4);
  const bits = typeof prefix === "number" && Number.isInteger(prefix) && prefix >= 0 && prefix <= 32 ? prefix : null;
  if (!parts || bits === null) return String(ipv4 ?? "") + "/" + String(prefix ?? "");
  const value = ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0;
  const mask = bits === 0 ? 0 : (0xffffffff << (32 - bits)) >>> 0;
  const net = (value & mask) >>> 0;
  return [net >>> 24, (net >>> 16) & 255, (net >>> 8) & 255, net & 255].join(".") + "/" + bits;
}

const interfacesOf = (facts) => (Array.isArray(facts.interfaces) ? facts.interfaces.filter(isRecord) : []);

export function localNetworks(facts) {
  const nets = interfacesOf(facts)
    .filter((i) => i.up === true && i.private === true && typeof i.ipv4 === "string" && i.ipv4 !== ""
      && ["wifi", "ethernet", "other"].includes(i.kind))
    .map((i) => networkOf(i.ipv4, i.prefix));
  return [...new Set(nets)];
}

function vpnNames(facts) {
  const names = interfacesOf(facts).filter((i) => i.kind === "vpn" && i.up === true && typeof i.name === "string" && i.name !== "").map((i) => i.name);
  return [...new Set(names)].join(", ");
}

const fact = (key, params) => ({ key, params });

// The checklist in the order its points are made, then ordered: problems
// first, controller and VPN ahead of the other problems.
export function helpPoints(facts, { host = "", mac = false, linux = false, scanDenied = false } = {}) {
  const f = isRecord(facts) ? facts : {};
  const reached = f.hostProbe === "ok" || f.hostProbe === "refused";
  const point = (id, title, text, status, more = {}) => ({ id, title, text, status, fact: null, info: null, pages: [], action: null, ...more });
  const made = [];
  if (f.mpcOnCable === true) made.push(point("controller", "help.controller.title", "help.controller.text", "problem"));

  made.push(point("vorn", "help.vorn.title", "help.vorn.text",
    f.helloOk === true ? "ok" : f.hostProbe === "refused" ? "problem" : "check",
    { fact: f.helloOk !== true && f.hostProbe === "refused" ? fact("help.vorn.refused", { host }) : null }));

  let net = { status: "check", fact: null };
  if (f.noLanAddress === true) net = { status: "problem", fact: fact("help.net.noLan") };
  else if (host && f.hostOnLocalSubnet === false) {
    net = { status: "problem", fact: fact("help.net.otherSubnet", { host, nets: localNetworks(f).join(", ") || "—" }) };
  } else if (host && f.hostOnLocalSubnet === true) net = { status: "ok", fact: null };
  made.push(point("net", "help.net.title", "help.net.text", net.status, {
    fact: net.fact,
    info: typeof f.wifiName === "string" && f.wifiName !== "" ? fact("help.net.wifiName", { name: f.wifiName }) : null,
    // Linux has no settings page that every desktop opens by one name.
    pages: linux ? [] : [{ page: mac ? "macos_network" : "windows_network", text: "help.page.network" }],
  }));

  let vpn = { status: "check", fact: null };
  if (f.vpnActive === false) vpn = { status: "ok", fact: null };
  else if (f.vpnActive === true) {
    const names = vpnNames(f);
    vpn = f.vpnDefaultRoute === true || (host && f.hostOnLocalSubnet === false)
      ? { status: "problem", fact: names ? fact("help.vpn.found", { names }) : fact("help.vpn.foundUnnamed") }
      : { status: "check", fact: names ? fact("help.vpn.split", { names }) : fact("help.vpn.splitUnnamed") };
  }
  made.push(point("vpn", "help.vpn.title", "help.vpn.text", vpn.status, { fact: vpn.fact }));

  if (mac) {
    let local = { status: reached || f.hostProbe === "timeout" ? "ok" : "check", fact: null };
    if (f.hostProbe === "denied") local = { status: "problem", fact: fact("help.localnet.denied") };
    else if (scanDenied) local = { status: "problem", fact: fact("help.localnet.scanDenied") };
    made.push(point("localnet", "help.localnet.title", "help.localnet.text", local.status, {
      fact: local.fact, pages: [{ page: "macos_local_network", text: "help.page.localNetwork" }],
    }));
    made.push(point("firewall", "help.firewallMac.title", "help.firewallMac.text", reached ? "ok" : "check"));
  } else if (linux) {
    made.push(point("firewall", "help.firewallLinux.title", "help.firewallLinux.text", reached ? "ok" : "check"));
  } else {
    made.push(point("firewall", "help.private.title", "help.private.text", reached ? "ok" : "check", {
      fact: f.windowsNetworkCategory === "public" && !reached ? fact("help.private.public") : null,
      pages: [{ page: "windows_firewall", text: "help.page.firewall" }, { page: "windows_network", text: "help.page.network" }],
    }));
  }

  const silent = host && f.hostOnLocalSubnet === true && (f.hostProbe === "timeout" || f.hostProbe === "unreachable");
  made.push(point("isolation", "help.isolation.title", "help.isolation.text", "check", { fact: silent ? fact("help.isolation.silent", { host }) : null }));
  made.push(point("address", "help.address.title", "help.address.text", "check", { action: "address" }));

  const first = made.filter((p) => p.status === "problem" && (p.id === "controller" || p.id === "vpn"));
  const problems = made.filter((p) => p.status === "problem" && !first.includes(p));
  const rest = made.filter((p) => p.status !== "problem");
  return [...first, ...problems, ...rest].map((p, i) => ({ ...p, number: i + 1 }));
}

// The system the facts were gathered on, else the one the app runs on.
const helpOs = () => {
  const os = helpState.facts && helpState.facts.os;
  return typeof os === "string" && os !== "" ? os : hostOs();
};

const left = (myVisit) => myVisit !== visit || uiState.screen !== "nethelp";

async function diagnose() {
  const mine = ++helpState.gen;
  helpState.running = true;
  helpState.error = "";
  renderHelp();
  try {
    const answer = await callCommand("network_diagnose", helpState.host ? { host: helpState.host } : {});
    if (mine !== helpState.gen) return;
    const f = isRecord(answer) ? answer : {};
    helpState.facts = f;
    uiLog.info("network_diagnose: cable=" + shown(f.mpcOnCable) + " vpn=" + flag(f.vpnActive) + " vpnRoute=" + flag(f.vpnDefaultRoute)
      + " noLan=" + flag(f.noLanAddress) + " probe=" + shown(f.hostProbe) + " subnet=" + shown(f.hostOnLocalSubnet)
      + " category=" + shown(f.windowsNetworkCategory));
  } catch (err) {
    if (mine !== helpState.gen) return;
    uiLog.warn("network_diagnose failed", err);
    helpState.error = errorText(err);
  }
  helpState.running = false;
  renderHelp();
}

async function retry() {
  const myVisit = visit;
  if (!helpState.host) {
    let found = { hosts: [], localNetworkDenied: false };
    try {
      found = await scanNetwork();
    } catch (err) {
      uiLog.warn("scan_network failed", err);
    }
    if (left(myVisit)) return;
    if (found.hosts.length > 0) {
      showScreen("connect", { hosts: found.hosts });
      return;
    }
    helpState.localNetworkDenied = found.localNetworkDenied;
  }
  await diagnose();
}

async function connectToDevice() {
  const myVisit = visit;
  const host = helpState.host;
  try {
    const hello = await callCommand("vorn_hello", { host });
    if (left(myVisit)) return;
    if (hello && hello.paired === true) {
      await saveSettings({ lastHost: host, guide: null });
      showScreen("manager", { mode: "wifi", host });
    } else {
      showScreen("connect", { pinHost: host });
    }
  } catch (err) {
    uiLog.info("vorn_hello " + host + " after help: " + toError(err).code);
    if (!left(myVisit)) await diagnose();
  }
}

async function openPage(page) {
  try {
    await callCommand("open_system_page", { page });
  } catch (err) {
    uiLog.warn("open_system_page " + page + " failed", err);
    toast(errorText(err), "err");
  }
}

const STATUS_LOOK = {
  problem: { badge: "badge bad", icon: "warn", text: "help.status.problem" },
  ok: { badge: "badge ok", icon: "check", text: "help.status.ok" },
  check: { badge: "badge muted", icon: "info", text: "help.status.check" },
};

const worded = (f) => (f ? t(f.key, f.params) : "");

function pointView(p) {
  const look = STATUS_LOOK[p.status];
  const open = p.status !== "ok";
  return el("li", { class: "help-point " + p.status, "data-point": p.id },
    el("div", { class: "point-head" },
      el("span", { class: "num", text: String(p.number) }),
      el("strong", { text: t(p.title) }),
      el("span", { class: look.badge }, icon(look.icon), el("span", { text: t(look.text) }))),
    p.fact ? el("p", { class: "point-fact", text: worded(p.fact) }) : null,
    p.info ? el("p", { class: "point-info muted", text: worded(p.info) }) : null,
    el("p", { class: "point-text", text: t(p.text) }),
    open ? el("div", { class: "buttons" },
      p.pages.map((pg) => el("button", {
        type: "button", class: "btn secondary", "data-page": pg.page,
        onclick: (e) => runGuarded(e.currentTarget, () => openPage(pg.page)),
      }, el("span", { text: t(pg.text) }), icon("external"))),
      p.action === "address" ? el("button", {
        type: "button", class: "btn secondary", "data-action": "address", onclick: () => showScreen("connect", { focusManual: true }),
      }, t("help.address.btn")) : null,
      el("button", { type: "button", class: "btn secondary", "data-action": "retry", onclick: guarded(retry, "help-retry") }, t("common.retry"))) : null);
}

function kindText(kind) {
  return t(KINDS.includes(kind) ? "help.kind." + kind : "help.kind.other");
}

function factsList(f) {
  const addresses = interfacesOf(f).filter((i) => i.up === true && typeof i.ipv4 === "string" && i.ipv4 !== "")
    .map((i) => i.ipv4 + " (" + kindText(i.kind) + ")").join(", ");
  return el("dl", { class: "facts help-facts" },
    el("dt", { text: t("help.thisComputer") }), el("dd", { text: addresses || "—" }),
    helpState.host ? [
      el("dt", { text: t("help.mpcAt", { host: helpState.host }) }),
      el("dd", { text: PROBES.includes(f.hostProbe) ? t("help.probe." + f.hostProbe) : "—" }),
    ] : null);
}

function helpBody() {
  const f = helpState.facts;
  const host = helpState.host;
  const lead = el("p", { class: "lead-text", text: host && !(f && f.helloOk === true) ? t("help.leadHost", { host }) : t("help.lead") });
  if (helpState.running && f === null) return [lead, busyLine(t("help.checking"))];
  const points = helpPoints(f ?? {}, { host, mac: helpOs() === "macos", linux: helpOs() === "linux", scanDenied: helpState.localNetworkDenied });
  let summary = null;
  if (f !== null) {
    if (f.helloOk === true) {
      summary = note("ok", t("help.answers", { host }),
        el("button", { type: "button", id: "helpConnect", class: "btn primary", onclick: guarded(connectToDevice) }, t("connect.connect")));
    } else {
      const count = points.filter((p) => p.status === "problem").length;
      summary = count > 0 ? note("warn", t("help.found", { count })) : note("info", t("help.nothingFound"));
    }
  }
  return [
    lead,
    helpState.error ? note("warn", helpState.error) : null,
    summary,
    helpState.running ? busyLine(t("help.checking")) : null,
    el("ol", { id: "helpPoints", class: "help-points" }, points.map(pointView)),
    f !== null ? factsList(f) : null,
  ];
}

export function renderHelp() {
  const sig = JSON.stringify([getLanguage(), helpState.host, helpState.facts, helpState.error, helpState.running,
    helpState.localNetworkDenied, hostOs()]);
  renderIfChanged(byId("helpBody"), sig, helpBody);
}

function enterHelp(options = {}) {
  visit += 1;
  helpState.host = typeof options.host === "string" ? options.host.trim() : "";
  helpState.returnTo = RETURNS.includes(options.returnTo) ? options.returnTo : "start";
  helpState.facts = null;
  helpState.error = "";
  helpState.localNetworkDenied = options.localNetworkDenied === true;
  renderHelp();
  diagnose();
  byId("helpTitle").focus();
}

function back() {
  const to = helpState.returnTo;
  if (to === "manager") showScreen("manager", { mode: "wifi" });
  else if (to === "connect") showScreen("connect", {});
  else if (to === "guide") showScreen("guide", { resume: true });
  else showScreen("start", {});
}

export function setupNethelp() {
  byId("helpBack").addEventListener("click", back);
  byId("helpCable").addEventListener("click", () => showScreen("manager", { mode: "cable" }));
  byId("helpRetry").addEventListener("click", guarded(retry, "help-retry"));
  registerScreen("nethelp", {
    enter: enterHelp,
    leave: () => { helpState.gen += 1; },
    relang: renderHelp,
  });
}
