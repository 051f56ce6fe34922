// The install guide on the real backend's drive list and settings over a
// fake system tree with a USB MPC. The install and eject commands are not
// in this backend yet: the recorder answers them in their result shapes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";

const PLUGINS = [["quellis", "Quellis"], ["ambrel", "Ambrel"], ["tessarel", "Tessarel"], ["grizzet", "Grizzet"]].map(([id, name]) => ({
  id, name, bundled: true, folder: "Olvo Plugins - VST - " + name, versions: [{ version: "1.0.0", size: 1000000 }],
}));
const APP = { value: { version: "0.1.1", vornPackage: { version: "0.3.7", size: 2345678 }, olvoPlugins: PLUGINS, os: "linux" } };
const INSTALLED = (version) => ({ value: { version, replacedVersion: null, backup: null } });

const guideAnswers = (more = {}) => ({
  app_info: APP, update_check: NO_UPDATE, scan_network: { value: { found: [], localNetworkDenied: false } },
  install_vorn_to_drive: INSTALLED("0.3.7"), bundled_install_to_drive: INSTALLED("1.0.0"), eject_drive: { value: { ok: true } }, ...more,
});

async function openGuideAtConnect(desktop, answers) {
  const opened = await openPage(desktop, { answers });
  const { page, recorder } = opened;
  await recorder.waitCall("list_drives");
  await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { returnTo: "start" })));
  await page.check("#guideReady");
  await page.click("#guideNext");
  await page.waitForSelector("#guideDrives .drive-card.selected");
  return opened;
}

const panelText = (page) => page.textContent("#guidePanel");
// settings.json as the backend keeps it, once the save of that step is done.
const savedGuide = async (page, step) => {
  await page.waitForFunction((s) => window.__rec.calls.some((c) => c.cmd === "settings_set" && "result" in c && c.args.settings.guide?.step === s), step);
  return readGuide(page);
};
const readGuide = (page) => page.evaluate(() => import("/bridge.js").then((m) => m.callCommand("settings_get")).then((s) => s.guide));

test("install: Velmora then each plugin in order, the eject by itself, standalone, and the saved guide", async () => {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC CARD", mpc: true, parent: "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0" });
  try {
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
      const { page, recorder } = await openGuideAtConnect(desktop, guideAnswers());
      assert.equal(await page.textContent("#guideNext"), "Install on MPC CARD");
      await page.click("#guideNext");
      await page.waitForFunction(() => document.querySelector("#stepper li.current")?.textContent.includes("STANDALONE"));
      assert.deepEqual((await recorder.calls("install_vorn_to_drive")).map((c) => c.args), [{ drive: root }]);
      assert.deepEqual((await recorder.calls("bundled_install_to_drive")).map((c) => c.args.id), ["quellis", "ambrel", "tessarel", "grizzet"]);
      assert.deepEqual((await recorder.calls("eject_drive")).map((c) => c.args), [{ drive: root }]);
      const guide = await savedGuide(page, "standalone");
      assert.deepEqual([guide.step, guide.viaCable, guide.demoInstalled, typeof guide.at], ["standalone", true, true, "number"]);
    });
  } finally {
    system.remove();
  }
});

test("keeping Velmora installs only the missing plugin, and its bar is the whole bar", async () => {
  const system = makeFakeSystem();
  system.drive({ name: "sdb", label: "MPC", mpc: true, vorn: "0.3.7", plugins: PLUGINS.slice(0, 3).map((p) => p.folder) });
  try {
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
      const { page, recorder } = await openGuideAtConnect(desktop, guideAnswers({ bundled_install_to_drive: { pending: true } }));
      assert.equal(await page.textContent("#guideNext"), "Keep it and continue");
      await page.click("#guideNext");
      await recorder.waitCall("bundled_install_to_drive");
      assert.deepEqual((await recorder.calls("bundled_install_to_drive")).map((c) => c.args.id), ["grizzet"]);
      assert.equal((await recorder.calls("install_vorn_to_drive")).length, 0);
      await recorder.deliver("install-progress", { done: 50, total: 100, phase: "copy" });
      await page.waitForFunction(() => document.getElementById("installText").textContent.startsWith("Copying"));
      assert.equal(await page.getAttribute("#install [role=progressbar]", "aria-valuenow"), "25");
      await recorder.deliver("install-progress", { done: 100, total: 100, phase: "verify" });
      await page.waitForFunction(() => document.getElementById("installText").textContent.startsWith("Checking"));
      assert.equal(await page.getAttribute("#install [role=progressbar]", "aria-valuenow"), "100");
    });
  } finally {
    system.remove();
  }
});

