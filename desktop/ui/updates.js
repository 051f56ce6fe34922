// The notes about a newer version of the app, on the start screen and in
// the manager, and the update itself.
import { callCommand, listenEvent, openExternal, uiLog } from "./bridge.js";
import { toast } from "./dialogs.js";
import { errorText, toError } from "./errors.js";
import { el, replaceContent } from "./helpers.js";
import { t } from "./i18n/i18n.js";
import { loadAppInfo, onLanguageChange, uiState } from "./state.js";

// The maker's product page, where the new version and the maker links lead.
export const MAKER_PAGE = "https://www.olvoplugins.com/velmora";

export const updateState = { latest: "", percent: -1, failed: false };

const HOUR = 3600 * 1000;

const openMaker = () => openExternal(MAKER_PAGE);

export function renderUpdateNotes() {
  for (const box of document.querySelectorAll(".update-note")) {
    box.hidden = updateState.latest === "";
    if (box.hidden) {
      box.replaceChildren();
      continue;
    }
    const buttons = [];
    const getIt = () => el("button", { type: "button", class: "btn secondary", text: t("update.btn"), onclick: openMaker });
    if (!uiState.info || uiState.info.os !== "windows") {
      buttons.push(getIt());
    } else if (updateState.percent >= 0) {
      buttons.push(el("button", { type: "button", class: "btn", disabled: true, text: t("update.working", { percent: updateState.percent }) }));
    } else {
      if (updateState.failed) buttons.push(getIt());
      buttons.push(el("button", { type: "button", class: "btn primary", text: t("update.now"), onclick: startAppUpdate }));
    }
    replaceContent(box, [el("p", { text: t("update.text", { version: updateState.latest }) }), el("div", { class: "buttons" }, buttons)]);
  }
}

export async function checkForUpdate() {
  try {
    const latest = await callCommand("update_check");
    updateState.latest = typeof latest === "string" ? latest : "";
  } catch (err) {
    uiLog.info("no answer about a newer version");
  }
  await loadAppInfo();
  renderUpdateNotes();
}

export async function startAppUpdate() {
  if (updateState.percent >= 0) return;
  updateState.percent = 0;
  updateState.failed = false;
  renderUpdateNotes();
  try {
    await callCommand("app_update");
  } catch (err) {
    uiLog.warn("the update did not start", err);
    updateState.percent = -1;
    if (toError(err).code !== "busy") updateState.failed = true;
    renderUpdateNotes();
    toast(errorText(err), "err");
  }
}

export function setupUpdateNotes() {
  for (const link of document.querySelectorAll("[data-maker]")) link.addEventListener("click", (e) => { e.preventDefault(); openMaker(); });
  onLanguageChange(renderUpdateNotes);
  listenEvent("app-update-progress", (p) => {
    if (updateState.percent < 0 || !p || !(p.total > 0)) return;
    const percent = Math.min(100, Math.floor((100 * p.done) / p.total));
    if (percent === updateState.percent) return;
    updateState.percent = percent;
    renderUpdateNotes();
  });
  const period = 6 * HOUR + Math.random() * HOUR;
  checkForUpdate();
  setInterval(checkForUpdate, period);
}
