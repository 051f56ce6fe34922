// The manager by cable on the page: the backend's real drive list, drive
// state, removal and restore on an MPC drive of a fake system tree, and real
// catalog installs from a catalog host on loopback. The recorder answers
// what real timing cannot show reliably (a cancel that comes too late, a
// backend that learns of a per-CPU package only at install time) and the
// eject, settling each such install when the test says.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { withCatalogHost } from "./catalog_host.js";
import { SITE_NAMES, SITE_SOURCES, catalogSite } from "./catalog_packages.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";
import { makePackage } from "./packages.js";

const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const SETTINGS = { lastHost: null, language: "en", olvoPluginsOffered: true };
const pkg = (id, name, version = {}) => ({ source: "main", id, name, latest: "1.2.0", versions: [{ version: "1.2.0", size: 1000, ...version }] });
const CATALOG = { value: { packages: [pkg("quellis", "Quellis"), pkg("cpuish", "Cpuish", { needsCpu: true }), pkg("wifish", "Wifish", { vornOnly: true })], time: "", errors: [] } };

// fn(desktop, drive root, {system, host, scratch}). With served
// (catalog_packages.js) a catalog host on loopback serves those packages as
// the only catalog source; scratch is then a folder for more files.
async function withCableDrive(fn, { plugins = [], served = null } = {}) {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC", mpc: true, plugins, parent: ON_USB });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-cable-"));
  try {
    if (!served) return await withDesktop({ settings: SETTINGS, env: system.env }, (desktop) => fn(desktop, root, { system }));
    const folder = path.join(scratch, "config", "com.olvoplugins.velmora");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, "settings.json"), JSON.stringify(SETTINGS));
    fs.writeFileSync(path.join(folder, "catalog-sources.json"), JSON.stringify(SITE_SOURCES));
    const config = { XDG_CONFIG_HOME: path.dirname(folder) };
    await withCatalogHost(SITE_NAMES, catalogSite(scratch, served), (host) =>
      withDesktop({ settings: SETTINGS, env: { ...system.env, ...host.env, ...config } }, (desktop) => fn(desktop, root, { system, host, scratch })));
  } finally {
    system.remove();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// answers: the recorder's; the catalog is the recorded one unless answers name
// catalog_get (null: the backend's own, then waited for).
async function openCable(desktop, root, answers = {}, view = "installed") {
  const recorded = { ...startAnswers({ settings: SETTINGS }), catalog_get: CATALOG, ...answers };
  if (recorded.catalog_get === null) delete recorded.catalog_get;
  const opened = await openPage(desktop, { answers: recorded });
  await opened.recorder.waitCall("update_check");
  await opened.page.evaluate(async (v) => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: v }), view);
  await opened.page.waitForFunction((r) => document.querySelector("#connText").textContent === "By cable" && window.__rec.calls.some((c) => c.cmd === "drive_state" && c.args.drive === r), root);
  await opened.page.evaluate(async () => { window.uiState = (await import("/state.js")).uiState; });
  await opened.page.waitForFunction(() => window.uiState.cable.catalogLoaded && !window.uiState.cable.catalogLoading, null, { timeout: 30000 });
  return opened;
}
const REAL = { catalog_get: null };

// Every look of the job box while fn runs: [percent, text, cancel shown].
async function barLooks(page, fn) {
  await page.evaluate(() => {
    window.looks = [];
    const box = document.getElementById("jobBox");
    const look = () => {
      const b = box.querySelector("[role=progressbar]");
      const last = window.looks.at(-1);
      const now = [Number(b.getAttribute("aria-valuenow")), document.getElementById("jobText").textContent, !document.getElementById("jobCancel").hidden];
      if (!box.hidden && JSON.stringify(now) !== JSON.stringify(last)) window.looks.push(now);
    };
    window.lookWatch = new MutationObserver(look);
    window.lookWatch.observe(box, { subtree: true, attributes: true, childList: true, characterData: true });
  });
  await fn();
  return page.evaluate(() => { window.lookWatch.disconnect(); return window.looks; });
}
// phases: [text start, lowest percent, highest percent, cancel shown]. Each
// shows, in this order, inside its share of the bar, and percents only grow.
function assertPhases(looks, phases) {
  const phaseOf = ([, text]) => phases.findIndex(([word]) => text.startsWith(word));
  const seen = looks.filter((l) => phaseOf(l) >= 0);
  assert.deepEqual([...new Set(seen.map(phaseOf))], phases.map((_, i) => i), JSON.stringify(looks));
  for (const look of seen) {
    const [, from, to, cancel] = phases[phaseOf(look)];
    assert.ok(look[0] >= from && look[0] <= to && look[2] === cancel, JSON.stringify(look));
  }
  const percents = seen.map((l) => l[0]);
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), JSON.stringify(looks));
  return seen;
}
// Every file and folder under root, as relative paths.
const driveFiles = (root, at = "") => fs.readdirSync(path.join(root, at), { withFileTypes: true })
  .flatMap((e) => [path.join(at, e.name), ...(e.isDirectory() ? driveFiles(root, path.join(at, e.name)) : [])]).sort();
