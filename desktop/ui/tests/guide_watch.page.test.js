// The guide's watches on the real backend: the drive watch of the connect
// step, and the last steps' USB and network watches under the page's own
// clock, with the device plugin in mpchost on 127.0.0.1. The recorder
// answers only the scan that finds two new devices.
import assert from "node:assert/strict";
import { test as nodeTest } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { needsDevice, pairFromPage, startDevice } from "./device_host.js";
import { ownNetwork } from "./device_own_network.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, waitInPage, withDesktop } from "./harness.js";
import { makeIncluded } from "./included.js";

// The device plugin answers on 127.0.0.1 here, which other page files count
// on staying silent: this file runs in a loopback network of its own.
const test = ownNetwork(import.meta.url, "the guide's watches, in a network of its own") ? nodeTest : () => {};

const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const panel = (page) => page.textContent("#guidePanel");
const waitPanel = (page, text) => page.waitForFunction((s) => document.getElementById("guidePanel").textContent.includes(s), text);
const passes = async (recorder, n) => recorder.waitCall("usb_mpc_status", (await recorder.calls("usb_mpc_status")).length + n);
// The n-th scan has answered.
const scanned = (page, n) => page.waitForFunction((k) => window.__rec.calls.filter((c) => c.cmd === "scan_network" && ("result" in c || "error" in c || c.answered)).length >= k, n);

// A desktop with the included packages; settings as given.
async function withGuideDesktop({ env = {}, lastHost = null } = {}, fn) {
  const included = makeIncluded();
  try {
    return await withDesktop({ settings: { lastHost, language: "en" }, env: { VELMORA_TEST_TOKEN_STORE: "memory", ...included.env, ...env } }, fn);
  } finally {
    included.remove();
  }
}

// before(page): runs once the page has started, before the guide shows.
async function guideAt(desktop, { answers = {}, clock = false, step = null, viaCable = true, before } = {}) {
  const opened = await openPage(desktop, { answers: { update_check: NO_UPDATE, ...answers }, clock });
  await opened.recorder.waitCall("list_drives");
  await waitInPage(opened.page, () => import("/state.js").then((m) => m.uiState.screen !== null && (m.uiState.screen !== "start" || document.getElementById("startChecking").hidden)));
  if (before) await before(opened.page);
  await opened.page.evaluate(async ([s, v]) => {
    const { registerScreen, showScreen } = await import("/routing.js");
    const { uiState } = await import("/state.js");
    window.entered = [];
    registerScreen("connect", { enter: (o) => window.entered.push(["connect", o]) });
    if (s) uiState.settings.guide = { step: s, viaCable: v, demoInstalled: false, at: Date.now() };
    showScreen("guide", s ? { resume: true } : {});
    if (!s) {
      document.getElementById("guideReady").click();
      document.getElementById("guideNext").click();
    }
  }, [step, viaCable]);
  return opened;
}

test("connect step: no drive, then its drive is found and chosen at the next pass", async () => {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  try {
    await withGuideDesktop({ env: system.env }, async (desktop) => {
      const { page } = await guideAt(desktop);
      await waitPanel(page, "MPC One is connected, but this computer sees none of its drives.");
      const root = system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
      await waitPanel(page, "MPC One is connected by USB. Choose its drive below.");
      assert.equal(await page.getAttribute("#guideDrives .drive-card.selected", "data-drive"), root);
    });
  } finally {
    system.remove();
  }
});

test("connect step: a locked MPC card alone shows only the lock note; the refused box stays open across passes", async () => {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  system.drive({ name: "sdb", label: "LOCKED", mpc: true, readOnly: true, parent: ON_USB });
  try {
    await withGuideDesktop({ env: system.env }, async (desktop) => {
      const { page, recorder } = await guideAt(desktop);
      await waitPanel(page, "LOCKED is read-only.");
      const notes = await page.$$eval("#guideCable .note", (n) => n.length);
      assert.equal(notes, 1, await panel(page));
      assert.equal(await page.textContent("#guideDrives .other-drives summary"), "1 other drive cannot be used");
      await page.click("#guideDrives .other-drives summary");
      await passes(recorder, 2);
      assert.equal(await page.$eval("#guideDrives .other-drives", (d) => d.open), true);
    });
  } finally {
    system.remove();
  }
});

