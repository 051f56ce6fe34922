// The upload view on the page with the real backend: packages checked by
// inspect_package and written by the cable install onto a drive of a fake
// system tree; over Wi-Fi the device's answers come from the recorder where
// a state must be shaped (drives, history), else from the device plugin.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, testDoor, withDesktop } from "./harness.js";
import { withDevice } from "./device.js";
import { makePackage, writeText } from "./packages.js";

const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const SETTINGS = { lastHost: "127.0.0.1", language: "en", olvoPluginsOffered: true };
const CATALOG = { value: { gen: 1, time: "", errors: [], packages: [] } };

const area = (page) => page.textContent("#uploadArea");
const inspected = async (recorder) => (await recorder.calls("inspect_package")).map((c) => [path.basename(c.args.path), c.args.mode]);
const drop = (desktop, paths) => testDoor(desktop, "drag", { event: "drop", paths });

async function withFiles(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-upload-"));
  try {
    return await fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("by cable: a drop inspects its only zip, a refused package is cleared, a send writes the drive, Wi-Fi inspects again", async () => {
  await withFiles(async (dir) => {
    const good = makePackage(dir, "synth.zip");
    const upper = makePackage(dir, "X.ZIP");
    const refused = makePackage(dir, "bad.zip", { badName: "Maker - VST - Synth/a\\b.txt" });
    const notes = writeText(dir, "notes.txt");
    const system = makeFakeSystem();
    system.usb({ model: "MPC One" });
    const root = system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
    try {
      await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
        const { page, recorder, seen } = await openPage(desktop, {
          answers: { ...startAnswers({ settings: SETTINGS }), catalog_get: CATALOG, vorn_get: { error: { code: "offline", message: "no answer", params: {} } } },
        });
        await recorder.waitCall("update_check");
        await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: "upload" }));
        await page.waitForFunction(() => document.getElementById("connText").textContent === "By cable");
        await page.waitForSelector("#view-upload:not([hidden]) #dropZone");
        assert.equal(await page.textContent("#uploadLead"), "Choose a plugin package (.zip) or drop it here. Velmora checks it and installs it on the chosen drive.");

        await drop(desktop, [notes]);
        await page.waitForSelector("#uploadArea .note.warn >> text=This is not a .zip file. Plugin packages are .zip files.");
        assert.deepEqual(await inspected(recorder), []);

        await drop(desktop, [notes, upper, notes]);
        await page.waitForSelector("#uploadSend");
        await drop(desktop, [notes, refused, good]);
        await page.waitForSelector("#uploadArea .note.warn .error-details");
        assert.deepEqual(await inspected(recorder), [["X.ZIP", "cable"], ["bad.zip", "cable"]]);
        assert.equal(await page.textContent("#uploadArea .note.warn .note-body > p"),
          "This is not a valid plugin package. The .zip contains something the MPC cannot take: a link, an unsafe file name, encryption or an unknown compression.");
        const refusal = (await recorder.calls("inspect_package"))[1].error;
        assert.equal(await page.textContent("#uploadArea .error-details pre"), refusal.message);
        assert.equal(await page.$("#uploadSend"), null);

        await drop(desktop, [good]);
        await page.waitForSelector("#uploadSend:not([disabled])");
        assert.match(await area(page), /Synth 1\.2/);
        assert.match(await page.textContent("#uploadArea .facts"), /Maker/);
        await page.click("#uploadSend");
        await page.waitForSelector("#uploadArea .note.ok");
        assert.equal(await page.textContent("#uploadArea .note.ok .note-body > p"), "Synth 1.2 is on the drive.");
        assert.match(await page.textContent("#uploadArea .note.ok"), /restart the MPC software/);
        assert.deepEqual((await recorder.calls("install_package_to_drive")).map((c) => [path.basename(c.args.path), c.args.drive]), [["synth.zip", root]]);
        assert.ok(fs.existsSync(path.join(root, "VST2 Plugins")) || fs.readdirSync(root).length > 0);
        assert.equal(await page.$("#uploadSend"), null);

        await drop(desktop, [good]);
        await page.waitForSelector("#uploadOther:not([disabled])");
        await page.click("#uploadOther");
        await page.waitForFunction(() => window.__rec.calls.filter((c) => c.cmd === "inspect_package").length === 5);
        assert.deepEqual((await inspected(recorder)).slice(2), [["synth.zip", "cable"], ["synth.zip", "cable"], ["synth.zip", "upload"]]);
        await page.waitForSelector("#uploadSend");
        assert.equal(await page.textContent("#uploadLead"), "Choose a plugin package (.zip) or drop it here. Velmora checks it and installs it on the MPC over Wi-Fi.");
        assert.deepEqual(seen.errors.filter((e) => !/Failed to load resource/.test(e)), []);
      });
    } finally {
      system.remove();
    }
  });
});

