// The manager's frame on the page: views by cable without a drive, the rows
// a running device job locks, Velmora's own row in both modes, and the
// catalog sources editor. Over Wi-Fi the recorder plays a device at a
// private address; by cable the drives are the backend's real drive list
// on a fake system tree.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";
import { CODES, hasTable, loadTable } from "./languages.js";

const HOST = "192.168.1.20";
const VORN_FOLDER = "OLVOMPC - VST - Velmora";
const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const SETTINGS = { lastHost: null, language: "en", olvoPluginsOffered: true };

const row = (name, more = {}) => ({
  name, folder: "Olvo Plugins - VST - " + name, version: "1.0.0", latest: "1.1.0", update: true, manufacturer: "Olvo Plugins",
  packageId: "olvo-" + name.toLowerCase(), packageSource: "main", drive: "/media/internal", driveName: "Internal", ...more,
});

// One answer serves both reads: the state's fields and the catalog's.
const device = (more = {}) => ({
  value: {
    device: { model: "MPC One", mpcVersion: "3.10.1", vorn: "0.3.7", arch: "arm64" },
    job: { busy: false, label: "", percent: -1, queued: 0 },
    installed: [row("Quellis"), row("Ambrel"), { name: "Velmora", folder: VORN_FOLDER, version: "0.3.7", packageId: "olvompc-velmora", drive: "/media/internal" }],
    backups: [], drives: [], history: [], settings: { beta: false, sources: [{ name: "Main", type: "vorn", url: "https://example.org/c.json", enabled: true }] },
    catalogGen: 1, catalogTime: "", catalogErrors: [], updates: 2, needsRestart: false, gen: 1, packages: [],
    ...more,
  },
});

async function openManager(desktop, options, answers = {}) {
  const opened = await openPage(desktop, { answers: { ...startAnswers({ settings: SETTINGS }), ...answers } });
  await opened.recorder.waitCall("update_check");
  await opened.page.evaluate(async (o) => (await import("/routing.js")).showScreen("manager", o), options);
  return opened;
}

const rowButtons = (page, name) => page.$$eval(`#installedList .plugin-row[data-name="${name}"] button`,
  (bs) => bs.map((b) => [b.dataset.act, b.disabled, b.textContent]));

test("Wi-Fi: a device job naming Quellis locks only Quellis; Velmora's own row has no remove button", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const answers = { vorn_get: device({ job: { busy: true, label: "Installing Quellis 1.1.0", percent: 40, queued: 2 } }), vorn_post: { value: { ok: true } } };
    const { page, seen } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" }, answers);
    await page.waitForSelector('#installedList .plugin-row[data-name="Quellis"]');
    assert.deepEqual(await rowButtons(page, "Quellis"), [["update", true, "Update to 1.1.0"], ["remove", true, "Remove"]]);
    assert.deepEqual(await rowButtons(page, "Ambrel"), [["update", false, "Update to 1.1.0"], ["remove", false, "Remove"]]);
    assert.deepEqual(await rowButtons(page, "Velmora"), []);
    assert.match(await page.textContent('#installedList .plugin-row[data-name="Velmora"]'), /This is Velmora itself\./);
    assert.equal(await page.textContent("#jobText"), "Installing Quellis 1.1.0");
    assert.equal(await page.textContent("#jobQueued"), "2 more waiting");
    assert.equal(await page.textContent("#deviceLine"), `MPC One · MPC 3.10.1 · Vorn 0.3.7 · ${HOST}`);
    assert.equal(await page.textContent("#updCount"), "2");
    assert.deepEqual(seen.errors, []);
  });
});

