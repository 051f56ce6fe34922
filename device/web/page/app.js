// The device's web page: pairing, then what the MPC's screen offers, drawn
// from the signed /api/state and /api/catalog answers. Every text that comes
// from the device or a catalog is outside input: it only ever becomes
// textContent, an attribute value or a checked https address.
import * as api from "./api.js";

const OWN_FOLDER = "OLVOMPC - VST - Velmora";
const BUSY_POLL = 1000;
const IDLE_POLL = 5000;
const OFFLINE_POLL = 3000;

const $ = (id) => document.getElementById(id);

// An element with text and attributes set the safe way; children are
// elements or texts.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "text") node.textContent = value;
    else if (name === "className") node.className = value;
    else if (name === "onClick") node.addEventListener("click", value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

const str = (v) => (typeof v === "string" ? v : "");
const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v !== null && typeof v === "object" && !Array.isArray(v) ? v : {});

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return value.toFixed(value < 10 ? 1 : 0) + " " + units[unit];
}

function formatTime(iso) {
  const text = str(iso);
  return text === "" ? "" : text.replace("T", " ").replace("Z", " UTC");
}

// Only addresses written out as https:// (links also http://) are followed
// or loaded; anything else stays text.
function webAddress(text, alsoHttp = false) {
  const value = str(text).trim();
  if (!/^https?:\/\//i.test(value)) return "";
  try {
    const url = new URL(value);
    return url.protocol === "https:" || (alsoHttp && url.protocol === "http:") ? url.href : "";
  } catch {
    return "";
  }
}

// ---- what the page shows ----

let state = null;
let catalog = null;
let catalogKey = "";
let pollTimer = 0;
let polling = false;
let pollAgain = false;
let settingsDirty = false;
let settingsShown = "";
let lockTimer = 0;
// Raised whenever the page goes back to the PIN: a poll that was on its way
// then draws nothing.
let pairEpoch = 0;
const drawn = new Map();

// The banner, the notice and the action message show while they hold a text.
function showLine(id, text) {
  const line = $(id);
  line.textContent = text;
  line.hidden = text === "";
}

function showError(error) {
  if (error instanceof api.ApiError) {
    showLine("banner", error.message);
  } else {
    showLine("banner", "Something went wrong on this page: " + api.cleanText(error && error.message ? error.message : error));
  }
}

function showPairView(message = "") {
  stopPolling();
  pairEpoch++;
  pollAgain = false;
  state = null;
  catalog = null;
  catalogKey = "";
  drawn.clear();
  settingsShown = "";
  settingsDirty = false;
  $("main-view").hidden = true;
  $("pair-view").hidden = false;
  $("device-line").textContent = "";
  $("pair-message").textContent = message;
  $("pin").value = "";
  $("pin").focus();
}

function showMainView() {
  $("pair-view").hidden = true;
  $("main-view").hidden = false;
}

// Draws a part again only when its data changed.
function draw(name, data, paint) {
  const key = JSON.stringify(data);
  if (drawn.get(name) === key) return;
  drawn.set(name, key);
  paint(data);
}

function render() {
  if (!state) return;
  const device = obj(state.device);
  $("device-line").textContent = [str(device.model), str(device.mpcVersion) && "MPC " + str(device.mpcVersion),
    str(device.arch), str(device.ip), str(device.vorn) && "Velmora " + str(device.vorn)].filter(Boolean).join(" · ");

  const job = obj(state.job);
  const busy = job.busy === true;
  const percent = Number.isInteger(job.percent) ? job.percent : -1;
  $("job-label").textContent = busy ? str(job.label) || "Working..." : "Idle";
  $("job-percent").textContent = busy && percent >= 0 ? percent + "%" : "";
  $("job-queued").textContent = busy && job.queued > 0 ? "(" + job.queued + " more queued)" : "";
  const bar = $("job-progress");
  bar.hidden = !(busy && percent >= 0);
  if (!bar.hidden) bar.value = Math.min(100, percent);
  $("cancel-button").hidden = !busy;

  const history = list(state.history);
  const newest = obj(history[0]);
  const last = $("last-result");
  last.textContent = history.length ? str(newest.text) : "";
  last.className = history.length ? (newest.ok === true ? "ok" : "fail") : "";

  $("restart-notice").hidden = state.needsRestart !== true;
  const updates = Number.isInteger(state.updates) ? state.updates : 0;
  const updateAll = $("update-all-button");
  updateAll.textContent = updates > 0 ? "Update all (" + updates + ")" : "Update all";
  updateAll.disabled = updates <= 0;

  const checked = formatTime(state.catalogTime);
  $("catalog-status").textContent = checked === "" ? "The catalog was not checked yet" : "Catalog checked " + checked;
  draw("catalogErrors", list(state.catalogErrors), (errors) => {
    $("catalog-errors").replaceChildren(...errors.map((e) => el("li", { text: str(e) })));
  });

  draw("installed", list(state.installed), paintInstalled);
  draw("catalog", { catalog, installed: list(state.installed) }, paintCatalog);
  draw("backups", list(state.backups), paintBackups);
  draw("drives", list(state.drives), paintDrives);
  draw("history", history, paintHistory);
  paintSettings();
}

function paintInstalled(installed) {
  const rows = installed.map((p) => {
    const plugin = obj(p);
    const folder = str(plugin.folder);
    const name = str(plugin.name) || folder;
    const version = str(plugin.version);
    const cells = [
      el("td", {}, el("span", { className: "package-name", text: name }),
        str(plugin.manufacturer) ? el("span", { className: "muted", text: " by " + str(plugin.manufacturer) }) : null,
        str(plugin.problem) ? el("div", { className: "fail", text: str(plugin.problem) }) : null),
      el("td", { text: version + (plugin.update === true ? " (new: " + str(plugin.latest) + ")" : "") }),
      el("td", { text: str(plugin.driveName) || str(plugin.drive) }),
    ];
    const actions = el("td");
    if (plugin.update === true && str(plugin.packageSource) && str(plugin.packageId)) {
      actions.append(el("button", {
        type: "button", className: "update-button", text: "Update",
        onClick: () => act("/api/install", { source: str(plugin.packageSource), id: str(plugin.packageId), version: "", drive: str(plugin.drive) }),
      }), " ");
    }
    if (folder !== OWN_FOLDER) {
      actions.append(el("button", {
        type: "button", className: "remove-button", text: "Remove",
        onClick: () => {
          if (!window.confirm("Remove " + folder + " from " + (str(plugin.driveName) || str(plugin.drive)) + "? A backup is kept.")) return;
          act("/api/remove", { drive: str(plugin.drive), folder });
        },
      }));
    }
    cells.push(actions);
    return el("tr", { "data-folder": folder }, ...cells);
  });
  $("installed-list").replaceChildren(...rows);
  $("installed-empty").hidden = rows.length > 0;
}

function paintCatalog({ catalog: answer }) {
  const packages = answer ? list(answer.packages) : [];
  $("catalog-empty").hidden = packages.length > 0;
  if (answer && packages.length === 0) $("catalog-empty").textContent = "The catalog is empty";
  $("catalog-list").replaceChildren(...packages.map((p) => packageItem(obj(p))));
}

function packageItem(p) {
  const name = str(p.name) || str(p.id);
  const maker = str(p.manufacturer) || str(p.author);
  const latest = str(p.latest);
  const installed = str(p.installed);
  const item = el("li", { className: "package", "data-id": str(p.id), "data-source": str(p.source) });
  item.append(el("div", {}, el("span", { className: "package-name", text: name }),
    maker ? el("span", { className: "muted", text: " by " + maker }) : null,
    str(p.kind) ? el("span", { className: "muted", text: " · " + str(p.kind) }) : null));
  if (str(p.summary)) item.append(el("p", { className: "package-summary", text: str(p.summary) }));
  const screenshot = webAddress(p.screenshot);
  if (screenshot) {
    item.append(el("img", { className: "package-screenshot", src: screenshot, alt: "Screenshot of " + name,
      loading: "lazy", referrerpolicy: "no-referrer" }));
  }
  const facts = el("p", { className: "muted" });
  facts.append(latest ? "Newest: " + latest : "No version for this MPC");
  const newest = list(p.versions).map(obj).find((v) => str(v.version) === latest);
  if (newest && newest.size > 0) facts.append(", " + formatSize(newest.size));
  if (newest && newest.beta === true) facts.append(", beta");
  if (installed) facts.append(" · Installed: " + installed);
  if (str(p.license)) facts.append(" · Licence: " + str(p.license));
  item.append(facts);
  const tags = list(p.tags).filter((t) => typeof t === "string" && t !== "");
  if (tags.length) item.append(el("p", {}, ...tags.map((t) => el("span", { className: "tag", text: t }))));
  const links = el("p", { className: "buttons" });
  const homepage = webAddress(p.homepage, true);
  if (homepage) {
    links.append(el("a", { href: homepage, target: "_blank", rel: "noopener noreferrer", className: "homepage", text: "Homepage" }));
  }
  const update = installed !== "" && latest !== "" && installed !== latest && isUpdate(p);
  if (latest && (installed === "" || update)) {
    links.append(el("button", {
      type: "button", className: "install-button", text: installed === "" ? "Install " + latest : "Update to " + latest,
      onClick: () => act("/api/install", { source: str(p.source), id: str(p.id), version: "", drive: "" }),
    }));
  }
  item.append(links);
  return item;
}

// Whether the state marks an installed copy of this package as behind.
function isUpdate(p) {
  return list(state && state.installed).some((i) => obj(i).update === true && obj(i).packageSource === p.source && obj(i).packageId === p.id);
}

function paintBackups(backups) {
  const rows = backups.map((b) => {
    const backup = obj(b);
    const path = str(backup.path);
    const what = str(backup.folder) + " " + str(backup.version);
    return el("tr", { "data-path": path },
      el("td", { text: str(backup.folder) }),
      el("td", { text: str(backup.version) }),
      el("td", { text: formatTime(backup.takenAt) }),
      el("td", { text: str(backup.drive) }),
      el("td", {},
        el("button", { type: "button", className: "restore-button", text: "Restore", onClick: () => {
          if (!window.confirm("Restore " + what + "? The installed copy is backed up first.")) return;
          act("/api/restore", { path });
        } }), " ",
        el("button", { type: "button", className: "delete-backup-button", text: "Delete", onClick: () => {
          if (!window.confirm("Delete the backup of " + what + " for good?")) return;
          act("/api/backup/delete", { path });
        } })));
  });
  $("backups-list").replaceChildren(...rows);
  $("backups-empty").hidden = rows.length > 0;
}

function paintDrives(drives) {
  $("drives-list").replaceChildren(...drives.map((d) => {
    const drive = obj(d);
    return el("li", {},
      el("span", { className: "package-name", text: str(drive.name) || str(drive.mount) }),
      " " + str(drive.mount) + " · " + formatSize(drive.free) + " free of " + formatSize(drive.total),
      drive.target === true ? el("strong", { text: " · install target" }) : null,
      str(drive.problem) ? el("span", { className: "fail", text: " · " + str(drive.problem) }) : null);
  }));
}

function paintHistory(history) {
  $("history-list").replaceChildren(...history.map((h) => {
    const entry = obj(h);
    return el("li", { className: entry.ok === true ? "ok" : "fail" },
      el("span", { className: "muted", text: formatTime(entry.time) + " " }), str(entry.text));
  }));
}

// ---- settings ----

function sourceRow(source) {
  const s = obj(source);
  const type = el("select", { className: "source-type" },
    el("option", { value: "vorn", text: "vorn" }), el("option", { value: "openmpc", text: "openmpc" }));
  const typeText = str(s.type);
  if (typeText !== "vorn" && typeText !== "openmpc") type.append(el("option", { value: typeText, text: typeText }));
  type.value = typeText || "vorn";
  const row = el("tr", { className: "source" },
    el("td", {}, el("input", { type: "text", className: "source-name", value: str(s.name), "aria-label": "Name" })),
    el("td", {}, type),
    el("td", {}, el("input", { type: "text", className: "source-url", value: str(s.url), "aria-label": "Address" })),
    el("td", {}, el("input", { type: "checkbox", className: "source-enabled", checked: s.enabled !== false, "aria-label": "On" })),
    el("td", {}));
  row.lastChild.append(el("button", { type: "button", className: "remove-source-button", text: "Remove", onClick: () => {
    row.remove();
    settingsDirty = true;
  } }));
  return row;
}

function paintSettings(force = false) {
  const settings = obj(state && state.settings);
  const usable = list(state && state.drives).map(obj).filter((d) => str(d.problem) === "");
  const key = JSON.stringify({ settings, usable });
  if (!force && (settingsDirty || key === settingsShown)) return;
  settingsShown = key;
  settingsDirty = false;
  const select = $("target-select");
  const target = str(settings.target);
  select.replaceChildren(...usable.map((d) => el("option", { value: str(d.mount), text: (str(d.name) || str(d.mount)) + " (" + formatSize(d.free) + " free)" })));
  if (usable.length === 0) select.append(el("option", { value: "", text: "No usable drive" }));
  select.value = target;
  $("beta-box").checked = settings.beta === true;
  $("web-box").checked = settings.web !== false;
  $("sources-list").replaceChildren(...list(settings.sources).map(sourceRow));
}

async function saveSettings(event) {
  event.preventDefault();
  const settings = obj(state && state.settings);
  const body = {
    sources: Array.from($("sources-list").querySelectorAll("tr.source")).map((row) => ({
      name: row.querySelector(".source-name").value,
      type: row.querySelector(".source-type").value,
      url: row.querySelector(".source-url").value,
      enabled: row.querySelector(".source-enabled").checked,
    })),
    beta: $("beta-box").checked,
  };
  const target = $("target-select").value;
  if (target !== "") body.target = target;
  const web = $("web-box").checked;
  if (web !== (settings.web !== false)) {
    if (!web && !window.confirm("Turn Web Access off? This page stops working until it is turned on at the MPC.")) return;
    body.web = web;
  }
  $("settings-message").textContent = "";
  try {
    await api.post("/api/settings", body);
    settingsDirty = false;
    $("settings-message").textContent = "Settings saved";
    showLine("banner", "");
    settingsShown = "";
  } catch (error) {
    if (!handleLost(error)) $("settings-message").textContent = error.message;
    return;
  }
  pollSoon();
}

// ---- actions ----

// What the MPC said to the last action stays until the next one: polls
// that go on meanwhile do not wipe it.
async function act(path, body) {
  showLine("notice", "");
  showLine("action-message", "");
  try {
    await api.post(path, body);
  } catch (error) {
    if (!handleLost(error)) showLine("action-message", error instanceof api.ApiError ? error.message : api.cleanText(String(error)));
  }
  pollSoon();
}

// A lost pairing goes back to the PIN; true when handled so.
function handleLost(error) {
  if (error instanceof api.ApiError && error.kind === "unpaired") {
    showPairView(error.message);
    return true;
  }
  return false;
}

async function showLog() {
  try {
    const answer = await api.getLog();
    const pre = $("log-lines");
    pre.textContent = list(answer.lines).map(str).join("\n");
    pre.hidden = false;
    $("log-button").textContent = "Show log again";
    showLine("banner", "");
  } catch (error) {
    if (!handleLost(error)) showError(error);
  }
}

async function forgetBrowser() {
  if (!window.confirm("Forget this browser? It needs the PIN again to manage the MPC.")) return;
  stopPolling();
  try {
    await api.forgetThisBrowser();
    showLine("banner", "");
    showPairView("This browser is forgotten. Pair it again with the PIN on the MPC.");
  } catch (error) {
    showPairView("The key is gone from this browser, but the MPC did not confirm: " + error.message);
  }
}

// ---- polling: one request at a time, about every second while busy ----

function stopPolling() {
  clearTimeout(pollTimer);
  pollTimer = 0;
}

function schedule(delay) {
  stopPolling();
  pollTimer = setTimeout(poll, delay);
}

function pollSoon() {
  schedule(0);
}

async function poll() {
  pollTimer = 0;
  if (polling) {
    pollAgain = true;
    return;
  }
  polling = true;
  const epoch = pairEpoch;
  let delay = IDLE_POLL;
  try {
    const answer = await api.getState();
    const key = String(answer.catalogGen) + "|" + str(answer.catalogTime);
    let packages = catalog;
    if (epoch === pairEpoch && (key !== catalogKey || catalog === null)) {
      packages = await api.getCatalog();
    }
    if (epoch !== pairEpoch) {
      polling = false;
      return;
    }
    state = answer;
    catalog = packages;
    catalogKey = key;
    showLine("banner", "");
    showMainView();
    render();
    delay = obj(answer.job).busy === true ? BUSY_POLL : IDLE_POLL;
  } catch (error) {
    if (epoch !== pairEpoch || handleLost(error)) {
      polling = false;
      return;
    }
    showError(error);
    delay = error instanceof api.ApiError && error.kind === "offline" ? OFFLINE_POLL : IDLE_POLL;
  }
  polling = false;
  if ($("pair-view").hidden === false) return;
  if (pollAgain) {
    pollAgain = false;
    delay = 0;
  }
  schedule(delay);
}

// ---- pairing ----

async function submitPin(event) {
  event.preventDefault();
  const button = $("pair-button");
  const message = $("pair-message");
  button.disabled = true;
  message.textContent = "Pairing...";
  try {
    await api.pair($("pin").value);
    message.textContent = "";
    showLine("notice", "This browser is paired");
    showLine("banner", "");
    showMainView();
    pollSoon();
    button.disabled = false;
  } catch (error) {
    $("pin").value = "";
    if (error.lockSeconds > 0) {
      lockCountdown(error.lockSeconds);
    } else {
      // Nothing retries a pairing by itself: the user types the PIN again.
      message.textContent = error.kind === "offline" ? "The MPC does not answer. Is Web Access on?" : error.message;
      button.disabled = false;
    }
  }
}

// While pairing is closed the button waits out the seconds the MPC gave.
function lockCountdown(seconds) {
  clearInterval(lockTimer);
  const button = $("pair-button");
  let left = seconds;
  const show = () => {
    $("pair-message").textContent = "too many wrong PINs, wait a moment (" + left + " s)";
  };
  show();
  button.disabled = true;
  lockTimer = setInterval(() => {
    left -= 1;
    if (left > 0) return show();
    clearInterval(lockTimer);
    $("pair-message").textContent = "Try the new PIN on the MPC";
    button.disabled = false;
  }, 1000);
}

// ---- start ----

function start() {
  $("pair-form").addEventListener("submit", submitPin);
  $("settings-form").addEventListener("submit", saveSettings);
  $("settings-form").addEventListener("input", () => {
    settingsDirty = true;
  });
  $("reset-settings-button").addEventListener("click", () => {
    settingsDirty = false;
    paintSettings(true);
    $("settings-message").textContent = "";
  });
  $("add-source-button").addEventListener("click", () => {
    $("sources-list").append(sourceRow({ name: "", type: "vorn", url: "https://", enabled: true }));
    settingsDirty = true;
  });
  $("check-button").addEventListener("click", () => act("/api/refresh", {}));
  $("update-all-button").addEventListener("click", () => act("/api/update-all", {}));
  $("cancel-button").addEventListener("click", () => act("/api/cancel", {}));
  $("restart-button").addEventListener("click", () => {
    if (window.confirm("Restart the MPC software now? Unsaved work on the MPC is lost.")) act("/api/restart", {});
  });
  $("log-button").addEventListener("click", showLog);
  $("forget-button").addEventListener("click", forgetBrowser);
  if (api.isPaired()) {
    showMainView();
    pollSoon();
  } else {
    showPairView();
  }
}

start();