// A device at 127.0.0.1 made of recorded answers: one record serves as the
// state and as the catalog.
const deviceState = ({ drives, history = [], job = {}, arch = "arm64" }) => ({
  value: { device: { model: "MPC Live II", arch, vorn: "0.3.7" }, drives, history, job, installed: [], backups: [], packages: [], catalogGen: 1, settings: { sources: [] } },
});
const drive = (name, more = {}) => ({ name, mount: "/media/" + name, free: 1 << 30, total: 2 << 30, ...more });

async function wifiUpload(dir, answers, fn) {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const opened = await openPage(desktop, { clock: true, answers: { ...startAnswers({ settings: SETTINGS }), ...answers } });
    const { page, recorder } = opened;
    await recorder.waitCall("update_check");
    await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "wifi", host: "127.0.0.1", view: "upload" }));
    await page.waitForFunction(() => document.getElementById("connText").textContent === "Connected");
    await fn(opened, desktop);
  });
}

const polls = async (recorder) => (await recorder.calls("vorn_get")).filter((c) => c.args.path === "/api/state").length;
async function nextPoll(page, recorder) {
  const n = await polls(recorder);
  await page.clock.runFor(2600);
  await recorder.waitCall("vorn_get", 1);
  await page.waitForFunction((k) => window.__rec.calls.filter((c) => c.cmd === "vorn_get" && c.args.path === "/api/state").length > k, n);
  await page.evaluate(async () => { for (let i = 0; i < 50; i += 1) await Promise.resolve(); });
}

test("over Wi-Fi: the first drive without a problem is chosen; with none the send is off; a one-CPU package says so", async () => {
  await withFiles(async (dir) => {
    const only32 = makePackage(dir, "old.zip", { builds: ["arm32"] });
    const drives = [drive("Internal", { target: true, problemCode: "system_storage" }), drive("Card"), drive("Stick")];
    await wifiUpload(dir, { vorn_get: deviceState({ drives }) }, async ({ page, recorder }, desktop) => {
      await drop(desktop, [only32]);
      await page.waitForSelector("#uploadDrive");
      assert.deepEqual(await inspected(recorder), [["old.zip", "upload"]]);
      assert.equal(await page.$eval("#uploadDrive", (s) => s.value), "/media/Card");
      assert.equal(await page.$eval("#uploadSend", (b) => b.disabled), false);
      assert.match(await area(page), /This package has no build for this MPC \(arm64\)\./);

      await recorder.answer({ vorn_get: deviceState({ drives: [drive("Internal", { problemCode: "read_only" })] }) });
      await nextPoll(page, recorder);
      await page.waitForSelector("#uploadNoDrive");
      assert.equal(await page.textContent("#uploadNoDrive"), "No drive on the MPC can take plugins.");
      assert.equal(await page.$eval("#uploadSend", (b) => b.disabled), true);
    });
  });
});

test("over Wi-Fi: no poll during the upload; queued until a history entry names the folder; three idle polls without one", async () => {
  await withFiles(async (dir) => {
    const good = makePackage(dir, "synth.zip");
    const drives = [drive("Card", { target: true })];
    const answers = { vorn_get: deviceState({ drives }), vorn_upload: { deferred: true } };
    await wifiUpload(dir, answers, async ({ page, recorder }, desktop) => {
      const cases = [
        [[{ time: "2026-03-02T10:00:05Z", ok: false, text: "Maker - VST - Synth: the plugin could not be installed" }],
          "Synth could not be installed.Maker - VST - Synth: the plugin could not be installed"],
        [[], "Synth was sent; the MPC did not say how the install ended."],
      ];
      for (const [i, [entries, shown]] of cases.entries()) {
        await drop(desktop, [good]);
        await page.waitForSelector("#uploadSend:not([disabled])");
        const before = (await recorder.calls()).length;
        await page.click("#uploadSend");
        await recorder.waitCall("vorn_upload", i + 1);
        await page.clock.runFor(6000);
        const during = (await recorder.calls()).slice(before).filter((c) => c.cmd === "vorn_get").length;
        assert.equal(during, 0);
        const [upload] = (await recorder.calls("vorn_upload")).slice(-1);
        assert.deepEqual(upload.args, { host: "127.0.0.1", path: good, drive: "/media/Card" });
        await recorder.settle("vorn_upload", { value: {} });
        await page.waitForSelector("#uploadArea .checking >> text=Synth is waiting on the MPC…");
        await recorder.answer({ vorn_get: deviceState({ drives, history: entries }) });
        for (let n = 0; n < 3 && (await page.$("#uploadArea .checking")); n += 1) await nextPoll(page, recorder);
        await page.waitForFunction(() => !document.querySelector("#uploadArea .checking"));
        const note = await page.$eval("#uploadArea", (a) => [...a.querySelectorAll(".note")].slice(0, -1).map((n) => n.querySelector(".note-body").textContent).join("|"));
        assert.equal(note, shown);
      }
    });
  });
});

