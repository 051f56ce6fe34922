// What the frame does for every screen: uncaught errors, the questions on
// closing during work, files dropped onto the window, and diagnostics.
import { callCommand, listenEvent, pickSaveZip, uiLog } from "./bridge.js";
import { confirmDialog, toast } from "./dialogs.js";
import { errorText, toError } from "./errors.js";
import { t } from "./i18n/i18n.js";
import { currentScreen } from "./routing.js";

export function catchUncaught() {
  window.addEventListener("error", (e) => uiLog.error("uncaught error", e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => uiLog.error("unhandled promise rejection", e.reason));
}

let closeQuestionOpen = false;

async function askCloseDuringTask(payload) {
  if (closeQuestionOpen) return;
  closeQuestionOpen = true;
  try {
    const build = payload && payload.task === "github_build";
    const yes = await confirmDialog({
      title: t(build ? "app.closeBuildTitle" : "app.closeDownloadTitle"),
      text: t(build ? "app.closeBuildText" : "app.closeDownloadText"),
      ok: t("app.closeCancelOk"),
      cancel: t("app.closeKeep"),
      danger: true,
    });
    if (!yes) return;
    await uiLog.info("closing: the user cancels the running task");
    try {
      await callCommand("cancel_task");
      await callCommand("app_exit");
    } catch (err) {
      uiLog.warn("closing after cancelling failed", err);
      toast(toError(err).code === "busy" ? t("app.closeBlocked") : errorText(err), "err");
    }
  } finally {
    closeQuestionOpen = false;
  }
}

export function setupCloseEvents() {
  listenEvent("close-blocked", () => toast(t("app.closeBlocked"), "err"));
  listenEvent("close-confirm-download", (payload) => { askCloseDuringTask(payload); });
}

function dragOver(on) {
  document.body.classList.toggle("drag", on);
  const screen = currentScreen();
  if (typeof screen.dragOver === "function") screen.dragOver(on);
}

export function setupFileDrop() {
  // The browser's own handling would open a dropped file in place of the page.
  for (const type of ["dragover", "drop"]) window.addEventListener(type, (e) => e.preventDefault());
  listenEvent("drag-enter", () => dragOver(true));
  listenEvent("drag-leave", () => dragOver(false));
  listenEvent("drop", (payload) => {
    dragOver(false);
    const paths = payload && Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === "string") : [];
    const screen = currentScreen();
    if (paths.length > 0 && typeof screen.drop === "function") screen.drop(paths);
  });
}

export async function openLogFolder() {
  try {
    await callCommand("open_log_folder");
  } catch (err) {
    uiLog.error("open_log_folder failed", err);
    toast(errorText(err), "err");
  }
}

export async function askExportDiagnostics() {
  const yes = await confirmDialog({ title: t("diag.title"), text: t("diag.text"), ok: t("diag.ok") });
  if (!yes) return;
  try {
    const path = await pickSaveZip("velmora-diagnostics.zip");
    if (path === null) return;
    const saved = await callCommand("export_diagnostics", { path });
    const shown = typeof saved === "string" ? saved : saved && typeof saved.path === "string" ? saved.path : path;
    toast(t("settings.exported", { path: shown }));
  } catch (err) {
    uiLog.error("export_diagnostics failed", err);
    toast(errorText(err), "err");
  }
}
