// The manager by cable on the page: the backend's real drive list, drive
// state, removal and restore on an MPC drive of a fake system tree; the
// catalog, the catalog installs and the eject are answered by the recorder,
// which settles each install when the test says, with the progress events
// a real install sends in between.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";

const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const SETTINGS = { lastHost: null, language: "en", olvoPluginsOffered: true };
const pkg = (id, name, version = {}) => ({ source: "main", id, name, latest: "1.2.0", versions: [{ version: "1.2.0", size: 1000, ...version }] });
const CATALOG = { value: { packages: [pkg("quellis", "Quellis"), pkg("cpuish", "Cpuish", { needsCpu: true }), pkg("wifish", "Wifish", { vornOnly: true })], time: "", errors: [] } };

async function withCableDrive(fn, { plugins = [] } = {}) {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC", mpc: true, plugins, parent: ON_USB });
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, (desktop) => fn(desktop, root, system));
  } finally {
    system.remove();
  }
}

async function openCable(desktop, root, answers = {}, view = "installed") {
  const opened = await openPage(desktop, { answers: { ...startAnswers({ settings: SETTINGS }), catalog_get: CATALOG, ...answers } });
  await opened.recorder.waitCall("update_check");
  await opened.page.evaluate(async (v) => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: v }), view);
  await opened.page.waitForFunction((r) => document.querySelector("#connText").textContent === "By cable" && window.__rec.calls.some((c) => c.cmd === "drive_state" && c.args.drive === r), root);
  return opened;
}

const install = (page, id, version = "") => page.evaluate(async ([i, v]) => {
  const { installVersion } = await import("/screens/manager.js");
  const { uiState } = await import("/state.js");
  const p = uiState.cable.catalog.find((x) => x.id === i);
  window.outcome = undefined;
  installVersion(p, v).then((o) => { window.outcome = o; });
}, [id, version]);
const outcome = (page) => page.waitForFunction(() => window.outcome !== undefined).then(() => page.evaluate(() => window.outcome));
const bar = (page) => page.evaluate(() => {
  const b = document.querySelector("#jobProgress [role=progressbar]");
  return [b.getAttribute("aria-valuenow"), document.getElementById("jobText").textContent, !document.getElementById("jobCancel").hidden];
});
const toasts = (page) => page.$$eval("#toasts .toast", (ts) => ts.map((t) => t.textContent));
const waitToast = (page, text) => page.waitForFunction((s) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === s), text);

test("progress: a catalog install fills 0-50 downloading, 50-75 copying, 75-100 verifying; a local package 0-50 and 50-100", async () => {
  await withCableDrive(async (desktop, root) => {
    const answers = { catalog_install_to_drive: { deferred: true }, install_package_to_drive: { deferred: true } };
    const { page, recorder } = await openCable(desktop, root, answers);
    await install(page, "quellis");
    await recorder.waitCall("catalog_install_to_drive");
    const steps = [
      ["download-progress", { done: 500, total: 1000 }, ["25", "Downloading… 500 B of 1000 B", true]],
      ["install-progress", { done: 1, total: 2, phase: "copy" }, ["63", "Copying… 1 of 2", false]],
      ["install-progress", { done: 1, total: 4, phase: "verify" }, ["81", "Checking… 1 of 4", false]],
    ];
    for (const [event, payload, expected] of steps) {
      await recorder.deliver(event, payload);
      assert.deepEqual(await bar(page), expected, JSON.stringify(payload));
    }
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    assert.equal((await outcome(page)).ok, true);
    await waitToast(page, "Quellis 1.2.0 is on the drive.");
    const [call] = await recorder.calls("catalog_install_to_drive");
    assert.deepEqual(call.args, { source: "main", id: "quellis", drive: root });
    assert.equal((await recorder.calls("settings_set")).at(-1).args.settings.restartPending, true);

    await page.evaluate(async () => {
      const { installLocalPackage } = await import("/screens/manager_cable.js");
      window.outcome = undefined;
      installLocalPackage("/tmp/x.zip", "X").then((o) => { window.outcome = o; });
    });
    await recorder.waitCall("install_package_to_drive");
    for (const [payload, percent] of [[{ done: 1, total: 2, phase: "copy" }, "25"], [{ done: 1, total: 2, phase: "verify" }, "75"]]) {
      await recorder.deliver("install-progress", payload);
      assert.equal((await bar(page))[0], percent);
    }
    await recorder.settle("install_package_to_drive", { value: { version: "1.0.0" } });
    assert.equal((await outcome(page)).ok, true);
    assert.equal(await page.isHidden("#jobBox"), true);
  });
});