test("Wi-Fi: a state whose lists are not lists shows empty views; device texts stay text", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const broken = device({ installed: "none", backups: { a: 1 }, drives: 7, history: [{ time: "2026-12-27T10:00:00Z", ok: false, text: "<b>bold</b>" }] });
    const { page, seen } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" }, { vorn_get: broken });
    await page.waitForSelector("#installedList .empty");
    assert.equal(await page.textContent("#installedList"), "No plugins are installed yet.");
    await page.click('[data-view="backups"]');
    assert.equal(await page.textContent("#backupsList"), "There are no backups.");
    await page.click('[data-view="log"]');
    await page.waitForSelector("#historyList .history-row");
    assert.equal(await page.$$eval("#historyList b", (b) => b.length), 0);
    assert.match(await page.textContent("#historyList"), /<b>bold<\/b>/);
    assert.deepEqual(seen.errors, []);
  });
});

test("sources: an http address or a missing name is refused with nothing sent; a good list is posted", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const { page, recorder } = await openManager(desktop, { mode: "wifi", host: HOST, view: "settings" },
      { vorn_get: device(), vorn_post: { value: { ok: true } } });
    await page.waitForSelector("#setSources .source-row");
    await page.click("#setAddSource");
    assert.equal(await page.evaluate(() => document.activeElement.className), "src-name");
    const last = "#setSources .source-row:last-child";
    // The fields marked invalid after each refusal: [name, address].
    const cases = [["Mine", "http://example.org/c.json", [null, "true"]], ["  ", "https://example.org/c.json", ["true", null]]];
    const marks = () => page.$$eval(`${last} .src-name, ${last} .src-url`, (fields) => fields.map((f) => f.getAttribute("aria-invalid")));
    for (const [name, url, marked] of cases) {
      await page.fill(`${last} .src-name`, name);
      await page.fill(`${last} .src-url`, url);
      await page.click("#setSaveSources");
      await page.waitForFunction(() => document.getElementById("setSourcesError").textContent !== "");
      assert.equal(await page.textContent("#setSourcesError"), "Every catalog needs a name and an https address.", name + url);
      assert.deepEqual(await marks(), marked, name + url);
      assert.equal((await recorder.calls("vorn_post")).length, 0);
      await page.evaluate(() => { document.getElementById("setSourcesError").textContent = ""; });
    }
    // A field set right loses its mark as it is typed.
    await page.fill(`${last} .src-name`, "Mine");
    assert.deepEqual(await marks(), [null, null]);
    await page.fill(`${last} .src-name`, " Mine ");
    await page.fill(`${last} .src-url`, " https://example.org/mine.json ");
    await page.click("#setSaveSources");
    await recorder.waitCall("vorn_post");
    const [post] = await recorder.calls("vorn_post");
    assert.deepEqual(post.args, { host: HOST, path: "/api/settings", body: { sources: [
      { name: "Main", type: "vorn", url: "https://example.org/c.json", enabled: true },
      { name: "Mine", type: "vorn", url: "https://example.org/mine.json", enabled: true },
    ] } });
    assert.equal(await page.textContent("#setSourcesError"), "");
  });
});

test("cable without a drive: every view but Settings shows the drive view, and Log is hidden", async () => {
  const system = makeFakeSystem();
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
      const { page, recorder } = await openManager(desktop, { mode: "cable", view: "log" });
      await recorder.waitCall("list_drives");
      assert.equal(await page.isHidden('[data-view="log"]'), true);
      for (const view of ["log", "catalog", "installed", "updates", "upload", "backups", "settings"]) {
        if (view !== "log") await page.click(`[data-view="${view}"]`);
        const shown = await page.$$eval("#screen-manager .view", (vs) => vs.filter((v) => !v.hidden).map((v) => v.id));
        assert.deepEqual(shown, [view === "settings" ? "view-settings" : "view-drive"], view);
      }
      assert.equal(await page.textContent("#connText"), "No drive");
      assert.equal(await page.isHidden("#view-settings [data-wifi-only]"), true);
    });
  } finally {
    system.remove();
  }
});

