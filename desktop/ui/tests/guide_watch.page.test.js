// The guide's watches: the drive watch of the connect step on the real
// drive list, and the last steps' USB and network watches under the page's
// own clock. scan_network is not in this backend yet: the recorder
// answers it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";

const APP = { value: { version: "0.1.1", vornPackage: { version: "0.3.7", size: 2345678 }, olvoPlugins: [], os: "linux" } };
const NONE = { value: { found: [], localNetworkDenied: false } };
const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const panel = (page) => page.textContent("#guidePanel");
const waitPanel = (page, text) => page.waitForFunction((s) => document.getElementById("guidePanel").textContent.includes(s), text);
const passes = async (recorder, n) => recorder.waitCall("usb_mpc_status", (await recorder.calls("usb_mpc_status")).length + n);

async function guideAt(desktop, { answers = {}, clock = false, step = null, viaCable = true } = {}) {
  const opened = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE, scan_network: NONE, ...answers }, clock });
  await opened.recorder.waitCall("list_drives");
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
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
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
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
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
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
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
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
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

test("the card road runs no USB watch and scans at most every 5 s", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await guideAt(desktop, { clock: true, step: "standalone", viaCable: false });
    await waitPanel(page, "Put the card back into the MPC");
    const before = (await recorder.calls("usb_mpc_status")).length;
    await recorder.waitCall("scan_network");
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
    await recorder.waitCall("scan_network", 5);
    await page.clock.runFor(1000);
    assert.equal((await recorder.calls("scan_network")).length, 5);
    assert.equal((await recorder.calls("usb_mpc_status")).length, before);
  });
});

const FOUND = [
  { name: "one unpaired device opens its PIN entry", found: [{ host: "127.0.0.1", paired: false }],
    check: async (page) => assert.deepEqual(await page.evaluate(() => window.entered), [["connect", { pinHost: "127.0.0.1" }]]) },
  { name: "two unpaired devices open the list", found: [{ host: "127.0.0.1", paired: false }, { host: "127.0.0.3", paired: false }],
    check: async (page) => assert.deepEqual((await page.evaluate(() => window.entered))[0][1].hosts.map((h) => h.host), ["127.0.0.1", "127.0.0.3"]) },
  { name: "a paired device is shown; Next saves lastHost and goes to play", found: [{ host: "127.0.0.1", paired: true }],
    check: async (page) => {
      await waitPanel(page, "Velmora answers on Your MPC at 127.0.0.1.");
      await page.click("#guideFoundNext");
      await waitPanel(page, "This computer is paired with the MPC at 127.0.0.1.");
      await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "settings_set" && "result" in c && c.args.settings.lastHost === "127.0.0.1"));
      const s = await page.evaluate(() => import("/bridge.js").then((m) => m.callCommand("settings_get")));
      assert.equal(s.lastHost, "127.0.0.1");
    } },
];

for (const c of FOUND) {
  test(`enable: ${c.name}`, async () => {
    await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
      const { page, recorder } = await guideAt(desktop, { step: "enable", viaCable: false, answers: { scan_network: { value: { found: c.found, localNetworkDenied: false } } } });
      await recorder.waitCall("scan_network");
      await c.check(page);
    });
  });
}

test("trouble shows 90 s after launch first showed, also across a resume, never while a device is found", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await guideAt(desktop, { clock: true, step: "launch", viaCable: false });
    await recorder.waitCall("scan_network");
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
    await recorder.answer({ scan_network: { value: { found: [{ host: "127.0.0.1", paired: true }], localNetworkDenied: false } } });
    await page.clock.runFor(5000);
    await waitPanel(page, "Velmora answers on");
    assert.equal(await page.$("#guideTrouble"), null);
  });
});

test("play quotes the presets; its Continue saves lastHost and no guide and opens the manager", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page } = await guideAt(desktop, { step: "launch" });
    await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { paired: "127.0.0.1" })));
    await waitPanel(page, "Try its presets: “Megaquellis”, “Lush Pad”, “Acid Bass”.");
    assert.equal(await page.textContent("#guideNext"), "Open the manager");
    await page.click("#guideNext");
    await page.waitForFunction(() => import("/state.js").then((m) => m.uiState.screen === "manager"));
    const s = await page.evaluate(() => import("/bridge.js").then((m) => m.callCommand("settings_get")));
    assert.deepEqual([s.lastHost, s.guide ?? null], ["127.0.0.1", null]);
  });
});
