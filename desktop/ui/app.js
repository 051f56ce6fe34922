// The page's start: runs once when the script has loaded.
import { hasBridge, uiLog } from "./bridge.js";
import { catchUncaught, setupCloseEvents, setupFileDrop } from "./frame.js";
import { byId } from "./helpers.js";
import { applyI18n, setLanguage } from "./i18n/i18n.js";
import { loadAppInfo, loadSettings, uiState } from "./state.js";
import { setupConnect } from "./screens/connect.js";
import { connectManager, setupGithub } from "./screens/github.js";
import { setupGuide } from "./screens/guide.js";
import { setupManager } from "./screens/manager.js";
import { setupCatalogView } from "./screens/catalog_view.js";
import { handOverHooks, setupUploadView } from "./screens/upload_view.js";
import { setupNethelp } from "./screens/nethelp.js";
import { chooseFirstScreen, setupStart } from "./screens/start.js";
import { setupUpdateNotes } from "./updates.js";

// Each screen's set-up, in the order they register: start, guide, connect,
// manager (then its catalog and upload views), network help, GitHub. A set-up wires its controls, subscribes to
// its events and calls registerScreen.
const SCREEN_SETUPS = [setupStart, setupGuide, setupConnect, setupManager, setupCatalogView, setupUploadView, setupNethelp, setupGithub];

async function boot() {
  catchUncaught();
  if (!hasBridge()) {
    try {
      await setLanguage(null);
    } catch {
      applyI18n(document);
    }
    byId("noBridge").hidden = false;
    return;
  }
  // The log shows where a run's page came up.
  uiLog.info("front end started");
  await loadSettings();
  try {
    await setLanguage(uiState.settings.language);
  } catch (err) {
    uiLog.error("language failed to load", err);
    applyI18n(document);
  }
  for (const setup of SCREEN_SETUPS) setup();
  // The GitHub screen hands its packages to the manager through these.
  connectManager(handOverHooks());
  setupFileDrop();
  setupCloseEvents();
  loadAppInfo();
  setupUpdateNotes();
  chooseFirstScreen();
}

boot();
