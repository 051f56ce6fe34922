// The manager's Catalog view: a searchable list of the packages the mode in
// force offers, beside a detail panel with the versions and one install,
// update or reinstall button. Package texts go in as text only.
import { openExternal } from "../bridge.js";
import { askCpuKind, rememberedCpuKind } from "../dialogs.js";
import { isRunning, runGuarded } from "../guard.js";
import {
  busyLine, byId, el, emptyState, errorDetails, hashIndex, icon, initials, joinDot, note, publicHttpsUrl, renderIfChanged,
  replaceContent, safeHttpsUrl, versionCompare,
} from "../helpers.js";
import { formatBytes, formatDate, getLanguage, t } from "../i18n/i18n.js";
import { showScreen } from "../routing.js";
import { uiState } from "../state.js";
import { loadCableCatalog, chosenDrive } from "./manager_cable.js";
import { installVersion, ops, packageKey, registerManagerView, setRowTile } from "./manager.js";

export const CATALOG_LIMIT = 500;
export const TILE_COLOURS = Object.freeze([
  ["#2F6FEB", "#5c9dff"], ["#1d4fb8", "#8fd0ff"], ["#0f6f73", "#86e3d4"],
  ["#3a3f9e", "#8f9dff"], ["#14508c", "#5cc8ff"], ["#2b5a9e", "#9fc2ff"],
]);

export const catalogView = { selected: "", versionChoice: {} };

const text = (v) => (typeof v === "string" ? v : "");
const isCable = () => uiState.mode === "cable";
export const catalogKey = (p) => text(p.source) + "\0" + text(p.id);

export const hasUpdate = (p) => text(p.installed) !== "" && text(p.latest) !== "" && versionCompare(p.latest, p.installed) > 0;

export function kindText(kind) {
  if (kind === "instrument" || kind === "effect") return t("kind." + kind);
  return text(kind);
}

// The gradient comes from a class (g0..g5, one per TILE_COLOURS pair), so
// the page needs no inline style. A picture lies over it only for a public
// https address, and a picture that fails leaves the initials.
export function packageTile(name, screenshot, size) {
  const tile = el("span", { class: `tile ph ${size} g${hashIndex(text(name), TILE_COLOURS.length)}`, "aria-hidden": "true" },
    el("span", { class: "initials", text: initials(name) }));
  const url = publicHttpsUrl(screenshot);
  if (url) {
    const img = el("img", { alt: "", loading: "lazy", decoding: "async", referrerpolicy: "no-referrer" });
    img.addEventListener("error", () => img.remove());
    img.src = url;
    tile.append(img);
  }
  return tile;
}

export function filterCatalog(packages, { search = "", kind = "", source = "" } = {}) {
  const needle = search.trim().toLowerCase();
  return packages.filter((p) => {
    if (kind !== "" && p.kind !== kind) return false;
    if (source !== "" && p.source !== source) return false;
    if (needle === "") return true;
    const tags = Array.isArray(p.tags) ? p.tags.map(text) : [];
    return [text(p.name), text(p.author), text(p.manufacturer), text(p.summary), ...tags].join(" ").toLowerCase().includes(needle);
  });
}

const versionsOf = (p) => (Array.isArray(p.versions) ? p.versions.filter((v) => v && typeof v === "object") : []);

export function chosenVersion(p) {
  const picked = catalogView.versionChoice[catalogKey(p)];
  const versions = versionsOf(p);
  if (picked && versions.some((v) => v.version === picked)) return picked;
  return text(p.latest) || (versions[0] ? text(versions[0].version) : "");
}

// The install button's words for a package and the version chosen.
export function installWords(p, version) {
  if (text(p.installed) === "") return t("act.install");
  if (hasUpdate(p) && version === p.latest) return t("act.updateTo", { version: p.latest });
  return t("act.reinstall");
}

const archWord = (arch) => t(arch === "arm64" ? "upload.arm64" : "upload.arm32");

function filterInputs() {
  return { search: byId("catSearch").value, kind: byId("catKind").value, source: byId("catSource").value };
}

