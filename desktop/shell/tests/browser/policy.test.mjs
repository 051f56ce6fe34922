// The content policy in Chromium: the probe page's inline script, foreign
// script, form submit and foreign fetch are each refused.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startDesktop, withPage } from "./harness.mjs";

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop.stop(); });

test("the probe page's four attempts each raise a policy violation", async () => {
  await withPage(
    desktop,
    async (page) => {
      await page.waitForFunction(() => window.probeRan === true);
      await page.waitForFunction(() => window.__violations.length >= 4, null, { timeout: 10000 });
      const violations = await page.evaluate(() => window.__violations);
      const found = (directive, blocked) => violations.some((v) => v.directive === directive && blocked(v.blocked));
      assert.ok(found("script-src-elem", (b) => b === "inline"), JSON.stringify(violations));
      assert.ok(found("script-src-elem", (b) => b.startsWith("http://127.0.0.1:9/foreign.js")), JSON.stringify(violations));
      assert.ok(found("form-action", () => true), JSON.stringify(violations));
      assert.ok(found("connect-src", (b) => b.startsWith("http://127.0.0.1:9/foreign")), JSON.stringify(violations));
      assert.equal(await page.evaluate(() => window.inlineRan), undefined);
      // The form went nowhere: still the probe page.
      assert.match(page.url(), /\/probe\.html$/);
    },
    // The refused form submit leaves a navigation that never ends.
    { path: "/probe.html", waitUntil: "commit" },
  );
});

test("the bridge and the page's own files run under the policy", async () => {
  await withPage(desktop, async (page) => {
    await page.waitForFunction(() => document.getElementById("status").textContent === "ready");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });
});