const SLOW = { delayMs: 150, pieces: 12 };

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
  await withCableDrive(async (desktop, root, { host, scratch }) => {
    const { page, recorder } = await openCable(desktop, root, REAL);
    const looks = await barLooks(page, async () => {
      await install(page, "quellis");
      assert.equal((await outcome(page)).ok, true);
    });
    const seen = assertPhases(looks, [["Downloading…", 0, 50, true], ["Copying…", 50, 75, false], ["Checking…", 75, 100, false]]);
    assert.ok(seen.some(([percent, text]) => percent > 0 && percent < 50 && /^Downloading… \d/.test(text)), JSON.stringify(looks));
    await waitToast(page, "Quellis 1.2.0 is on the drive.");
    const [call] = await recorder.calls("catalog_install_to_drive");
    assert.deepEqual(call.args, { source: "Main", id: "quellis", drive: root });
    assert.equal(call.result.version, "1.2.0");
    assert.ok(host.asked.some((a) => a.host === "down.example" && a.path === "/quellis-universal.zip"));
    assert.equal(fs.existsSync(path.join(root, "VST2 Plugins", "Maker - VST - Quellis", "lib", "x64.so")), true);
    assert.equal((await recorder.calls("settings_set")).at(-1).args.settings.restartPending, true);

    const local = makePackage(scratch, "local.zip", { name: "Local", folder: "Maker - VST - Local" });
    const localLooks = await barLooks(page, async () => {
      await page.evaluate(async (p) => {
        const { installLocalPackage } = await import("/screens/manager_cable.js");
        window.outcome = undefined;
        installLocalPackage(p, "Local").then((o) => { window.outcome = o; });
      }, local);
      assert.equal((await outcome(page)).ok, true);
    });
    assertPhases(localLooks, [["Copying…", 0, 50, false], ["Checking…", 50, 100, false]]);
    assert.equal(await page.isHidden("#jobBox"), true);
    assert.equal(fs.existsSync(path.join(root, "VST2 Plugins", "Maker - VST - Local", "plugin.json")), true);
  }, { served: [{ id: "quellis", name: "Quellis", route: SLOW }] });
});

test("cancel: during the download it gives task.cancelled and leaves the drive as it was", async () => {
  await withCableDrive(async (desktop, root, { host }) => {
    const { page, recorder } = await openCable(desktop, root, REAL);
    const before = driveFiles(root);
    await install(page, "quellis");
    await page.waitForFunction(() => /^Downloading… \d/.test(document.getElementById("jobText").textContent) && !document.getElementById("jobCancel").hidden);
    await page.click("#jobCancel");
    assert.equal((await outcome(page)).cancelled, true);
    await waitToast(page, "Cancelled. Nothing was changed.");
    const [cancel] = await recorder.calls("cancel_task");
    assert.deepEqual([cancel.args, cancel.result.cancelled], [{ kind: "catalog" }, 1]);
    assert.equal((await recorder.calls("catalog_install_to_drive"))[0].error.params.cancelled, true);
    assert.deepEqual(driveFiles(root), before);
    assert.ok(host.asked.some((a) => a.path === "/quellis-universal.zip"));
  }, { served: [{ id: "quellis", name: "Quellis", route: { delayMs: 300, pieces: 40 } }] });
});

test("cancel: a 0 answer, once the plugin is being written, gives task.tooLate and hides the button", async () => {
  await withCableDrive(async (desktop, root) => {
    const { page, recorder } = await openCable(desktop, root, { catalog_install_to_drive: { deferred: true }, cancel_task: { value: { cancelled: 0 } } });
    await install(page, "quellis");
    await recorder.waitCall("catalog_install_to_drive");
    await page.click("#jobCancel");
    await waitToast(page, "It can no longer be cancelled: the plugin is being written to the drive. It will be finished in a moment.");
    assert.equal((await bar(page))[2], false);
    await recorder.settle("catalog_install_to_drive", { value: { version: "1.2.0" } });
    assert.equal((await outcome(page)).ok, true);
  });
});

