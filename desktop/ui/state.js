// The page's state record, its copy of the settings, the application facts
// and the language choice.
import { callCommand, uiLog } from "./bridge.js";
import { errorDetail, errorText } from "./errors.js";
import { el, replaceContent } from "./helpers.js";
import { getLanguage, LANGUAGES, setLanguage, t } from "./i18n/i18n.js";
import { registeredScreens } from "./routing.js";

export const uiState = {
  info: null,
  infoError: null,
  settings: { lastHost: null, language: null, olvoPluginsOffered: false, guide: null, restartPending: false },
  screen: null,
  mode: "wifi",
  host: null,
  vorn: { state: null, catalog: [], catalogGen: -1, catalogInstalled: null, catalogAt: 0, online: true, failures: 0, controllerMode: false },
  cable: {},
  pendingPackage: null,
};

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const textOrNull = (v) => (typeof v === "string" ? v : null);

const appInfoListeners = [];
export const onAppInfo = (listener) => { appInfoListeners.push(listener); };

export async function loadAppInfo() {
  try {
    uiState.info = await callCommand("app_info");
    uiState.infoError = null;
  } catch (err) {
    uiLog.error("app_info failed", err);
    uiState.infoError = { text: errorText(err), detail: errorDetail(err) };
  }
  for (const listener of appInfoListeners) {
    try {
      listener();
    } catch (err) {
      uiLog.error("app_info listener failed", err);
    }
  }
}

export const normalizeStep = (step) => (step === "ready" ? "launch" : step);

export function readGuide(value) {
  if (!isRecord(value) || typeof value.step !== "string" || value.step === "") return null;
  return {
    step: normalizeStep(value.step),
    viaCable: value.viaCable !== false,
    demoInstalled: value.demoInstalled === true,
    at: typeof value.at === "number" ? value.at : 0,
  };
}

export async function loadSettings() {
  try {
    const s = await callCommand("settings_get");
    if (!isRecord(s)) return;
    uiState.settings = {
      lastHost: textOrNull(s.lastHost),
      language: textOrNull(s.language),
      olvoPluginsOffered: s.olvoPluginsOffered === true,
      guide: readGuide(s.guide),
      restartPending: s.restartPending === true,
    };
  } catch (err) {
    uiLog.warn("settings_get failed, using defaults", err);
  }
}

// One save at a time, in the order asked: two saves in flight together could
// reach the file in the other order and leave the older record behind.
let lastSave = Promise.resolve();

export function saveSettings(patch) {
  Object.assign(uiState.settings, patch);
  const settings = { ...uiState.settings };
  lastSave = lastSave.then(() => callCommand("settings_set", { settings })).then(
    () => {},
    (err) => { uiLog.warn("settings_set failed", err); },
  );
  return lastSave;
}

export function setRestartPending(on) {
  if (uiState.settings.restartPending === Boolean(on)) return Promise.resolve();
  return saveSettings({ restartPending: Boolean(on) });
}

export function clearGuide() {
  if (uiState.settings.guide === null) return Promise.resolve();
  return saveSettings({ guide: null });
}

const languageListeners = [];
export const onLanguageChange = (listener) => { languageListeners.push(listener); };

export async function changeLanguage(code) {
  try {
    await setLanguage(code);
  } catch (err) {
    uiLog.error("language " + (code || "auto") + " failed to load", err);
  }
  for (const screen of registeredScreens()) {
    if (typeof screen.relang === "function") screen.relang();
  }
  for (const listener of languageListeners) listener();
}

export function bindLanguagePicker(select) {
  let filledFor = null;
  const refill = () => {
    if (filledFor !== getLanguage()) {
      filledFor = getLanguage();
      replaceContent(select, [
        el("option", { value: "", text: t("lang.auto") }),
        LANGUAGES.map((l) => el("option", { value: l.code, lang: l.code, text: l.name })),
      ]);
    }
    select.value = uiState.settings.language ?? "";
  };
  // Chromium changes a closed select at every arrow key: a language chosen
  // that way is taken when the user commits it (Enter, or leaving the
  // field), not while stepping through the list.
  let stepping = false;
  const apply = async () => {
    stepping = false;
    const language = select.value === "" ? null : select.value;
    if (language === (uiState.settings.language ?? null)) return;
    await saveSettings({ language });
    await changeLanguage(language);
  };
  // The keys that step a closed select (arrows, paging, type-ahead); a
  // choice made in the opened list commits at once.
  const steps = (e) => !e.altKey && (/^(Arrow|Page)|^(Home|End)$/.test(e.key) || (e.key.length === 1 && e.key !== " "));
  select.addEventListener("keydown", (e) => {
    if (e.key === "Enter") apply();
    else if (steps(e)) stepping = true;
  });
  select.addEventListener("change", () => { if (!stepping) apply(); });
  select.addEventListener("blur", () => { if (stepping) apply(); });
  refill();
  return refill;
}