function renderSources(packages) {
  const select = byId("catSource");
  const sources = [...new Set(packages.map((p) => text(p.source)))].sort();
  const sig = JSON.stringify([getLanguage(), sources]);
  if (select.dataset.sig === sig) return;
  select.dataset.sig = sig;
  const keep = select.value;
  replaceContent(select, [el("option", { value: "", text: t("catalog.sourceAll") }), sources.map((s) => el("option", { value: s, text: s }))]);
  select.value = sources.includes(keep) ? keep : "";
  select.hidden = sources.length < 2;
}

const boldNote = (title, ...children) => el("div", { class: "note warn", role: "note" }, icon("warn"),
  el("div", { class: "note-body" }, el("strong", { text: title }), children));

function renderErrors(model) {
  const box = byId("catErrors");
  const sig = JSON.stringify([getLanguage(), model.error, model.errors]);
  box.hidden = !model.error && model.errors.length === 0;
  renderIfChanged(box, sig, () => {
    if (model.error) {
      return boldNote(t("catalog.failed"), el("p", { text: model.error }),
        el("button", { type: "button", class: "btn secondary", text: t("common.retry"),
          onclick: (e) => runGuarded(e.currentTarget, () => loadCableCatalog(false)) }));
    }
    return boldNote(t("catalog.errors"),
      el("ul", { class: "cat-errors" }, model.errors.map((n) => el("li", {}, el("span", { text: n.text }), errorDetails(n.detail)))));
  });
}

function countText(shown, all) {
  if (shown > CATALOG_LIMIT) return t("catalog.limited", { shown: CATALOG_LIMIT, count: shown });
  return t("catalog.count", { shown, count: all });
}

function entry(p) {
  const key = catalogKey(p);
  const selected = key === catalogView.selected;
  let badge = null;
  if (hasUpdate(p)) badge = el("span", { class: "badge warn", text: `${p.installed} → ${p.latest}` });
  else if (text(p.installed) !== "") badge = el("span", { class: "badge ok" }, icon("check"), text(p.installed));
  return el("div", {
    class: "cat-item" + (selected ? " selected" : ""), role: "option", "aria-selected": selected ? "true" : "false",
    tabindex: selected ? "0" : "-1", "data-key": key, onclick: () => selectPackage(key, true),
  }, packageTile(p.name, p.screenshot, "sm"),
  el("span", { class: "cat-main" }, el("strong", { text: text(p.name) }),
    el("span", { class: "muted", text: joinDot(kindText(p.kind), text(p.author) || text(p.manufacturer), p.bundled ? t("catalog.included") : "") })),
  badge);
}

function renderList(model, filtered) {
  const list = byId("catList");
  const shown = filtered.slice(0, CATALOG_LIMIT);
  const facts = shown.map((p) => [catalogKey(p), p.name, p.kind, p.installed, p.latest, p.screenshot, Boolean(p.bundled)]);
  const hadFocus = list.contains(document.activeElement);
  const sig = JSON.stringify([getLanguage(), model.loaded, model.error !== "", model.packages.length, catalogView.selected, facts, filtered.length]);
  const built = renderIfChanged(list, sig, () => {
    if (model.packages.length === 0) {
      if (!model.loaded && !model.error) return busyLine(t("catalog.loading"));
      return emptyState(t(model.loaded ? "catalog.emptyAll" : "catalog.loading"));
    }
    if (filtered.length === 0) return emptyState(t("catalog.empty"));
    const rows = shown.map(entry);
    if (filtered.length > CATALOG_LIMIT) rows.push(el("p", { class: "muted cat-limited", text: countText(filtered.length, model.packages.length) }));
    return rows;
  });
  if (built && hadFocus) {
    const current = list.querySelector(".cat-item.selected");
    if (current) current.focus();
  }
}

function listKeys(event) {
  const items = [...byId("catList").querySelectorAll(".cat-item")];
  if (event.key === "Enter") {
    event.preventDefault();
    const button = byId("catInstall");
    if (button) button.focus();
    return;
  }
  const at = items.findIndex((i) => i.dataset.key === catalogView.selected);
  let to;
  if (event.key === "ArrowDown") to = at + 1;
  else if (event.key === "ArrowUp") to = at - 1;
  else if (event.key === "Home") to = 0;
  else if (event.key === "End") to = items.length - 1;
  else return;
  event.preventDefault();
  if (items.length === 0) return;
  selectPackage(items[Math.max(0, Math.min(items.length - 1, to))].dataset.key, true);
}

