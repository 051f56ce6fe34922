// Every screen the page tests can show, on one page: a desktop whose fake
// system has a USB MPC with one drive (the manager by cable), and a device
// over Wi-Fi that the recorder plays at a private address. Used by the
// checks for screen readers, keyboards and zoom.
import { APP_INFO, NO_UPDATE, SETTINGS } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, waitInPage, withDesktop } from "./harness.js";

export const HOST = "192.168.1.20";
const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const LONG_URL = "https://plugins.example.org/catalogs/velmora/stable/catalog-for-the-mpc-one-and-live.json";

const row = (name) => ({
  name, folder: "Olvo Plugins - VST - " + name, version: "1.0.0", latest: "1.1.0", update: true, manufacturer: "Olvo Plugins",
  packageId: "olvo-" + name.toLowerCase(), packageSource: "main", drive: "/media/internal", driveName: "Internal",
});

const pkg = (id, name, kind) => ({
  source: "main", id, name, kind, author: "Olvo Plugins", latest: "1.2.0", installed: id === "quellis" ? "1.0.0" : "",
  description: "A plugin for the tests.", versions: [{ version: "1.2.0", size: 123456 }, { version: "1.1.0", size: 120000 }],
});

const PACKAGES = [pkg("quellis", "Quellis", "instrument"), pkg("ambrel", "Ambrel", "effect"), pkg("tessarel", "Tessarel", "instrument")];

// One answer serves both reads of the device: its state and its catalog.
export const DEVICE = {
  value: {
    device: { model: "MPC One", mpcVersion: "3.10.1", vorn: "0.3.7", arch: "arm64" },
    job: { busy: true, label: "Installing Quellis 1.1.0", percent: 40, queued: 1 },
    installed: [row("Quellis"), row("Ambrel")],
    backups: [{ name: "Quellis", version: "0.9.0", folder: "Olvo Plugins - VST - Quellis", time: "2026-12-20T10:00:00Z", id: "b1" }],
    drives: [{ path: "/media/internal", name: "Internal", free: 1e9, total: 4e9 }],
    history: [{ time: "2026-12-27T10:00:00Z", ok: true, text: "Installed Quellis 1.0.0" }],
    settings: { beta: false, sources: [{ name: "Main", type: "vorn", url: LONG_URL, enabled: true }] },
    catalogGen: 1, catalogTime: "", catalogErrors: [], updates: 2, needsRestart: false, gen: 1, packages: PACKAGES,
  },
};

export const ANSWERS = (language) => ({
  settings_get: SETTINGS({ lastHost: HOST, language }), app_info: APP_INFO(), update_check: NO_UPDATE,
  vorn_get: DEVICE, vorn_hello: { value: { paired: true, version: "0.3.7" } },
  catalog_get: { value: { packages: PACKAGES, time: "", errors: [] } },
  catalog_sources_get: { value: [{ name: "Main", type: "vorn", url: LONG_URL, enabled: true }] },
  scan_network: { value: { found: [], localNetworkDenied: false } },
});

// fn({desktop, page, recorder, seen}) on a page started in that language.
export async function withScreens(language, fn, { answers = {} } = {}) {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
  try {
    await withDesktop({ settings: { lastHost: HOST, language }, env: system.env }, async (desktop) => {
      const opened = await openPage(desktop, { answers: { ...ANSWERS(language), ...answers } });
      await opened.recorder.waitCall("update_check");
      await fn({ desktop, ...opened });
    });
  } finally {
    system.remove();
  }
}

const show = (page, id, options) => page.evaluate(async ([i, o]) => (await import("/routing.js")).showScreen(i, o), [id, options]);
const step = (page, name) => page.evaluate(async (s) => {
  const guide = await import("/screens/guide.js");
  guide.goToStep(guide.GUIDE_STEPS.indexOf(s));
}, name);
const view = (page, name) => page.evaluate(async (v) => (await import("/screens/manager.js")).showView(v), name);
const settled = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));

async function manager(page, mode, name) {
  await show(page, "manager", { mode, host: HOST, view: name });
  const words = mode === "cable" ? "drive_state" : "vorn_get";
  await waitInPage(page, (cmd) => window.__rec.calls.some((c) => c.cmd === cmd && (c.answered || "result" in c || "error" in c)), words);
}