test("connect step: a clicked drive is never replaced by the automatic choice", async () => {
  const system = makeFakeSystem();
  const plain = system.drive({ name: "sdb", label: "PLAIN", mpc: true });
  const withVorn = system.drive({ name: "sdc", label: "VORN", mpc: true, vorn: "0.3.7" });
  try {
    await withGuideDesktop({ env: system.env }, async (desktop) => {
      const { page, recorder } = await guideAt(desktop);
      await page.waitForSelector(`#guideDrives .drive-card.selected[data-drive="${withVorn}"]`);
      await page.click(`#guideDrives .drive-card[data-drive="${plain}"]`);
      await passes(recorder, 2);
      assert.equal(await page.getAttribute("#guideDrives .drive-card.selected", "data-drive"), plain);
    });
  } finally {
    system.remove();
  }
});

test("standalone on the cable road: leaving CONTROLLER MODE moves on to enable, which says so", async () => {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  try {
    await withGuideDesktop({ env: system.env }, async (desktop) => {
      const { page, recorder } = await guideAt(desktop, { clock: true, step: "standalone" });
      await recorder.waitCall("usb_mpc_status");
      await page.clock.runFor(2000);
      await waitPanel(page, "The guide moves on by itself");
      system.unplugUsb("9-9");
      await page.clock.runFor(2000);
      await passes(recorder, 0);
      await page.clock.runFor(2000);
      await waitPanel(page, "MPC One has left CONTROLLER MODE.");
      assert.match(await page.textContent("#stepper li.current"), /external plugins/);
    });
  } finally {
    system.remove();
  }
});

test("the card road runs no USB watch, says so, and scans at most every 5 s", async () => {
  await withGuideDesktop({}, async (desktop) => {
    const { page, recorder } = await guideAt(desktop, { clock: true, step: "standalone", viaCable: false });
    await waitPanel(page, "Put the card back into the MPC");
    const before = (await recorder.calls("usb_mpc_status")).length;
    for (let n = 1; n <= 4; n++) {
      await scanned(page, n);
      await page.clock.runFor(4000);
      assert.equal((await recorder.calls("scan_network")).length, n);
      await page.clock.runFor(1000);
    }
    await scanned(page, 5);
    assert.equal((await recorder.calls("usb_mpc_status")).length, before);
  });
});

const entered = async (page) => {
  await page.waitForFunction(() => window.entered.length > 0);
  return page.evaluate(() => window.entered);
};
const TWO_NEW = { scan_network: { value: { found: [{ host: "127.0.0.1", paired: false }, { host: "127.0.0.3", paired: false }], localNetworkDenied: false } } };

const FOUND = [
  { name: "the unpaired device at the last host opens its PIN entry", device: "unpaired",
    check: async (page) => assert.deepEqual(await entered(page), [["connect", { pinHost: "127.0.0.1" }]]) },
  { name: "two unpaired devices open the list", answers: TWO_NEW,
    check: async (page) => assert.deepEqual((await entered(page))[0][1].hosts.map((h) => h.host), ["127.0.0.1", "127.0.0.3"]) },
  // The scan finds a device on loopback only at the last host, so the
  // save on Next is told apart by its place among the saves.
  { name: "a paired device is shown; Next saves lastHost and goes to play", device: "paired",
    check: async (page, desktop) => {
      await waitPanel(page, "Velmora answers on Your MPC at 127.0.0.1.");
      const before = await page.evaluate(() => window.__rec.calls.filter((c) => c.cmd === "settings_set").length);
      await page.click("#guideFoundNext");
      await waitPanel(page, "This computer is paired with the MPC at 127.0.0.1.");
      await page.waitForFunction((n) => window.__rec.calls.filter((c) => c.cmd === "settings_set" && "result" in c).length >= n + 1, before);
      const saves = (await page.evaluate(() => window.__rec.calls.filter((c) => c.cmd === "settings_set"))).slice(before);
      assert.deepEqual(saves.map((c) => [c.args.settings.lastHost, c.args.settings.guide?.step]), [["127.0.0.1", "enable"], ["127.0.0.1", "play"]]);
      assert.equal(desktop.savedSettings().lastHost, "127.0.0.1");
    } },
];

