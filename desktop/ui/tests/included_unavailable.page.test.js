// The included plugins when some of their zips are not in the installation
// (a build without the ARM libraries ships none): the real backend lists
// them from the fixture resources folder, the Wi-Fi manager talks to the
// recorder's device. A missing plugin gets no Install button and says why;
// the offer, which installs all of them, shows only when every zip is there.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, waitInPage, withDesktop } from "./harness.js";
import { makeIncluded, SHIPPED_PACKAGES } from "./included.js";

const DEVICE = "192.168.1.20";
const SETTINGS = { lastHost: null, language: "en", olvoPluginsOffered: false };
const REASON = "Unavailable: this installation of the app came without its package.";
const deviceAnswer = {
  value: {
    device: { model: "MPC One", mpcVersion: "3.10.1", vorn: "0.3.7", arch: "arm64" }, job: { busy: false, label: "", percent: -1, queued: 0 },
    installed: [], backups: [], drives: [], history: [], settings: { beta: false, sources: [] }, catalogGen: 1, updates: 0, gen: 1, packages: [],
  },
};

async function manager(desktop) {
  // app_info is the backend's own.
  const { app_info: _, ...start } = startAnswers({ settings: SETTINGS });
  const opened = await openPage(desktop, { answers: { ...start, vorn_get: deviceAnswer } });
  const { page } = opened;
  await waitInPage(page, () => import("/state.js").then((m) => Boolean(m.uiState.info) && m.uiState.info.olvoPlugins.length === 4));
  await page.evaluate(async (host) => (await import("/routing.js")).showScreen("manager", { mode: "wifi", host, view: "catalog" }), DEVICE);
  await page.waitForFunction(() => document.getElementById("connText").textContent === "Connected");
  await page.waitForSelector("#view-catalog:not([hidden]) #catList .cat-item");
  return opened;
}

const CASES = [
  { name: "every zip there", missing: [] },
  { name: "Ambrel's zip missing", missing: ["olvo-ambrel"] },
  { name: "every zip missing", missing: SHIPPED_PACKAGES.map((p) => p.id) },
];

for (const c of CASES) {
  test(`included plugins, ${c.name}: the offer only with all four, no Install button for a missing one`, async () => {
    const included = makeIncluded();
    try {
      for (const p of included.packages) if (c.missing.includes(p.id)) fs.rmSync(path.join(included.folder, "olvo-plugins", p.file));
      await withDesktop({ settings: SETTINGS, env: included.env }, async (desktop) => {
        const { page, seen } = await manager(desktop);
        const info = await page.evaluate(() => import("/state.js").then((m) => m.uiState.info.olvoPlugins.map((p) => [p.id, p.unavailable === true])));
        assert.deepEqual(info, included.packages.map((p) => [p.id, c.missing.includes(p.id)]));

        if (c.missing.length === 0) {
          await page.waitForSelector("#tryBanner:not([hidden]) #tryInstall");
          assert.equal(await page.textContent("#tryInstall"), "Install all four");
        } else {
          assert.equal(await page.isHidden("#tryBanner"), true);
          assert.equal(await page.$("#tryInstall"), null);
        }

        for (const p of included.packages) {
          await page.locator("#catList .cat-item", { hasText: p.name }).click();
          await page.waitForFunction((name) => document.querySelector("#catDetail h3")?.textContent === name, p.name);
          const detail = await page.textContent("#catDetail");
          if (c.missing.includes(p.id)) {
            assert.equal(await page.$("#catInstall"), null, p.name);
            assert.ok(detail.includes(REASON), p.name + ": " + detail);
          } else {
            assert.equal(await page.textContent("#catInstall"), "Install", p.name);
            assert.ok(!detail.includes(REASON), p.name);
          }
        }
        assert.deepEqual(seen.errors, []);
      });
    } finally {
      included.remove();
    }
  });
}
