// The catalog view on the page: by cable on a drive of a fake system tree
// (the real drive list and drive state), with the catalog answered by the
// recorder; over Wi-Fi on the device plugin in mpchost.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { withCatalogHost } from "./catalog_host.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";
import { CODES, hasTable, loadTable } from "./languages.js";

const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const SETTINGS = { lastHost: null, language: "en", olvoPluginsOffered: true };

const version = (v, more = {}) => ({ version: v, beta: false, size: 1000, date: "2026-03-01", notes: "", arch: { arm32: true, arm64: true }, ...more });
const pkg = (n, more = {}) => ({
  source: "main", id: "p" + n, name: "Plugin " + String(n).padStart(3, "0"), author: "Maker", kind: n % 2 ? "effect" : "instrument",
  summary: "", tags: [], screenshot: "", homepage: "", latest: "1.0.0", versions: [version("1.0.0")], ...more,
});
const catalog = (packages, errors = []) => ({ value: { gen: 1, time: "2026-03-02T10:00:00Z", errors, packages } });

async function withCable(answers, fn) {
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
      const opened = await openPage(desktop, { answers: { ...startAnswers({ settings: SETTINGS }), ...answers } });
      await opened.recorder.waitCall("update_check");
      await opened.page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: "catalog" }));
      await opened.page.waitForSelector("#view-catalog:not([hidden]) #catList .cat-item, #view-catalog:not([hidden]) #catList .empty");
      await fn(opened, root);
    });
  } finally {
    system.remove();
  }
}

const listed = (page) => page.$$eval("#catList .cat-item strong", (xs) => xs.map((x) => x.textContent));
const selected = (page) => page.$eval("#catList .cat-item.selected strong", (x) => x.textContent).catch(() => null);
const search = (page, s) => page.fill("#catSearch", s);
const button = (page) => page.$eval("#catInstall", (b) => ({ text: b.textContent, disabled: b.disabled, title: b.title }));

test("a long catalog: 500 listed with the limit line, search covers tags, the selection follows the filter, keys move it", async () => {
  const many = Array.from({ length: 750 }, (_, i) => pkg(i));
  many[700] = pkg(700, { name: "Warm Strings", tags: ["Pad", "Lush"] });
  await withCable({ catalog_get: catalog(many) }, async ({ page }) => {
    assert.equal((await listed(page)).length, 500);
    const limit = "The first 500 of 750 plugins are shown. Search to narrow the list.";
    assert.equal(await page.textContent("#catList .cat-limited"), limit);
    assert.match(await page.textContent("#catInfo"), new RegExp("^" + limit.replace(/\./g, "\\.") + " · checked "));
    assert.equal(await page.isHidden("#catSource"), true);

    await search(page, "pad");
    assert.deepEqual(await listed(page), ["Warm Strings"]);
    assert.equal(await page.textContent("#catInfo").then((s) => s.split(" · ")[0]), "1 of 750 plugins");
    assert.equal(await page.textContent("#catDetail h3"), "Warm Strings");

    await search(page, "plugin 01");
    assert.equal(await selected(page), "Plugin 010");
    await search(page, "nothing like it");
    assert.equal(await page.textContent("#catList"), "No plugin matches the search.");
    assert.equal(await page.textContent("#catDetail"), "Choose a plugin to see its details.");

    await search(page, "plugin 00");
    await page.click("#catList .cat-item >> nth=2");
    const keys = [["ArrowDown", "Plugin 003"], ["ArrowUp", "Plugin 002"], ["End", "Plugin 009"], ["ArrowDown", "Plugin 009"], ["Home", "Plugin 000"], ["ArrowUp", "Plugin 000"]];
    for (const [key, name] of keys) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.querySelector("strong")?.textContent), name, key);
      assert.equal(await selected(page), name, key);
      assert.equal(await page.textContent("#catDetail h3"), name, key);
    }
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "catInstall");
  });
});