const FAILURES = [
  { name: "read-only drive", usb: true, answers: { install_vorn_to_drive: { error: { code: "refused_drive", message: "x cannot take plugins: read-only", params: { drive: "x", reason: "read_only" } } } },
    texts: ["MPC is read-only.", "The MPC offers this drive read"] },
  { name: "no space", answers: { install_vorn_to_drive: { error: { code: "no_space", message: "not enough space on x: needs 5 MB, 1 MB free", params: { needed: 5000000, free: 1000000 } } } },
    texts: ["Delete files you do not need from the drive, then try again."] },
  { name: "a plugin that no longer fits", answers: { bundled_install_to_drive: { error: { code: "no_space", message: "full", params: { needed: 5000000, free: 1000000 } } } },
    texts: ["Quellis could not be installed.", "Install them again"] },
  { name: "a drive gone mid-install", vanish: true,
    answers: { install_vorn_to_drive: { error: { code: "io", message: "No such file or directory", params: {} } } },
    texts: ["The drive was disconnected during the install.", "Connect the drive again"] },
  { name: "an eject that fails after the drive left counts as done", vanish: true,
    answers: { eject_drive: { error: { code: "io", message: "no such drive", params: {} } } },
    texts: ["The drive is no longer connected."] },
  { name: "eject in use", answers: { eject_drive: { error: { code: "io", message: "busy", params: { reason: "in_use" } } } },
    texts: ["The drive could not be ejected.", "A program is still using the drive. Close it, then try again.", "Try again to eject MPC"] },
];

for (const f of FAILURES) {
  test(`install failure: ${f.name}`, async () => {
    const system = makeFakeSystem();
    if (f.usb) system.usb({ model: "MPC One" });
    const root = system.drive({ name: "sdb", label: "MPC", mpc: true, parent: f.usb ? "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0" : undefined });
    try {
      await withDesktop({ settings: { lastHost: null, language: "en" }, env: system.env }, async (desktop) => {
        const { page } = await openGuideAtConnect(desktop, guideAnswers(f.answers));
        // Gone before the next drive pass sees it, so only the install notices.
        if (f.vanish) system.unmount(root);
        await page.click("#guideNext");
        await page.waitForFunction((texts) => texts.every((s) => document.getElementById("guidePanel").textContent.includes(s)), f.texts)
          .catch(async (err) => { throw new Error(err.message + "\n" + (await panelText(page))); });
      });
    } finally {
      system.remove();
    }
  });
}

test("the saved guide changes only with its step, road or demo flag", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: guideAnswers() });
    await recorder.waitCall("list_drives");
    const saves = async () => (await recorder.calls("settings_set")).map((c) => c.args.settings.guide).filter(Boolean).map((g) => g.step);
    await page.evaluate(async () => {
      const { showScreen } = await import("/routing.js");
      const { goToStep } = await import("/screens/guide.js");
      showScreen("guide", {});
      goToStep(1);
      goToStep(1);
      goToStep(0);
      goToStep(4);
      goToStep(4);
    });
    await page.waitForFunction(() => window.__rec.calls.filter((c) => c.cmd === "settings_set" && "result" in c).length >= 2);
    assert.deepEqual(await saves(), ["connect", "standalone"]);
  });
});

test("resuming: install reopens at connect with the note; an unknown step at prepare with the switch hidden", async () => {
  for (const [step, shown, note] of [["install", "Connect the MPC", true], ["eject", "Connect the MPC", true], ["nonsense", "Before you start", false]]) {
    await withDesktop({ settings: { lastHost: null, language: "en", guide: { step, viaCable: true, demoInstalled: false, at: Date.now() } } }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: guideAnswers() });
      await recorder.waitCall("list_drives");
      await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { resume: true })));
      await page.waitForFunction((s) => document.querySelector("#stepper li.current")?.textContent.includes(s), shown);
      assert.equal((await panelText(page)).includes("Welcome back."), note, step);
      if (!note) {
        assert.equal(await page.isHidden("#guideConfirm"), true);
        assert.equal(await page.isEnabled("#guideNext"), true);
      }
    });
  }
});