test("cable: Velmora's own row removes only behind the must-tick box", async () => {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC", mpc: true, vorn: "0.3.7", plugins: ["Olvo Plugins - VST - Quellis"], parent: ON_USB });
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
      const { page, recorder } = await openManager(desktop, { mode: "cable", view: "installed" });
      await page.waitForSelector('#installedList .plugin-row[data-name="Velmora"]');
      assert.deepEqual(await rowButtons(page, "Velmora"), [["remove", false, "Remove Velmora"]]);
      assert.doesNotMatch(await page.textContent("#installedList"), /This is Velmora itself/);
      await page.click('#installedList .plugin-row[data-name="Velmora"] [data-act="remove"]');
      await page.waitForSelector("#confirm[open]");
      assert.equal(await page.textContent("#confirmTitle"), "Remove Velmora from the drive?");
      assert.equal(await page.isDisabled("#confirmYes"), true);
      await page.click("#confirmCheck");
      await page.click("#confirmYes");
      await recorder.waitCall("drive_remove");
      const [call] = await recorder.calls("drive_remove");
      assert.deepEqual(call.args, { drive: root, folder: VORN_FOLDER, confirmVorn: true });
      await page.waitForFunction(() => !document.querySelector('#installedList .plugin-row[data-name="Velmora"]'));
      await page.click('[data-view="backups"]');
      await page.waitForSelector("#backupsList .backup-row");
      assert.match(await page.textContent("#backupsList"), new RegExp(VORN_FOLDER));
    });
  } finally {
    system.remove();
  }
});

// A missing key shows as the key itself.
const KEY = /\b(nav|top|device|offline|restart|installed|updates|backups|settings|log|act|catalog|cable|s1|common|source|try|mpcOs|oldVorn|mode|ready|help)\.[A-Za-z0-9]+\b/;

test("the manager's texts in every language, over Wi-Fi and by cable", async () => {
  const system = makeFakeSystem();
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
      const state = device({ job: { busy: true, label: "", percent: -1, queued: 1 }, device: { model: "MPC One", mpcVersion: "3.9.0", vorn: "0.2.9", arch: "arm64" },
        drives: [{ name: "Internal", mount: "/media/internal", internal: true, target: true, total: 10, free: 5 }, { name: "SD", mount: "/media/sd", problemCode: "noexec", total: 10, free: 5 }],
        history: [{ time: "2026-12-27T10:00:00Z", ok: true, text: "done" }], needsRestart: true });
      const { page } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" }, { vorn_get: state });
      await page.waitForSelector('#installedList .plugin-row[data-name="Quellis"]');
      for (const code of CODES.filter(hasTable)) {
        // Each view's text in one mode, after the language changed.
        const texts = [];
        for (const [mode, views] of [["wifi", ["installed", "updates", "backups", "settings", "log"]], ["cable", ["installed", "settings"]]]) {
          texts.push(...await page.evaluate(async ([c, m, vs]) => {
            const { changeLanguage } = await import("/state.js");
            const { showView } = await import("/screens/manager.js");
            await changeLanguage(c);
            (await import("/routing.js")).showScreen("manager", m === "wifi" ? { mode: m, host: "192.168.1.20" } : { mode: m });
            return vs.map((view) => {
              showView(view);
              return document.getElementById("screen-manager").innerText;
            });
          }, [code, mode, views]));
        }
        const table = await loadTable(code);
        assert.ok(texts[0].includes(table["nav.installed"]), code);
        for (const [i, text] of texts.entries()) assert.doesNotMatch(text, KEY, `${code} #${i}`);
      }
    });
  } finally {
    system.remove();
  }
});

test("Wi-Fi actions: an update posts /api/install and says it is queued; a catalog version goes with its number", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const { page, recorder } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" }, { vorn_get: device(), vorn_post: { value: { ok: true } } });
    await page.waitForSelector('#installedList .plugin-row[data-name="Ambrel"]');
    await page.click('#installedList .plugin-row[data-name="Ambrel"] [data-act="update"]');
    await recorder.waitCall("vorn_post");
    await page.waitForFunction(() => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === "Ambrel is queued on the MPC."));
    await page.evaluate(async () => {
      const { installVersion } = await import("/screens/manager.js");
      const pkg = { source: "main", id: "zeta", name: "Zeta", latest: "2.0.0" };
      await installVersion(pkg, "2.0.0");
      await installVersion(pkg, "1.5.0");
    });
    assert.deepEqual((await recorder.calls("vorn_post")).map((c) => [c.args.path, c.args.body]), [
      ["/api/install", { source: "main", id: "olvo-ambrel" }],
      ["/api/install", { source: "main", id: "zeta", version: "" }],
      ["/api/install", { source: "main", id: "zeta", version: "1.5.0" }],
    ]);
  });
});