for (const c of FOUND) {
  test(`enable: ${c.name}`, c.device ? needsDevice() : {}, async () => {
    const device = c.device ? await startDevice() : null;
    try {
      await withGuideDesktop({ lastHost: c.device ? "127.0.0.1" : null }, async (desktop) => {
        const before = c.device === "paired" ? (page) => pairFromPage(page, device.pin) : undefined;
        const { page, recorder } = await guideAt(desktop, { step: "enable", viaCable: false, answers: c.answers, before });
        await recorder.waitCall("scan_network");
        await c.check(page, desktop);
      });
    } finally {
      await device?.stop();
    }
  });
}

test("trouble shows 90 s after launch first showed, also across a resume, never while a device is found", needsDevice(), async () => {
  let device = null;
  try {
    await withGuideDesktop({ lastHost: "127.0.0.1" }, async (desktop) => {
      const { page } = await guideAt(desktop, { clock: true, step: "launch", viaCable: false });
      await scanned(page, 1);
      await page.clock.runFor(60000);
      assert.equal(await page.$("#guideTrouble"), null);
      await page.evaluate(async () => {
        const { showScreen } = await import("/routing.js");
        showScreen("start");
        showScreen("guide", { resume: true });
      });
      await page.clock.runFor(30100);
      await page.waitForSelector("#guideTrouble");
      // Once shown, the section is not redrawn over and over.
      const panelNode = await page.evaluateHandle(() => document.getElementById("guidePanel").firstChild);
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate((n) => n.isConnected, panelNode), true);
      // No scan is under way while the device comes up unpaired.
      const n = await page.evaluate(() => window.__rec.calls.filter((c) => c.cmd === "scan_network").length);
      await scanned(page, n);
      device = await startDevice();
      assert.deepEqual(await pairFromPage(page, device.pin), { ok: true });
      await page.clock.runFor(5000);
      await waitPanel(page, "Velmora answers on");
      assert.equal(await page.$("#guideTrouble"), null);
    });
  } finally {
    await device?.stop();
  }
});

test("play quotes the presets; its Continue saves lastHost and no guide and opens the manager", async () => {
  await withGuideDesktop({}, async (desktop) => {
    const { page } = await guideAt(desktop, { step: "launch" });
    await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { paired: "127.0.0.1" })));
    await waitPanel(page, "Try its presets: “Megaquellis”, “Lush Pad”, “Acid Bass”.");
    assert.equal(await page.textContent("#guideNext"), "Open the manager");
    await page.evaluate(() => import("/routing.js").then((m) => m.registerScreen("manager", { enter: (o) => window.entered.push(["manager", o]) })));
    await page.click("#guideNext");
    await waitInPage(page, () => import("/state.js").then((m) => m.uiState.screen === "manager"));
    assert.deepEqual(await page.evaluate(() => window.entered), [["manager", { mode: "wifi", host: "127.0.0.1" }]]);
    await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "settings_set" && "result" in c && c.args.settings.lastHost === "127.0.0.1"));
    const s = desktop.savedSettings();
    assert.deepEqual([s.lastHost, s.guide ?? null], ["127.0.0.1", null]);
  });
});