test("CPU kind: asked once per drive and remembered; an invalid_input needsCpu answer asks, then runs once more", async () => {
  await withCableDrive(async (desktop, root, { host }) => {
    const { page, recorder } = await openCable(desktop, root, REAL);
    const key = await page.evaluate(async () => {
      const { uiState } = await import("/state.js");
      const d = uiState.cable.drives.find((x) => x.id === uiState.cable.driveId);
      return "velmora.driveArch." + d.label + "|" + d.total;
    });
    assert.equal(await page.evaluate(() => window.uiState.cable.catalog.find((p) => p.id === "cpuish").versions[0].needsCpu), true);
    await install(page, "cpuish");
    await page.waitForSelector("#archDialog[open]");
    await page.click("#arch64");
    assert.equal((await outcome(page)).ok, true);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), "arm64");
    const lib = path.join(root, "VST2 Plugins", "Maker - VST - Cpuish", "lib");
    assert.deepEqual(fs.readdirSync(lib), ["x64.so"]);
    await install(page, "cpuish");
    assert.equal((await outcome(page)).ok, true);
    assert.equal(await page.isHidden("#archDialog"), true);
    assert.deepEqual((await recorder.calls("catalog_install_to_drive")).map((c) => [c.args.arch, c.result?.version]), [["arm64", "1.2.0"], ["arm64", "1.2.0"]]);
    assert.deepEqual(host.asked.filter((a) => a.path.startsWith("/cpuish")).map((a) => a.path), ["/cpuish-arm64.zip", "/cpuish-arm64.zip"]);

    // A backend that only learns at install time that the package is per CPU.
    await recorder.answer({ catalog_install_to_drive: { deferred: true } });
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
  }, { served: [{ id: "cpuish", name: "Cpuish", split: true }, { id: "quellis", name: "Quellis" }] });
});

test("update all: the second of three fails (HTTP 404, a wrong file), the third is not tried; all Wi-Fi-only writes nothing", async () => {
  const failures = [
    [{ route: { status: 404 } }, "download", "The download from down.example failed (HTTP 404)."],
    [{ corrupt: true }, "checksum", "The downloaded file is not the one the catalog describes (the checksum does not match). Nothing was installed."],
  ];
  for (const [failure, code, words] of failures) {
    const served = [{ id: "alpha", name: "Alpha" }, { id: "beta", name: "Beta", ...failure }, { id: "gamma", name: "Gamma" }];
    await withCableDrive(async (desktop, root, { host }) => {
      const { page, recorder } = await openCable(desktop, root, REAL, "updates");
      await page.waitForFunction(() => document.querySelectorAll("#updatesList .plugin-row").length === 3, null, { timeout: 30000 });
      await page.click("#updateAllBtn");
      await waitToast(page, "1 plugin was updated.");
      const calls = await recorder.calls("catalog_install_to_drive");
      assert.deepEqual(calls.map((c) => [c.args.id, c.result?.version ?? c.error.code]), [["alpha", "1.2.0"], ["beta", code]]);
      assert.deepEqual(host.asked.filter((a) => a.host === "down.example").map((a) => a.path), ["/alpha-universal.zip", "/beta-universal.zip"]);
      assert.ok((await toasts(page)).some((s) => s.includes(words)), (await toasts(page)).join("|"));
      const version = (name) => JSON.parse(fs.readFileSync(path.join(root, "VST2 Plugins", "Maker - VST - " + name, "plugin.json"))).version;
      assert.deepEqual(["Alpha", "Beta", "Gamma"].map(version), ["1.2.0", "1.0.0", "1.0.0"], code);
      if (code !== "download") return;

      await page.evaluate(async () => {
        const { updateAllByCable } = await import("/screens/manager_cable.js");
        await updateAllByCable([{ name: "W", packageId: "wifish", packageSource: "main", latest: "1.2.0", update: true, vornOnly: true }]);
      });
      await waitToast(page, "Some updates can only be installed over Wi-Fi.");
      assert.equal((await recorder.calls("catalog_install_to_drive")).length, 2);
    }, { served, plugins: ["Maker - VST - Alpha", "Maker - VST - Beta", "Maker - VST - Gamma"] });
  }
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
  await withCableDrive(async (desktop, first, { system }) => {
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