test("cancel: during the download it gives task.cancelled; a 0 answer gives task.tooLate and hides the button", async () => {
  await withCableDrive(async (desktop, root) => {
    const { page, recorder } = await openCable(desktop, root, { catalog_install_to_drive: { deferred: true }, cancel_task: { value: { cancelled: 1 } } });
    const before = fs.readdirSync(root).sort();
    await install(page, "quellis");
    await recorder.waitCall("catalog_install_to_drive");
    await recorder.deliver("download-progress", { done: 10, total: 1000 });
    await page.click("#jobCancel");
    await recorder.waitCall("cancel_task");
    assert.deepEqual((await recorder.calls("cancel_task"))[0].args, { kind: "catalog" });
    await recorder.settle("catalog_install_to_drive", { error: { code: "io", message: "cancelled", params: { cancelled: true } } });
    assert.equal((await outcome(page)).cancelled, true);
    await waitToast(page, "Cancelled. Nothing was changed.");
    assert.deepEqual(fs.readdirSync(root).sort(), before);

    await recorder.answer({ cancel_task: { value: { cancelled: 0 } } });
    await install(page, "quellis");
    await recorder.waitCall("catalog_install_to_drive", 2);
    await page.click("#jobCancel");
    await waitToast(page, "It can no longer be cancelled: the plugin is being written to the drive. It will be finished in a moment.");
    assert.equal((await bar(page))[2], false);
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    assert.equal((await outcome(page)).ok, true);
  });
});

test("CPU kind: asked once per drive and remembered; an invalid_input needsCpu answer asks, then runs once more", async () => {
  await withCableDrive(async (desktop, root) => {
    const { page, recorder } = await openCable(desktop, root, { catalog_install_to_drive: { deferred: true } });
    const key = await page.evaluate(async () => {
      const { uiState } = await import("/state.js");
      const d = uiState.cable.drives.find((x) => x.id === uiState.cable.driveId);
      return "velmora.driveArch." + d.label + "|" + d.total;
    });
    await install(page, "cpuish");
    await page.waitForSelector("#archDialog[open]");
    await page.click("#arch64");
    await recorder.waitCall("catalog_install_to_drive");
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), "arm64");
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    await outcome(page);
    await install(page, "cpuish");
    await recorder.waitCall("catalog_install_to_drive", 2);
    assert.equal(await page.isHidden("#archDialog"), true);
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    await outcome(page);
    assert.deepEqual((await recorder.calls("catalog_install_to_drive")).map((c) => c.args.arch), ["arm64", "arm64"]);

    await page.evaluate(() => localStorage.clear());
    await install(page, "quellis");
    await recorder.waitCall("catalog_install_to_drive", 3);
    await recorder.settle("catalog_install_to_drive", { error: { code: "invalid_input", message: "which CPU", params: { needsCpu: true } } });
    await page.waitForSelector("#archDialog[open]");
    await page.click("#arch32");
    await recorder.waitCall("catalog_install_to_drive", 4);
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    assert.equal((await outcome(page)).ok, true);
    assert.deepEqual((await recorder.calls("catalog_install_to_drive")).slice(2).map((c) => c.args.arch ?? null), [null, "arm32"]);
  });
});

