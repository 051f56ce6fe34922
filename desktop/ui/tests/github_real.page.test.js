// The GitHub screen with the real github_inspect, github_fetch_release,
// github_build and cancel_task against a GitHub of canned answers on
// loopback; the build compiles the fixture project with the stand-in compiler.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { DESKTOP } from "../../shell/tests/browser/harness.mjs";
import { pluginPackage, sha256, sourceTarball, treeOf, withFakeGithub } from "./fake_github.js";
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

// Beside the desktop program in the build: the SDK it carries and the
// stand-in compiler archive of the build tests.
const BUILD = path.resolve(path.dirname(DESKTOP), "../..");
const RESOURCES = path.join(BUILD, "desktop/shell/resources");
const STANDIN = path.join(BUILD, "tests/fixtures/toolchain/zig-x86_64-linux-0.17.1.tar.xz");
const PROJECT = new URL("../../../tests/fixtures/plugin-project", import.meta.url).pathname;

// A repository o/<repo> whose main branch holds the project in `folder`.
function serveSource(fake, repo, folder) {
  const base = "/repos/o/" + repo;
  fake.serve(API, base, { json: { name: repo, owner: { login: "o" }, default_branch: "main", size: 10 } });
  fake.serve(API, base + "/releases?per_page=30", { json: [] });
  fake.serve(API, base + "/git/trees/main?recursive=1", { json: { tree: treeOf(folder), truncated: false } });
  fake.serve(API, base + "/contents/plugin.json?ref=main", {
    json: { encoding: "base64", content: fs.readFileSync(path.join(folder, "plugin.json")).toString("base64") },
  });
  fake.serve(API, base + "/tarball/main", { body: sourceTarball(folder) });
}

test("GitHub, real: a build from source goes through its steps to the package card; a compile error fails it", async (t) => {
  const archive = fs.readFileSync(STANDIN);
  // The fixture project with one line that does not compile.
  const broken = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-broken-"));
  t.after(() => fs.rmSync(broken, { recursive: true, force: true }));
  fs.cpSync(PROJECT, broken, { recursive: true });
  fs.appendFileSync(path.join(broken, "src/test_synth.cpp"), "\nint broken_here = ;\n");
  await withFakeGithub(async (fake) => {
    serveSource(fake, "r", PROJECT);
    serveSource(fake, "bad", broken);
    fake.serve("ziglang.org", "/download/0.17.1/zig-x86_64-linux-0.17.1.tar.xz", { body: archive });
    const env = { ...fake.env, VELMORA_TEST_RESOURCES: RESOURCES, VELMORA_TEST_TOOLCHAIN_ARCHIVE: STANDIN, VELMORA_TEST_TOOLCHAIN_SHA256: sha256(archive) };
    await withDesktop({ env }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
      await recorder.waitCall("update_check");
      await lookUp(page);
      assert.equal(await page.textContent("#ghOptions input:checked ~ .gh-option-body strong"), "Build from main", JSON.stringify(await recorder.calls("github_inspect")));
      await watchProgress(page);
      await page.click("#ghStart");
      await page.waitForFunction(() => document.querySelector("#ghPackage, #ghError"), null, { timeout: 300000 });
      const built = (await recorder.calls("github_build"))[0];
      assert.ok(built.result, JSON.stringify(built.error));
      assert.deepEqual(built.args, { url: "https://github.com/o/r", ref: "main" });
      assert.match(await page.textContent("#ghPackage strong"), /^Test Synth 1\.2\.0$/);
      const texts = await page.evaluate(() => window.progressTexts);
      for (const step of ["Step 1 of 7: Downloading the source", "Step 3 of 7: Preparing the compiler", "Step 4 of 7: Compiling for 32-bit MPCs",
        "Step 5 of 7: Compiling for 64-bit MPCs"]) {
        assert.ok(texts.includes(step), step + " in " + texts.join(" | "));
      }
      assert.match(await page.textContent("#ghLogSummary"), /^Build output \(\d+ lines\)$/);

      // Another repository: the built package is given up first, then its build fails.
      await page.fill("#ghUrl", "github.com/o/bad");
      await page.click("#ghLook");
      await page.waitForSelector("#confirm[open]");
      await page.click("#confirmYes");
      await page.waitForFunction(() => document.querySelector(".gh-repo h3")?.textContent === "o / bad");
      await page.click("#ghStart");
      await page.waitForSelector("#ghError", { timeout: 300000 });
      const failed = (await recorder.calls("github_build"))[1];
      assert.equal(failed.error.code, "build", JSON.stringify(failed.error));
      assert.equal(await page.textContent("#ghError p"), "The build failed. The compiler's first error:");
      assert.equal(await page.textContent("#ghError pre"), failed.error.message);
      assert.match(failed.error.message, /error/);
      assert.equal(await page.getAttribute("#ghLog", "open"), "");
      assert.equal(await page.$$eval("#ghPackage", (e) => e.length), 0);
    });
  });
});