test("two sources show the source select, which filters; a source's HTTP failure is worded with its host, its English message the detail", async () => {
  const errors = [{ source: "main", code: "download", message: "cat.example answered HTTP 503", params: { host: "cat.example", status: 503 } }];
  await withCable({ catalog_get: catalog([pkg(1), pkg(2, { source: "extra" })], errors) }, async ({ page }) => {
    assert.equal(await page.isVisible("#catSource"), true);
    assert.deepEqual(await page.$$eval("#catSource option", (os) => os.map((o) => o.textContent)), ["All catalogs", "extra", "main"]);
    await page.selectOption("#catSource", "extra");
    await page.dispatchEvent("#catSource", "input");
    assert.deepEqual(await listed(page), ["Plugin 002"]);
    assert.equal(await page.isVisible("#catErrors"), true);
    assert.equal(await page.textContent("#catErrors strong"), "Some catalogs could not be loaded:");
    assert.equal(await page.textContent("#catErrors li > span"), "main: cat.example answered with an error (HTTP 503).");
    assert.equal(await page.textContent("#catErrors li pre"), "cat.example answered HTTP 503");
  });
});

test("install button: install, update to the latest, reinstall for an older pick; a Wi-Fi-only version by cable", async () => {
  const versions = [version("2.0.0"), version("1.5.0", { beta: true }), version("1.0.0", { vornOnly: true })];
  const packages = [
    pkg(1, { name: "Fresh", latest: "2.0.0", versions }),
    pkg(2, { name: "Older", latest: "2.0.0", installed: "1.0.0", versions }),
    pkg(3, { name: "Current", latest: "2.0.0", installed: "2.0.0", versions }),
  ];
  await withCable({ catalog_get: catalog(packages) }, async ({ page, recorder }) => {
    const cases = [
      ["Fresh", "2.0.0", "Install", false],
      ["Older", "2.0.0", "Update to 2.0.0", false],
      ["Older", "1.5.0", "Install again", false],
      ["Older", "2.0.0", "Update to 2.0.0", false],
      ["Current", "2.0.0", "Install again", false],
      ["Fresh", "1.0.0", "Install", true],
    ];
    for (const [name, pick, words, disabled] of cases) {
      await page.click(`#catList .cat-item:has-text("${name}")`);
      await page.selectOption("#catVersion", pick);
      assert.equal(await page.evaluate(() => document.activeElement.id), "catVersion");
      const b = await button(page);
      assert.deepEqual([b.text, b.disabled], [words, disabled], name + " " + pick);
    }
    assert.equal((await button(page)).title, "This package can only be installed by Velmora on the MPC, over Wi-Fi.");
    assert.equal(await page.textContent("#catDetail .note.info button"), "Use Wi-Fi");
    assert.deepEqual(await page.$$eval("#catVersion option", (os) => os.map((o) => o.textContent)),
      ["2.0.0 · 1000 B", "1.5.0 (beta) · 1000 B", "1.0.0 · 1000 B"]);
    assert.equal((await recorder.calls("catalog_install_to_drive")).length, 0);
  });
});