export function selectPackage(key, focus = false) {
  catalogView.selected = key;
  const list = byId("catList");
  for (const item of list.querySelectorAll(".cat-item")) {
    const on = item.dataset.key === key;
    item.classList.toggle("selected", on);
    item.setAttribute("aria-selected", on ? "true" : "false");
    item.tabIndex = on ? 0 : -1;
    if (on && focus) {
      item.focus();
      item.scrollIntoView({ block: "nearest" });
    }
  }
  delete list.dataset.sig;
  const model = ops().catalogModel();
  renderDetail(model, model.packages.find((p) => catalogKey(p) === key) ?? null);
}

function packageBusy(p) {
  const label = ops().runningJobLabel();
  return isRunning(packageKey(p.source, p.id)) || (label !== "" && text(p.name) !== "" && label.includes(p.name)) || !ops().canAct();
}

function versionSelect(p, versions, chosen) {
  const select = el("select", { id: "catVersion", "aria-label": t("catalog.version") },
    versions.map((v) => el("option", {
      value: text(v.version),
      text: joinDot(v.beta ? t("catalog.versionBeta", { version: text(v.version) }) : text(v.version), typeof v.size === "number" ? formatBytes(v.size) : ""),
    })));
  select.value = chosen;
  select.addEventListener("change", () => {
    catalogView.versionChoice[catalogKey(p)] = select.value;
    renderCatalog();
    const again = byId("catVersion");
    if (again) again.focus();
  });
  return select;
}

function versionNotes(p, record, cpu) {
  const notes = [];
  if (!record) return notes;
  if (isCable() && record.vornOnly) {
    notes.push(note("info", t("catalog.vornOnly"), el("button", { type: "button", class: "btn secondary", "data-act": "use-wifi",
      onclick: () => showScreen("manager", { mode: "wifi" }) }, icon("wifi"), t("cable.useWifi"))));
  }
  const arch = record.arch && typeof record.arch === "object" ? record.arch : null;
  if (arch && Boolean(arch.arm32) !== Boolean(arch.arm64)) notes.push(note("info", t("catalog.onlyFor", { arch: archWord(arch.arm64 ? "arm64" : "arm32") })));
  if (isCable() && record.needsCpu && cpu) {
    notes.push(note("info", t("catalog.forCpu", { arch: archWord(cpu) }), el("button", { type: "button", class: "link", text: t("catalog.changeCpu"),
      onclick: async () => {
        await askCpuKind(chosenDrive(), true);
        renderCatalog();
      } })));
  }
  return notes;
}