const MANAGER_VIEWS = ["catalog", "installed", "updates", "upload", "backups", "settings", "log"];

// Each state: a name and how to show it. Dialogs count as states of their own.
export const STATES = [
  { name: "start", show: (page) => show(page, "start", {}) },
  ...["prepare", "connect", "install", "eject", "standalone", "enable", "launch", "play"].map((s) => ({
    name: "guide " + s,
    show: async (page) => {
      await show(page, "guide", { returnTo: "start" });
      if (s !== "prepare") await step(page, s);
    },
  })),
  { name: "connect found", show: (page) => show(page, "connect", { hosts: [{ host: HOST, version: "0.3.7", paired: false }] }) },
  { name: "connect PIN", show: (page) => show(page, "connect", { pinHost: HOST }) },
  ...MANAGER_VIEWS.map((v) => ({ name: "Wi-Fi " + v, show: (page) => manager(page, "wifi", v) })),
  ...MANAGER_VIEWS.filter((v) => v !== "log").map((v) => ({ name: "cable " + v, show: (page) => manager(page, "cable", v) })),
  { name: "GitHub", show: (page) => show(page, "github", { returnTo: "start" }) },
  {
    name: "network help",
    show: async (page) => {
      await show(page, "nethelp", { host: HOST, returnTo: "start" });
      await page.waitForFunction(() => document.querySelector("#helpPoints") && !document.querySelector("#helpBody .checking"), null, { timeout: 20000 });
    },
  },
  {
    name: "confirm dialog",
    show: async (page) => {
      await show(page, "start", {});
      await page.evaluate(async () => { (await import("/dialogs.js")).confirmDialog({ title: "Remove Quellis?", text: "It goes.", ok: "Remove", danger: true, check: "Sure" }); });
    },
    close: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "picture viewer",
    show: async (page) => {
      await show(page, "guide", { returnTo: "start" });
      await step(page, "enable");
      await page.click("#guidePanel .shot-thumb");
      await page.waitForSelector("#pictureViewer[open]");
    },
    close: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "CPU dialog",
    show: async (page) => {
      await show(page, "start", {});
      await page.evaluate(async () => { (await import("/dialogs.js")).askCpuKind(null, true); });
    },
    close: (page) => page.keyboard.press("Escape"),
  },
].map((s) => ({ ...s, show: async (page) => { await s.show(page); await settled(page); } }));

// How far the page scrolls sideways, and the elements that stick out of the
// shown screen's content or of their parent's, or cut their own text.
export const overflow = (page) => page.evaluate(() => {
  const root = document.documentElement;
  const screen = document.querySelector(".screen:not([hidden])");
  const contentRight = (e) => e.getBoundingClientRect().right - parseFloat(getComputedStyle(e).paddingRight) - parseFloat(getComputedStyle(e).borderRightWidth);
  const edge = screen ? contentRight(screen) : root.clientWidth;
  const name = (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\s+/).join(".") : "");
  const out = [];
  const all = screen ? screen.querySelectorAll("*") : [];
  for (const e of all) {
    if (e.getClientRects().length === 0 || e.closest("svg, .visually-hidden") && !e.matches("svg")) continue;
    const box = e.getBoundingClientRect();
    if (box.width === 0) continue;
    const parent = e.parentElement;
    const free = getComputedStyle(parent).overflowX === "visible" && getComputedStyle(e).position !== "absolute";
    if (box.right > edge + 1) out.push(name(e) + " ends at " + Math.round(box.right) + " past " + Math.round(edge));
    else if (free && parent !== screen && box.right > contentRight(parent) + 1) out.push(name(e) + " ends at " + Math.round(box.right) + " past its parent's " + Math.round(contentRight(parent)));
    const style = getComputedStyle(e);
    const clips = style.overflowX === "hidden" || style.overflowX === "clip" || style.textOverflow === "ellipsis";
    const field = ["INPUT", "SELECT", "TEXTAREA"].includes(e.tagName);
    if (!field && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1) {
      if (clips) out.push(name(e) + " cuts its text: " + e.scrollWidth + " in " + e.clientWidth);
      else if (style.overflowX === "visible") out.push(name(e) + " holds more than it is wide: " + e.scrollWidth + " in " + e.clientWidth);
    }
  }
  return { sideways: root.scrollWidth - root.clientWidth, out: [...new Set(out)].slice(0, 12) };
});