test("over Wi-Fi on the device plugin: the upload pauses the polls and the device's history says the package is installed", async () => {
  await withFiles(async (dir) => {
    const good = makePackage(dir, "synth.zip");
    const setup = "truncate -s 64M /tmp/velmora/drive.img && mkfs.ext4 -q -m 0 -F /tmp/velmora/drive.img && mkdir -p /media/MPC "
      + "&& mount -o loop /tmp/velmora/drive.img /media/MPC && mkdir -p '/media/MPC/VST2 Plugins'";
    await withDevice(async (device) => {
      await withDesktop({ settings: SETTINGS, env: { VELMORA_TEST_TOKEN_STORE: "memory" }, netns: device.netns }, async (desktop) => {
        const { page, recorder } = await openPage(desktop, { answers: startAnswers({ settings: SETTINGS }) });
        await recorder.waitCall("update_check");
        const call = (cmd, args) => page.evaluate(async ([c, a]) => (await import("/bridge.js")).callCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);
        assert.deepEqual(await call("vorn_pair", { host: "127.0.0.1", pin: device.pin() }), { value: { ok: true } });
        await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "wifi", host: "127.0.0.1", view: "upload" }));
        await page.waitForFunction(() => document.getElementById("connText").textContent === "Connected");
        // The test door listens in the device's namespace: the page takes the drop itself.
        await page.evaluate(async (p) => (await import("/screens/upload_view.js")).handleDrop([p]), good);
        await page.waitForSelector("#uploadSend:not([disabled])");
        assert.equal(await page.$eval("#uploadDrive", (s) => s.value), "/media/MPC");
        await page.click("#uploadSend");
        await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "vorn_upload" && ("result" in c || "error" in c)));
        const calls = await recorder.calls();
        const at = calls.findIndex((c) => c.cmd === "vorn_upload");
        const upload = calls[at];
        assert.equal(upload.error, undefined, JSON.stringify(upload.error));
        assert.deepEqual(upload.args, { host: "127.0.0.1", path: good, drive: "/media/MPC" });
        // While the upload had no answer, no device read started after it.
        assert.deepEqual(calls.slice(at + 1, upload.settled).filter((c) => c.cmd === "vorn_get").map((c) => c.args), []);
        await page.waitForSelector("#uploadArea .checking >> text=Synth is waiting on the MPC…");
        await page.waitForSelector("#uploadArea .note.ok", { timeout: 60000 });
        assert.equal(await page.textContent("#uploadArea .note.ok .note-body > p"), "Synth is installed.");
      });
    }, { setup });
  });
});

test("by cable: a refused install keeps the package with the worded error; a cancelled one shows no error", async () => {
  await withFiles(async (dir) => {
    const good = makePackage(dir, "synth.zip");
    const system = makeFakeSystem();
    system.usb({ model: "MPC One" });
    system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
    try {
      await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
        const { page, recorder } = await openPage(desktop, {
          answers: { ...startAnswers({ settings: SETTINGS }), catalog_get: CATALOG, vorn_get: { error: { code: "offline", message: "no answer", params: {} } } },
        });
        await recorder.waitCall("update_check");
        await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: "upload" }));
        await page.waitForFunction(() => document.getElementById("connText").textContent === "By cable");
        await drop(desktop, [good]);
        await page.waitForSelector("#uploadSend:not([disabled])");
        const cases = [
          [{ code: "busy", message: "another install is running", params: {} }, "Another install is running on this computer. Wait until it has finished."],
          [{ code: "io", message: "cancelled", params: { cancelled: true } }, null],
        ];
        for (const [i, [error, shown]] of cases.entries()) {
          await recorder.answer({ install_package_to_drive: { error } });
          await page.click("#uploadSend");
          await recorder.waitCall("install_package_to_drive", i + 1);
          await page.waitForSelector("#uploadSend:not([disabled])");
          const errorNote = await page.$$eval("#uploadArea > .note.warn .note-body > p", (ps) => ps.map((p) => p.textContent).slice(0, -1));
          assert.deepEqual(errorNote, shown ? [shown] : [], error.code);
          assert.equal(await page.$$eval("#uploadArea .note.ok", (ns) => ns.length), 0);
        }
      });
    } finally {
      system.remove();
    }
  });
});