function homepageLink(url) {
  const shown = url.replace(/^https:\/\//, "").replace(/\/$/, "");
  return el("a", { href: url, class: "ext", rel: "noreferrer", onclick: (e) => { e.preventDefault(); openExternal(url); } }, shown);
}

function detailContent(p, model) {
  if (!p) {
    if (model.packages.length > 0) return emptyState(t("catalog.pick"));
    return emptyState(t(model.loaded ? "catalog.emptyAll" : "catalog.loading"));
  }
  const versions = versionsOf(p);
  const chosen = chosenVersion(p);
  const record = versions.find((v) => v.version === chosen) ?? null;
  const busy = packageBusy(p);
  const cpu = isCable() && chosenDrive() ? rememberedCpuKind(chosenDrive()) : null;
  const installed = text(p.installed) !== "";
  const tags = Array.isArray(p.tags) ? p.tags.map(text).slice(0, 6) : [];
  const badges = [
    kindText(p.kind) ? el("span", { class: "badge", text: kindText(p.kind) }) : null,
    p.bundled ? el("span", { class: "badge accent", title: t(p.unavailable ? "catalog.unavailable" : "catalog.includedHint"), text: t("catalog.included") }) : null,
    installed ? el("span", { class: "badge " + (hasUpdate(p) ? "warn" : "ok"), text: t("catalog.installed", { version: p.installed }) }) : null,
    record && record.beta ? el("span", { class: "badge warn", text: t("catalog.beta") }) : null,
    tags.map((tag) => el("span", { class: "badge muted", text: tag })),
  ];
  const wifiOnly = isCable() && Boolean(record && record.vornOnly);
  const unavailable = p.unavailable === true;
  const button = unavailable ? null : el("button", {
    type: "button", id: "catInstall", class: "btn primary big", disabled: versions.length === 0 || busy || wifiOnly,
    title: wifiOnly ? t("catalog.vornOnly") : null,
    onclick: (e) => runGuarded(e.currentTarget, () => installVersion(p, chosen), packageKey(p.source, p.id)),
  }, icon(installed ? "refresh" : "plus"), installWords(p, chosen));
  const facts = [];
  const fact = (label, value) => facts.push(el("dt", { text: label }), el("dd", {}, value));
  if (text(p.license)) fact(t("catalog.license"), text(p.license));
  const home = safeHttpsUrl(text(p.homepage));
  if (home) fact(t("catalog.homepage"), homepageLink(home));
  fact(t("catalog.source"), text(p.source));
  if (record && text(record.date)) fact(t("catalog.released"), formatDate(record.date) || text(record.date));
  const presets = Array.isArray(p.presets) ? p.presets.map(text).filter(Boolean) : [];
  return [
    el("div", { class: "cat-head" }, packageTile(p.name, p.screenshot, "lg"),
      el("div", {}, el("h3", { text: text(p.name) }), el("p", { class: "muted", text: t("catalog.by", { author: text(p.author) || text(p.manufacturer) || "?" }) }),
        el("div", { class: "badges" }, badges))),
    el("div", { class: "cat-actions" }, el("label", { for: "catVersion", text: t("catalog.version") }), versionSelect(p, versions, chosen), button),
    unavailable ? note("warn", t("catalog.unavailable")) : versionNotes(p, record, cpu),
    text(p.summary) ? el("p", { class: "pre-line", text: p.summary }) : null,
    presets.length > 0 ? el("p", { class: "muted", text: t("catalog.presets", { presets: presets.join(", ") }) }) : null,
    el("dl", { class: "facts" }, facts),
    record && text(record.notes) ? [el("h4", { text: t("catalog.notes") }), el("p", { class: "pre-line", text: record.notes })] : null,
  ];
}

function renderDetail(model, p) {
  const box = byId("catDetail");
  const cpu = p && isCable() && chosenDrive() ? rememberedCpuKind(chosenDrive()) : null;
  const sig = JSON.stringify([getLanguage(), p, p ? chosenVersion(p) : "", p ? packageBusy(p) : false, uiState.mode, cpu,
    p ? null : [model.packages.length > 0, model.loaded]]);
  renderIfChanged(box, sig, () => detailContent(p, model));
}

export function renderCatalog() {
  const model = ops().catalogModel();
  renderSources(model.packages);
  renderErrors(model);
  const filtered = filterCatalog(model.packages, filterInputs());
  const info = byId("catInfo");
  info.textContent = model.packages.length === 0 ? ""
    : joinDot(countText(filtered.length, model.packages.length), model.time ? t("catalog.checked", { date: formatDate(model.time) }) : "");
  if (!filtered.some((p) => catalogKey(p) === catalogView.selected)) catalogView.selected = filtered.length > 0 ? catalogKey(filtered[0]) : "";
  renderList(model, filtered);
  renderDetail(model, filtered.find((p) => catalogKey(p) === catalogView.selected) ?? null);
  byId("catRefresh").disabled = isCable() && model.loading;
}

export function setupCatalogView() {
  for (const id of ["catSearch", "catKind", "catSource"]) byId(id).addEventListener("input", renderCatalog);
  byId("catList").addEventListener("keydown", listKeys);
  byId("catRefresh").addEventListener("click", (e) => runGuarded(e.currentTarget, () => ops().refreshCatalog()));
  setRowTile((row, pkg) => packageTile(row.name, pkg ? pkg.screenshot : "", "xs"));
  registerManagerView("catalog", renderCatalog);
}