test("tiles: non-public screenshots are never asked for, a public one goes without a Referer, a failed one leaves the initials", async () => {
  const shots = ["https://192.168.1.5/x.png", "https://[::ffff:192.168.1.5]/x.png", "https://localhost/x.png", "https://pics.example/ok.png", "https://pics.example/gone.png"];
  const packages = shots.map((s, i) => pkg(i, { name: "Tile " + i, screenshot: s, homepage: i === 0 ? "https://maker.example/synth/" : "" }));
  packages.push(pkg(9, { name: "Odd <img src=x onerror=alert(1)>", summary: "<img src=x onerror=alert(1)>" }));
  const system = makeFakeSystem();
  system.usb({ model: "MPC One" });
  system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
  try {
    await withDesktop({ settings: SETTINGS, env: system.env }, async (desktop) => {
      const asked = [];
      const route = async (page) => {
        await page.route("https://pics.example/**", (r) => {
          asked.push({ url: r.request().url(), referer: r.request().headers().referer ?? null });
          if (r.request().url().endsWith("ok.png")) {
            r.fulfill({ contentType: "image/png", body: Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC", "base64") });
          } else r.fulfill({ status: 404, body: "" });
        });
      };
      const { page, recorder, seen } = await openPage(desktop, { route, answers: { ...startAnswers({ settings: SETTINGS }), catalog_get: catalog(packages) } });
      await recorder.waitCall("update_check");
      await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: "catalog" }));
      await page.waitForSelector("#catList .cat-item");
      await page.waitForFunction(() => document.querySelectorAll("#catList img").length === 1);
      const tiles = await page.$$eval("#catList .cat-item .tile", (ts) => ts.map((t) => [t.querySelector(".initials").textContent, t.querySelector("img")?.src ?? ""]));
      assert.deepEqual(tiles.slice(0, 5), [["T0", ""], ["T1", ""], ["T2", ""], ["T3", "https://pics.example/ok.png"], ["T4", ""]]);
      assert.deepEqual(asked.map((a) => a.referer), [null, null]);
      assert.deepEqual(asked.map((a) => a.url).sort(), ["https://pics.example/gone.png", "https://pics.example/ok.png"]);
      assert.deepEqual(seen.foreign.filter((u) => !u.startsWith("https://pics.example/")), []);

      const link = await page.$eval("#catDetail a.ext", (a) => a.textContent);
      assert.equal(link, "maker.example/synth");
      const at = page.url();
      await page.click("#catDetail a.ext");
      await recorder.waitCall("shell|open_url");
      assert.deepEqual((await recorder.calls("shell|open_url")).map((c) => c.args.url), ["https://maker.example/synth/"]);
      assert.equal(page.url(), at);

      await page.click("#catList .cat-item:has-text(\"Odd\")");
      assert.equal(await page.textContent("#catDetail .pre-line"), "<img src=x onerror=alert(1)>");
      assert.equal(await page.$$eval("#screen-manager img", (is) => is.length), 1);
      // The 404 of the failed picture is the browser's own line.
      assert.deepEqual(seen.errors.filter((e) => !e.includes("404")), []);
    });
  } finally {
    system.remove();
  }
});

const KEY = /\b(catalog|upload|act|kind|cable|common)\.[A-Za-z0-9]+\b/;

test("the catalog and upload views' texts in every language", async () => {
  const versions = [version("2.0.0"), version("1.0.0", { vornOnly: true, beta: true, arch: { arm32: true, arm64: false } })];
  const packages = [pkg(1, { name: "Older", installed: "1.0.0", latest: "2.0.0", versions, presets: ["Init"], license: "MIT", tags: ["Pad"] }), pkg(2, { source: "extra" })];
  await withCable({ catalog_get: catalog(packages, [{ source: "main", code: "download", message: "x", params: { host: "cat.example", status: 503 } }]) }, async ({ page }) => {
    for (const code of CODES.filter(hasTable)) {
      const texts = await page.evaluate(async (c) => {
        const { changeLanguage } = await import("/state.js");
        const { showView } = await import("/screens/manager.js");
        await changeLanguage(c);
        const out = [];
        showView("catalog");
        document.querySelector("#catList .cat-item").click();
        document.getElementById("catVersion").value = "1.0.0";
        document.getElementById("catVersion").dispatchEvent(new Event("change"));
        out.push(document.getElementById("view-catalog").innerText);
        showView("upload");
        out.push(document.getElementById("view-upload").innerText);
        return out;
      }, code);
      const table = await loadTable(code);
      assert.ok(texts[0].includes(table["catalog.vornOnly"]), code);
      assert.ok(texts[1].includes(table["upload.warn"]), code);
      for (const [i, text] of texts.entries()) assert.doesNotMatch(text, KEY, `${code} #${i}`);
    }
  });
});

