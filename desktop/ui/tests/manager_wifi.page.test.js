// The manager over Wi-Fi against the real device plugin in mpchost on
// 127.0.0.1 (the page tests' loopback-only namespace; the plugin's state
// folder and /media are private folders of the test, bound over the real
// ones in a mount namespace of mpchost's own). The page pairs through the
// backend with the PIN read off the plugin's screen, then the page's clock
// drives the polls. The offer and the busy cadence use the recorder's
// device at a private address.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { startAnswers } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";

const MPCHOST = process.env.VELMORA_MPCHOST;
const PLUGIN = process.env.VELMORA_PLUGIN;
if (!MPCHOST || !PLUGIN) throw new Error("run through ctest: VELMORA_MPCHOST and VELMORA_PLUGIN are not set");

// The device answers on every loopback address, so its tests run in a
// network namespace of their own: the page tests beside them count on
// 127.0.0.x staying silent. This file runs once more in there, with only
// those tests.
const OWN_NET = process.env.VELMORA_UI_OWN_NET === "1";
const ownTests = [];
function ownNetwork(name, fn) {
  if (OWN_NET) test(name, fn);
  else ownTests.push(name);
}
// The runner marks its children; this one is a run of its own.
const withoutRunner = (env) => Object.fromEntries(Object.entries(env).filter(([k]) => k !== "NODE_TEST_CONTEXT"));
if (!OWN_NET) {
  test("the tests with the device plugin, in a network namespace of their own", async () => {
    const self = fileURLToPath(import.meta.url);
    const child = spawn("unshare", ["-n", "sh", "-c", 'ip link set lo up && exec "$@"', "own-network", process.execPath, "--test", self],
      { env: { ...withoutRunner(process.env), VELMORA_UI_OWN_NET: "1" }, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => { output += d; });
    child.stderr.on("data", (d) => { output += d; });
    const code = await new Promise((resolve) => child.on("exit", resolve));
    assert.equal(code, 0, output);
    for (const name of ownTests) assert.match(output, new RegExp("^ok \\d+ - " + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "m"), output);
  });
}

const HOST = "127.0.0.1";
const MEMORY = { VELMORA_TEST_TOKEN_STORE: "memory" };
const SETTINGS = { lastHost: HOST, language: "en", olvoPluginsOffered: true };

// The device plugin in mpchost; its state survives a restart of the same device.
// With a drive, an ext4 image is loop-mounted at /media/MPC holding one
// plugin folder, "VST2 Plugins/Zeta".
function makeDevice({ drive = false } = {}) {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-device-"));
  const media = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-media-"));
  const image = path.join(state, "..", path.basename(state) + ".img");
  if (drive) {
    execFileSync("truncate", ["-s", "64M", image]);
    execFileSync("mkfs.ext4", ["-q", "-m", "0", "-F", image]);
    fs.mkdirSync(path.join(media, "MPC"));
  }
  const manifest = JSON.stringify({ id: "zeta", name: "Zeta", version: "1.0.0", manufacturer: "Z", file32: "x.so", file64: "x64.so" });
  const mountDrive = drive
    ? ` && mount -o loop "${image}" /media/MPC && mkdir -p "/media/MPC/VST2 Plugins" && { [ -e "/media/MPC/.made" ] || { mkdir -p "/media/MPC/VST2 Plugins/Zeta" && printf '%s' '${manifest}' > "/media/MPC/VST2 Plugins/Zeta/plugin.json" && touch /media/MPC/.made; }; }`
    : "";
  let child = null;
  const device = {
    pin: "",
    async start() {
      const script = 'mount --make-rprivate / && mkdir -p /tmp/velmora /media && mount --bind "$1" /tmp/velmora && mount --bind "$2" /media' + mountDrive + ' && shift 2 && exec "$@"';
      child = spawn("unshare", ["-m", "sh", "-c", script, "device", state, media, MPCHOST, PLUGIN, "resume", "realtime 1", "params", "realtime 100000"],
        { stdio: ["ignore", "pipe", "inherit"] });
      const lines = readline.createInterface({ input: child.stdout });
      const pin = await new Promise((resolve, reject) => {
        child.once("exit", (code) => reject(new Error("mpchost ended before it showed the PIN: " + code)));
        lines.on("line", (line) => {
          const m = /^param \d+ "PIN" = "(\d{6})"/.exec(line);
          if (m) resolve(m[1]);
        });
      });
      if (device.pin === "") device.pin = pin;
    },
    async stop() {
      if (!child || child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGKILL");
      await gone;
    },
    async remove() {
      await device.stop();
      fs.rmSync(state, { recursive: true, force: true });
      fs.rmSync(media, { recursive: true, force: true });
      fs.rmSync(image, { force: true });
    },
  };
  return device;
}

const call = (page, cmd, args) => page.evaluate(async ([c, a]) => (await import("/bridge.js")).callCommand(c, a).then(
  (value) => ({ value }), (error) => ({ error })), [cmd, args]);

// The page is open, paired with the device and on the manager; the connect
// screen is a stand-in that records how it was entered.
async function pairedManager(desktop, device, answers = {}) {
  const opened = await openPage(desktop, { answers: { ...startAnswers({ settings: SETTINGS }), ...answers }, clock: true });
  const { page, recorder } = opened;
  await recorder.waitCall("update_check");
  for (let i = 0; i < 200; i += 1) {
    if ((await call(page, "vorn_hello", { host: HOST })).value) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(await call(page, "vorn_pair", { host: HOST, pin: device.pin }), { value: { ok: true } });
  await page.evaluate(async (host) => {
    const { registerScreen, showScreen } = await import("/routing.js");
    window.entered = [];
    registerScreen("connect", { enter: (o) => window.entered.push(o) });
    showScreen("manager", { mode: "wifi", host, view: "installed" });
  }, HOST);
  await page.waitForFunction(() => document.getElementById("connText").textContent === "Connected");
  return opened;
}

const statePolls = async (recorder) => (await recorder.calls("vorn_get")).filter((c) => c.args.path === "/api/state").length;
const uiLines = async (recorder, text) => (await recorder.calls("log_ui")).filter((c) => c.args.message.startsWith(text)).length;

// Waits until the newest read has its answer and the poll after it is scheduled.
async function settledPolls(page) {
  await page.waitForFunction(() => {
    const last = window.__rec.calls.filter((c) => c.cmd === "vorn_get").at(-1);
    return last && ("result" in last || "error" in last || last.answered);
  });
  // The page's timers wait for the test's clock: let its promise steps run instead.
  await page.evaluate(async () => { for (let i = 0; i < 50; i += 1) await Promise.resolve(); });
  return page.evaluate(() => window.__rec.calls.filter((c) => c.cmd === "vorn_get" && c.args.path === "/api/state").length);
}

ownNetwork("polls every 2500 ms while idle; a stopped device is offline after two failures and back after a restart; forgetting opens the PIN panel", async () => {
  const device = makeDevice();
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  try {
    await device.start();
    await withDesktop({ settings: SETTINGS, env: { ...MEMORY, ...system.env } }, async (desktop) => {
      const { page, recorder, seen } = await pairedManager(desktop, device);
      assert.deepEqual(await page.$$eval("#toasts .toast", (t) => t.length), 0);
      assert.equal((await recorder.calls("vorn_get")).filter((c) => c.args.path === "/api/catalog").length, 1);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      // From the end of one poll, the next comes 2500 ms later.
      await page.clock.runFor(2500);
      const n = await settledPolls(page);
      await page.clock.runFor(2499);
      assert.equal(await statePolls(recorder), n);
      await page.clock.runFor(1);
      assert.equal(await settledPolls(page), n + 1);

      await device.stop();
      await page.clock.runFor(2500);
      await page.waitForFunction(() => window.__rec.calls.filter((c) => c.cmd === "log_ui" && c.args.message.startsWith("polling 127.0.0.1 failed")).length === 1);
      assert.equal(await page.isHidden("#offlineBanner"), true);
      await settledPolls(page);
      await page.clock.runFor(2500);
      await page.waitForSelector("#offlineBanner:not([hidden])");
      await page.waitForFunction(() => /CONTROLLER MODE/.test(document.getElementById("offlineText").textContent));
      assert.equal(await page.textContent("#offlineText"), "The MPC is in CONTROLLER MODE, so Velmora cannot answer over Wi-Fi. Tap STANDALONE on the MPC, or manage it by cable.");
      assert.equal(await page.textContent("#connText"), "Not connected");
      await settledPolls(page);
      await page.clock.runFor(2500);
      assert.equal(await settledPolls(page), n + 4);
      assert.equal(await uiLines(recorder, "polling 127.0.0.1 failed"), 1);

      await device.start();
      for (let i = 0; i < 100 && (await page.isVisible("#offlineBanner")); i += 1) {
        await settledPolls(page);
        await page.clock.runFor(2500);
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(await page.isHidden("#offlineBanner"), true);
      assert.equal(await page.textContent("#connText"), "Connected");

      assert.deepEqual(await call(page, "vorn_post", { host: HOST, path: "/api/forget-devices", body: {} }), { value: { ok: true } });
      await settledPolls(page);
      await page.clock.runFor(2500);
      await page.waitForFunction(() => window.entered.length > 0);
      assert.deepEqual(await page.evaluate(() => window.entered), [{ pinHost: HOST, message: "pin.expired" }]);
      const k = await statePolls(recorder);
      await page.clock.runFor(10000);
      assert.equal(await statePolls(recorder), k);
      assert.deepEqual(seen.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    });
  } finally {
    await device.remove();
    system.remove();
  }
});

ownNetwork("a removal on the device's drive is posted, said to be queued, and its history entry toasted", async () => {
  const device = makeDevice({ drive: true });
  try {
    await device.start();
    await withDesktop({ settings: SETTINGS, env: MEMORY }, async (desktop) => {
      const { page, recorder } = await pairedManager(desktop, device);
      await page.waitForSelector('#installedList .plugin-row[data-name="Zeta"]');
      await page.click('#installedList .plugin-row[data-name="Zeta"] [data-act="remove"]');
      await page.click("#confirmYes");
      await recorder.waitCall("vorn_post");
      assert.deepEqual((await recorder.calls("vorn_post"))[0].args, { host: HOST, path: "/api/remove", body: { drive: "/media/MPC", folder: "Zeta" } });
      await page.waitForFunction(() => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === "Zeta is queued on the MPC."));
      for (let i = 0; i < 40 && !(await page.$("#toasts .toast.ok")); i += 1) {
        await settledPolls(page);
        await page.clock.runFor(1000);
        await new Promise((r) => setTimeout(r, 100));
      }
      const [entry] = (await call(page, "vorn_get", { host: HOST, path: "/api/state" })).value.history;
      assert.equal(entry.ok, true);
      assert.ok(await page.$$eval("#toasts .toast.ok", (ts, text) => ts.some((t) => t.textContent === "Velmora finished: " + text), entry.text), entry.text);
      await page.click('[data-view="backups"]');
      await page.waitForSelector("#backupsList .backup-row");
    });
  } finally {
    await device.remove();
  }
});

// Nothing resolves in this namespace, so the device's first refresh cannot
// reach the maker's host: its line reaches the catalog view as the device
// words it, without a status that never came.
ownNetwork("the device's catalog line of a host that does not resolve is shown as it comes", async () => {
  const device = makeDevice();
  try {
    await device.start();
    await withDesktop({ settings: SETTINGS, env: MEMORY }, async (desktop) => {
      const { page, seen } = await pairedManager(desktop, device);
      await page.click('[data-view="catalog"]');
      for (let i = 0; i < 40 && !(await page.isVisible("#catErrors")); i += 1) {
        await settledPolls(page);
        await page.clock.runFor(2500);
        await new Promise((r) => setTimeout(r, 100));
      }
      const { catalogErrors } = (await call(page, "vorn_get", { host: HOST, path: "/api/state" })).value;
      assert.deepEqual(catalogErrors, ["Olvo Plugins: download from www.olvoplugins.com failed: Couldn't resolve host name"]);
      assert.equal(await page.textContent("#catErrors strong"), "Some catalogs could not be loaded:");
      assert.deepEqual(await page.$$eval("#catErrors li > span", (s) => s.map((x) => x.textContent)), catalogErrors);
      assert.equal(await page.$$eval("#catErrors li pre", (p) => p.length), 0);
      assert.deepEqual(seen.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    });
  } finally {
    await device.remove();
  }
});

// ---- the recorder's device at a private address ----

const outside = OWN_NET ? () => {} : test;
const OTHER = "192.168.1.20";
const QUELLIS = { id: "olvo-quellis", name: "Quellis", folder: "Olvo Plugins - VST - Quellis", bundled: true, latest: "1.2.0" };
const AMBREL = { id: "olvo-ambrel", name: "Ambrel", folder: "Olvo Plugins - VST - Ambrel", bundled: true, latest: "1.0.0" };
const APP = { value: { version: "0.1.1", vornPackage: { version: "0.3.7", size: 1 }, olvoPlugins: [QUELLIS, AMBREL], os: "linux" } };
const deviceAnswer = (more = {}) => ({
  value: {
    device: { model: "MPC One", mpcVersion: "3.10.1", vorn: "0.3.7", arch: "arm64" }, job: { busy: false, label: "", percent: -1, queued: 0 },
    installed: [], backups: [], drives: [], history: [], settings: { beta: false, sources: [] }, catalogGen: 1, updates: 0, gen: 1, packages: [], ...more,
  },
});

async function recordedManager(desktop, answers, settings = {}) {
  const opened = await openPage(desktop, {
    answers: { ...startAnswers({ settings: { ...SETTINGS, lastHost: null, ...settings } }), app_info: APP, vorn_post: { value: { ok: true } }, ...answers },
    clock: true,
  });
  await opened.recorder.waitCall("update_check");
  await opened.page.evaluate(async (host) => (await import("/routing.js")).showScreen("manager", { mode: "wifi", host, view: "installed" }), OTHER);
  await opened.page.waitForFunction(() => document.getElementById("connText").textContent === "Connected");
  return opened;
}

outside("a busy device job is polled every 1000 ms, and a new history entry is toasted once", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const busy = deviceAnswer({ job: { busy: true, label: "Installing Quellis", percent: 10, queued: 0 } });
    const { page, recorder } = await recordedManager(desktop, { vorn_get: busy });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    for (let i = 0; i < 4; i += 1) await page.clock.runFor(1000);
    const n = await settledPolls(page);
    const times = (await recorder.calls("vorn_get")).filter((c) => c.args.path === "/api/state").map((c) => c.at);
    assert.deepEqual(times.slice(-3).map((t, i, all) => (i === 0 ? 1000 : t - all[i - 1])), [1000, 1000, 1000]);
    const entry = { time: "2026-12-27T10:00:00Z", ok: true, text: "Quellis 1.2.0 installed" };
    await recorder.answer({ vorn_get: deviceAnswer({ history: [entry] }) });
    await page.clock.runFor(1000);
    await page.waitForSelector("#toasts .toast");
    await settledPolls(page);
    await page.clock.runFor(2500);
    assert.equal(await settledPolls(page), n + 2);
    assert.deepEqual(await page.$$eval("#toasts .toast", (t) => t.map((x) => x.textContent)), ["Velmora finished: Quellis 1.2.0 installed"]);
  });
});

outside("offer: shown only with none of the plugins on the device; not now is saved; install sends each and reads the history", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const withOne = deviceAnswer({ installed: [{ name: "Ambrel", folder: AMBREL.folder, version: "1.0.0" }] });
    const first = await recordedManager(desktop, { vorn_get: withOne }, { olvoPluginsOffered: false });
    assert.equal(await first.page.isHidden("#tryBanner"), true);
    await first.recorder.answer({ vorn_get: deviceAnswer() });
    await first.page.clock.runFor(2600);
    await first.page.waitForSelector("#tryBanner:not([hidden]) #tryNotNow");
    await first.page.click("#tryNotNow");
    await first.recorder.waitCall("settings_set");
    assert.equal((await first.recorder.calls("settings_set")).at(-1).args.settings.olvoPluginsOffered, true);
    assert.equal(await first.page.isHidden("#tryBanner"), true);

    const { page, recorder } = await recordedManager(desktop, { vorn_get: deviceAnswer(), vorn_upload_bundled: { deferred: true } }, { olvoPluginsOffered: false });
    await page.click("#tryInstall");
    await recorder.waitCall("vorn_upload_bundled");
    await recorder.deliver("upload-progress", { sent: 512, total: 1024 });
    assert.equal(await page.getAttribute("#tryProgress [role=progressbar]", "aria-valuenow"), "25");
    assert.match(await page.textContent("#tryProgressText"), /^Sending Quellis \(1 of 2\) · 512 B \/ 1 kB$/);
    await recorder.settle("vorn_upload_bundled", { value: { ok: true } });
    await recorder.waitCall("vorn_upload_bundled", 2);
    await recorder.settle("vorn_upload_bundled", { value: { ok: true } });
    assert.deepEqual((await recorder.calls("vorn_upload_bundled")).map((c) => c.args), [{ host: OTHER, id: QUELLIS.id }, { host: OTHER, id: AMBREL.id }]);
    await recorder.answer({ vorn_get: deviceAnswer({ history: [{ time: "t1", ok: true, text: "Installed " + QUELLIS.folder }] }) });
    await page.waitForFunction(() => /Quellis: installed/.test(document.getElementById("tryBanner").textContent));
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(2500);
    await page.waitForFunction(() => /Ambrel: sent, the outcome is unknown/.test(document.getElementById("tryBanner").textContent));
    assert.match(await page.textContent("#tryBanner"), /Restart the MPC software to use the new plugins\./);
  });
});

outside("a plugin added on the device itself reads the catalog again at the first poll 3 s after the last read", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const { page, recorder } = await recordedManager(desktop, { vorn_get: deviceAnswer() });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const reads = async () => (await recorder.calls("vorn_get")).map((c) => [c.args.path, c.at]);
    const [, fetchedAt] = (await reads()).filter(([p]) => p === "/api/catalog").at(-1);
    await recorder.answer({ vorn_get: deviceAnswer({ installed: [{ name: "Zeta", folder: "Z - VST - Zeta", version: "1.0.0" }] }) });
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(2500);
    await settledPolls(page);
    const after = (await reads()).filter(([, at]) => at > fetchedAt);
    const firstCatalog = after.findIndex(([p]) => p === "/api/catalog");
    assert.ok(firstCatalog > 0, JSON.stringify(after));
    // The read right before it is the first poll at least 3000 ms after the last catalog read.
    const polls = after.filter(([p]) => p === "/api/state");
    assert.equal(after[firstCatalog - 1][1], polls.find(([, at]) => at - fetchedAt >= 3000)[1]);
    assert.equal(after.filter(([p]) => p === "/api/catalog").length, 1);
  });
});
