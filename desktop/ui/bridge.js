// The page's side of the shell: commands, events, the file dialogs, the
// URL opener and the page's log.
const shell = () => globalThis.velmoraShell;

export const hasBridge = () => {
  const s = shell();
  return Boolean(s && typeof s.invoke === "function");
};

export function callCommand(name, args = {}) {
  if (!hasBridge()) return Promise.reject({ code: "io", message: "the command bridge is missing", params: {} });
  return shell().invoke(name, args);
}

export function listenEvent(name, handler) {
  const s = shell();
  if (!s || typeof s.listen !== "function") return Promise.resolve(() => {});
  return s.listen(name, (event) => handler(event && typeof event === "object" && "payload" in event ? event.payload : event));
}

const ZIP_FILTER = [{ name: "Plugin package", extensions: ["zip"] }];

function dialog(kind, options) {
  const s = shell();
  if (s && s.dialog && typeof s.dialog[kind] === "function") return s.dialog[kind](options);
  return callCommand(kind === "open" ? "shell|dialog_open" : "shell|dialog_save", { options });
}

function chosenPath(result) {
  if (Array.isArray(result)) result = result[0];
  if (result && typeof result === "object") result = result.path;
  return typeof result === "string" && result !== "" ? result : null;
}

export async function pickPackageFile() {
  return chosenPath(await dialog("open", { multiple: false, directory: false, filters: ZIP_FILTER }));
}

export async function pickSaveZip(defaultName) {
  const path = chosenPath(await dialog("save", { defaultPath: defaultName, filters: ZIP_FILTER }));
  if (path === null) return null;
  return /\.zip$/i.test(path) ? path : path + ".zip";
}

export function openExternal(url) {
  const s = shell();
  if (!s || typeof s.openUrl !== "function") return false;
  Promise.resolve(s.openUrl(url)).catch((err) => uiLog.warn("the address did not open", err));
  return true;
}

export function describeForLog(err) {
  if (err === null || err === undefined) return "";
  if (typeof err === "string") return err;
  if (typeof err === "object" && typeof err.code === "string") return err.code + ": " + (err.message ?? "");
  return (err && (err.stack || err.message)) || String(err);
}

const MAX_LINE = 2000;

function log(level, text, err, withError) {
  const line = (withError ? String(text) + ": " + describeForLog(err) : String(text)).slice(0, MAX_LINE);
  const out = level === "error" ? console.error : level === "warn" ? console.warn : console.info;
  out("[ui] " + line);
  // Settled once the backend has written the line (or could not): a caller
  // about to end the app waits for it, else the line can arrive too late.
  return hasBridge() ? callCommand("log_ui", { level, message: line }).then(() => {}, () => {}) : Promise.resolve();
}

export const uiLog = Object.freeze({
  error: (text, err) => log("error", text, err, err !== undefined),
  warn: (text, err) => log("warn", text, err, err !== undefined),
  info: (text) => log("info", text, undefined, false),
});