test("over Wi-Fi a Wi-Fi-only version installs: it posts /api/install with that version", async () => {
  const versions = [version("2.0.0"), version("1.0.0", { vornOnly: true })];
  const state = { device: { model: "MPC Live II", arch: "arm64" }, drives: [], history: [], job: {}, installed: [], backups: [], catalogGen: 1,
    settings: { sources: [] }, packages: [pkg(1, { name: "Fresh", latest: "2.0.0", versions })] };
  const settings = { ...SETTINGS, lastHost: "127.0.0.1" };
  await withDesktop({ settings }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: { ...startAnswers({ settings }), vorn_get: { value: state }, vorn_post: { value: { ok: true } } } });
    await recorder.waitCall("update_check");
    await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "wifi", host: "127.0.0.1", view: "catalog" }));
    await page.waitForSelector("#catList .cat-item:has-text(\"Fresh\")");
    await page.click("#catList .cat-item:has-text(\"Fresh\")");
    await page.selectOption("#catVersion", "1.0.0");
    assert.deepEqual(await button(page), { text: "Install", disabled: false, title: "" });
    assert.equal(await page.$("#catDetail [data-act=use-wifi]"), null);
    await page.click("#catInstall");
    await recorder.waitCall("vorn_post");
    assert.deepEqual((await recorder.calls("vorn_post")).map((c) => [c.args.path, c.args.body]), [["/api/install", { source: "main", id: "p1", version: "1.0.0" }]]);
  });
});

// The maker's catalog format as a catalog host serves it.
const servedPackage = (n, more = {}) => ({
  id: "s" + n, name: "Served " + String(n).padStart(3, "0"), manufacturer: "Maker", kind: "effect", tags: [], ...more,
  versions: [{ version: "1.0.0", channel: "stable", date: "2026-03-01", assets: {
    arm32: { url: "https://down.example/s" + n + "-32.zip", sha256: "a".repeat(64), size: 1000 },
    arm64: { url: "https://down.example/s" + n + "-64.zip", sha256: "b".repeat(64), size: 1000 } } }],
});

test("by cable from a catalog host: 750 served packages list 500, a tag finds its package, a 503 source is worded with its host", async () => {
  const packages = Array.from({ length: 750 }, (_, i) => servedPackage(i));
  packages[321] = servedPackage(321, { name: "Soft Strings", tags: ["Pad"] });
  const routes = { "/main.json": { body: { schema: 1, packages } }, "/broken.json": { status: 503, body: "busy" } };
  await withCatalogHost(["cat.example"], routes, async (host) => {
    const config = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-sources-"));
    const folder = path.join(config, "com.olvoplugins.velmora");
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, "settings.json"), JSON.stringify(SETTINGS));
    fs.writeFileSync(path.join(folder, "catalog-sources.json"), JSON.stringify([
      { name: "Main", type: "vorn", url: "https://cat.example/main.json", enabled: true },
      { name: "Broken", type: "vorn", url: "https://cat.example/broken.json", enabled: true },
    ], null, 2));
    const system = makeFakeSystem();
    system.usb({ model: "MPC One" });
    system.drive({ name: "sdb", label: "MPC", mpc: true, parent: ON_USB });
    try {
      await withDesktop({ settings: SETTINGS, env: { ...system.env, ...host.env, XDG_CONFIG_HOME: config } }, async (desktop) => {
        const { page, recorder } = await openPage(desktop, { answers: startAnswers({ settings: SETTINGS }) });
        await recorder.waitCall("update_check");
        await page.evaluate(async () => (await import("/routing.js")).showScreen("manager", { mode: "cable", view: "catalog" }));
        await page.waitForFunction(() => document.querySelectorAll("#catList .cat-item").length === 500, null, { timeout: 60000 });
        const [call] = (await recorder.calls("catalog_get")).filter((c) => c.result);
        assert.equal(call.answered, undefined);
        const count = call.result.packages.length;
        assert.ok(count >= 750, String(count));
        assert.equal(await page.textContent("#catList .cat-limited"), `The first 500 of ${count} plugins are shown. Search to narrow the list.`);
        assert.equal(await page.isVisible("#catSource"), new Set(call.result.packages.map((p) => p.source)).size >= 2);
        await search(page, "pad");
        assert.deepEqual(await listed(page), ["Soft Strings"]);
        const broken = call.result.errors.find((e) => e.source === "Broken");
        assert.equal(await page.textContent("#catErrors li > span"), "Broken: cat.example answered with an error (HTTP 503).");
        assert.equal(await page.textContent("#catErrors li pre"), broken.message);
        assert.ok(host.asked.some((a) => a.path === "/main.json" && a.host === "cat.example"));
      });
    } finally {
      system.remove();
      fs.rmSync(config, { recursive: true, force: true });
    }
  });
});