test("Wi-Fi banners: old MPC software and Velmora, and a restart left by a cable install", async () => {
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    const old = device({ device: { model: "MPC One", mpcVersion: "3.9.4.1", vorn: "0.2.9", arch: "arm64" } });
    const { page, recorder } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" },
      { vorn_get: old, vorn_post: { value: { ok: true } }, settings_get: { value: { ...SETTINGS, restartPending: true } } });
    await page.waitForSelector("#mpcOsBanner:not([hidden])");
    assert.equal(await page.textContent("#mpcOsText"), "This MPC runs MPC software 3.9.4.1; plugins need 3.10.1 or newer. Update it from akaipro.com.");
    assert.equal(await page.textContent("#oldVornText"), "This MPC has Velmora 0.2.9; this app needs 0.3.0 or newer. Update Velmora by cable.");
    assert.deepEqual([await page.isVisible("#restartBanner"), await page.isVisible("#restartDone")], [true, true]);
    await page.click("#restartBtn");
    await page.click("#confirmYes");
    await recorder.waitCall("vorn_post");
    assert.deepEqual((await recorder.calls("vorn_post"))[0].args, { host: HOST, path: "/api/restart", body: {} });
    await page.waitForSelector("#restartBanner", { state: "hidden" });
    assert.equal((await recorder.calls("settings_set")).at(-1).args.settings.restartPending, false);
    // The device's own word keeps the banner, without "I restarted it".
    await recorder.answer({ vorn_get: device({ needsRestart: true }) });
    await page.evaluate(async () => (await import("/screens/manager_wifi.js")).pollNow());
    await page.waitForSelector("#restartBanner:not([hidden])");
    assert.equal(await page.isHidden("#restartDone"), true);
    assert.equal(await page.isHidden("#mpcOsBanner"), true);
  });
});

test("Wi-Fi action refusals: offline goes offline at once and says so; not_paired asks for the PIN", async () => {
  const cases = [
    { error: { code: "offline", message: "no answer", params: {} }, lost: false },
    { error: { code: "not_paired", message: "forgotten", params: {} }, lost: true },
  ];
  await withDesktop({ settings: SETTINGS }, async (desktop) => {
    for (const c of cases) {
      const { page, recorder, browser } = await openManager(desktop, { mode: "wifi", host: HOST, view: "installed" }, { vorn_get: device(), vorn_post: { error: c.error } });
      await page.evaluate(async () => {
        window.entered = [];
        (await import("/routing.js")).registerScreen("connect", { enter: (o) => window.entered.push(o) });
      });
      await page.waitForSelector('#installedList .plugin-row[data-name="Ambrel"] [data-act="update"]:not([disabled])');
      await page.click('#installedList .plugin-row[data-name="Ambrel"] [data-act="update"]');
      await recorder.waitCall("vorn_post");
      if (c.lost) {
        await page.waitForFunction(() => window.entered.length === 1);
        assert.deepEqual(await page.evaluate(() => window.entered), [{ pinHost: HOST, message: "pin.expired" }]);
        assert.equal(await page.$$eval("#toasts .toast", (t) => t.length), 0);
      } else {
        await page.waitForSelector("#offlineBanner:not([hidden])");
        assert.equal(await page.textContent("#connText"), "Not connected");
        assert.equal(await page.$$eval("#toasts .toast.err", (t) => t.length), 1);
      }
      await browser.close();
    }
  });
});
