// The GitHub screen with the real github_inspect, github_fetch_release and
// cancel_task against a GitHub of canned answers on loopback.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { pluginPackage, sha256, withFakeGithub } from "./fake_github.js";
import { openPage, withDesktop } from "./harness.js";
import { enterScreen } from "./screens.js";

const API = "api.github.com";

function publish(fake, files) {
  const release = {
    tag_name: "v1.2", name: "Synth 1.2", draft: false, prerelease: false, published_at: "2024-03-01T10:00:00Z",
    assets: files.map(({ name, bytes }) => ({
      name, size: bytes.length, digest: "sha256:" + sha256(bytes),
      browser_download_url: "https://github.com/o/r/releases/download/v1.2/" + name,
    })),
  };
  fake.serve(API, "/repos/o/r", { json: { name: "r", owner: { login: "o" }, description: "A synth", default_branch: "main", size: 10, license: { spdx_id: "MIT" } } });
  fake.serve(API, "/repos/o/r/releases?per_page=30", { json: [release] });
  fake.serve(API, "/repos/o/r/releases/tags/v1.2", { json: release });
  for (const { name, bytes, pace } of files) fake.serve("github.com", "/o/r/releases/download/v1.2/" + name, { body: bytes, pace });
}

async function lookUp(page) {
  await enterScreen(page, "github", { returnTo: "start" });
  await page.fill("#ghUrl", "https://github.com/o/r");
  await page.click("#ghLook");
  await page.waitForSelector("#ghOptions");
}

// Every text the progress line showed, as it changed.
const watchProgress = (page) => page.evaluate(() => {
  window.progressTexts = [];
  new MutationObserver(() => {
    const line = document.getElementById("ghProgressText");
    if (line && line.textContent !== window.progressTexts.at(-1)) window.progressTexts.push(line.textContent);
  }).observe(document.getElementById("ghBody"), { subtree: true, childList: true, characterData: true });
});

test("GitHub, real: a release file downloads with its bytes shown and ends in the package card; a cancel stops it", async () => {
  const bytes = pluginPackage({ padding: 3 * 1024 * 1024 });
  const slow = pluginPackage({ name: "Slow", padding: 2 * 1024 * 1024 });
  await withFakeGithub(async (fake) => {
    publish(fake, [{ name: "Synth-1.2.zip", bytes, pace: { chunk: 256 * 1024, ms: 40 } }, { name: "Slow-1.2.zip", bytes: slow, pace: { chunk: 16 * 1024, ms: 200 } }]);
    await withDesktop({ env: fake.env }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
      await recorder.waitCall("update_check");
      await lookUp(page);
      assert.equal(await page.textContent(".gh-repo h3"), "o / r");
      const [inspected] = await recorder.calls("github_inspect");
      assert.deepEqual(inspected.result.source.reason, "ref_not_found", JSON.stringify(inspected));
      assert.equal(await page.textContent("#ghOptions input:checked ~ .gh-option-body strong"), "v1.2 · Synth 1.2");

      await watchProgress(page);
      await page.click("#ghStart");
      await page.waitForSelector("#ghPackage", { timeout: 30000 });
      const fetched = (await recorder.calls("github_fetch_release"))[0];
      assert.deepEqual(fetched.args, { url: "https://github.com/o/r", tag: "v1.2", asset: "Synth-1.2.zip" });
      assert.match(fetched.result.path, /Synth-1\.2\.zip$/);
      const texts = await page.evaluate(() => window.progressTexts);
      assert.ok(texts.some((s) => /^Downloading… .+ of 3 MB$/.test(s)), texts.join(" | "));
      assert.match(await page.textContent("#ghPackage strong"), /^Synth 1\.2$/);
      assert.ok(fake.seen.some((r) => r.host === "github.com" && r.target === "/o/r/releases/download/v1.2/Synth-1.2.zip"));

      // The slow file, cancelled while it comes.
      await page.click('#ghOptions label:has-text("Slow-1.2.zip") input');
      await page.click("#ghStart");
      await page.waitForFunction(() => /^Downloading… .+ of /.test(document.getElementById("ghProgressText").textContent));
      await page.click("#ghCancel");
      await page.waitForSelector("#ghNotice", { timeout: 30000 });
      assert.match(await page.textContent("#ghNotice"), /Cancelled\. Nothing was changed\./);
      assert.equal(await page.$$eval("#ghError, #ghPackage", (e) => e.length), 0);
      const cancelled = (await recorder.calls("github_fetch_release"))[1];
      assert.deepEqual(cancelled.error.params, { cancelled: true });
    });
  });
});