test("update all: the second of three fails, the third is not tried; all Wi-Fi-only writes nothing", async () => {
  await withCableDrive(async (desktop, root) => {
    const plugin = (id, name) => ({ name, folder: "Olvo - VST - " + name, version: "1.0.0", packageId: id, packageSource: "main", latest: "1.2.0", update: true });
    const state = { value: { drive: null, plugins: [plugin("quellis", "Quellis"), plugin("cpuish", "Ambrel"), plugin("zeta", "Zeta")], backups: [] } };
    const { page, recorder } = await openCable(desktop, root, { drive_state: state, catalog_install_to_drive: { deferred: true } }, "updates");
    await page.evaluate(async () => {
      const { uiState } = await import("/state.js");
      const d = uiState.cable.drives[0];
      localStorage.setItem("velmora.driveArch." + d.label + "|" + d.total, "arm64");
    });
    await page.waitForSelector("#updatesList .plugin-row");
    await page.click("#updateAllBtn");
    await recorder.waitCall("catalog_install_to_drive");
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    await recorder.waitCall("catalog_install_to_drive", 2);
    await recorder.settle("catalog_install_to_drive", { error: { code: "no_space", message: "full", params: {} } });
    await waitToast(page, "1 plugin was updated.");
    assert.deepEqual((await recorder.calls("catalog_install_to_drive")).map((c) => c.args.id), ["quellis", "cpuish"]);
    assert.ok((await toasts(page)).some((s) => /space/i.test(s)), (await toasts(page)).join("|"));

    await page.evaluate(async () => {
      const { updateAllByCable } = await import("/screens/manager_cable.js");
      await updateAllByCable([{ name: "W", packageId: "wifish", packageSource: "main", latest: "1.2.0", update: true, vornOnly: true }]);
    });
    await waitToast(page, "Some updates can only be installed over Wi-Fi.");
    assert.equal((await recorder.calls("catalog_install_to_drive")).length, 2);
  });
});

test("removal leaves a backup; a restore brings the plugin back and marks a restart", async () => {
  await withCableDrive(async (desktop, root) => {
    const { page, recorder } = await openCable(desktop, root);
    await page.waitForSelector('#installedList .plugin-row[data-name="Quellis"]');
    await page.click('#installedList .plugin-row[data-name="Quellis"] [data-act="remove"]');
    await page.click("#confirmYes");
    await recorder.waitCall("drive_remove");
    await page.click('[data-view="backups"]');
    await page.waitForSelector("#backupsList .backup-row");
    assert.equal((await recorder.calls("settings_set")).length, 0);
    assert.equal(fs.existsSync(path.join(root, "VST2 Plugins", "Olvo Plugins - VST - Quellis")), false);
    await page.click('#backupsList [data-act="restore"]');
    await page.click("#confirmYes");
    await recorder.waitCall("drive_restore");
    await page.waitForFunction(() => document.getElementById("backupsList").textContent === "There are no backups.");
    assert.equal(fs.existsSync(path.join(root, "VST2 Plugins", "Olvo Plugins - VST - Quellis", "plugin.json")), true);
    assert.equal((await recorder.calls("settings_set")).at(-1).args.settings.restartPending, true);
  }, { plugins: ["Olvo Plugins - VST - Quellis"] });
});

test("eject: cable.ejected with cable.useWifi, and the drive is not chosen again while listed", async () => {
  await withCableDrive(async (desktop, root) => {
    const { page, recorder } = await openCable(desktop, root, { eject_drive: { value: { ok: true } } });
    await page.click("#ejectBtn");
    await page.waitForSelector("#view-drive:not([hidden]) .note.ok");
    assert.match(await page.textContent("#cableDrives .note.ok"), /^MPC was ejected\./);
    assert.equal(await page.textContent("#cableDrives .note.ok button"), "Use Wi-Fi");
    const n = (await recorder.calls("usb_mpc_status")).length;
    await recorder.waitCall("usb_mpc_status", n + 2);
    assert.equal(await page.textContent("#connText"), "No drive");
    assert.equal(await page.$$eval("#cableDrives .drive-card.selected", (c) => c.length), 0);
  });
});

test("a second MPC drive within 15 s moves the automatic choice; a clicked drive stays", async () => {
  await withCableDrive(async (desktop, first, system) => {
    const { page, recorder } = await openCable(desktop, first);
    const second = system.drive({ name: "sdc", label: "VORN", mpc: true, vorn: "0.3.7", parent: ON_USB.replace(/9/g, "8") });
    await page.waitForFunction((r) => window.__rec.calls.some((c) => c.cmd === "drive_state" && c.args.drive === r), second);
    await page.click("#cableOther");
    await page.click(`#cableDrives .drive-card[data-drive="${first}"]`);
    const n = (await recorder.calls("usb_mpc_status")).length;
    await recorder.waitCall("usb_mpc_status", n + 2);
    assert.equal(await page.evaluate(async () => (await import("/state.js")).uiState.cable.driveId), first);
  });
});
