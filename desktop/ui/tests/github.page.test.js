// The GitHub screen on the real backend. github_inspect, github_fetch_release
// and github_build are answered by the recorder in the shapes the commands
// answer with: the repository inspection {owner, repo, description,
// defaultBranch, license, releases [{tag, name, prerelease, publishedAt,
// assets [{name, size}], mpcAssets}], source {buildable, reason, ref, path,
// projects}, linkTag}, the fetch {path, package} and the build {path,
// package, log}; build and download progress are synthetic events.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, withDesktop } from "./harness.js";
import { recordRoutes } from "./screens.js";
import { CODES, hasTable, loadTable } from "./languages.js";

const release = (tag, publishedAt, { prerelease = false, name = tag, files = [tag + ".zip"] } = {}) => ({
  tag, name, prerelease, publishedAt, assets: files.map((f) => ({ name: f, size: 2048 })), mpcAssets: files,
});
const repo = (more = {}) => ({
  owner: "o", repo: "r", description: "A test synth", defaultBranch: "main", license: "MIT",
  releases: [], source: { buildable: false, reason: "no_project", ref: "main", path: "" }, ...more,
});
const BUILDABLE = { buildable: true, ref: "main", path: "" };
const PACKAGE = { name: "Quellis", version: "1.2.0", manufacturer: "Olvo Plugins", warnings: [], warningCodes: [] };

async function openGithub(desktop, answers = {}) {
  const opened = await openPage(desktop, { answers: { ...startAnswers(), ...answers } });
  await opened.recorder.waitCall("update_check");
  await recordRoutes(opened.page, ["manager", "start"]);
  await opened.page.evaluate(async () => (await import("/routing.js")).showScreen("github", { returnTo: "start" }));
  return opened;
}

async function lookUp(page, recorder, link, answer) {
  if (answer) await recorder.answer({ github_inspect: { value: answer } });
  const before = (await recorder.calls("github_inspect")).length;
  await page.fill("#ghUrl", link);
  await page.click("#ghLook");
  if (answer) {
    await recorder.waitCall("github_inspect", before + 1);
    await page.waitForFunction(() => !document.querySelector("#ghBody .checking") && document.querySelector(".gh-repo"));
  }
}

const chosen = (page) => page.evaluate(() => {
  const input = document.querySelector("#ghOptions input:checked");
  if (!input) return null;
  const label = input.closest("label");
  return [label.querySelector("strong").textContent, [...label.querySelectorAll(".badge")].map((b) => b.textContent)];
});
const progressText = (page) => page.textContent("#ghProgressText");

test("GitHub: typed links are normalised, written back and looked up; other hosts are refused", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop);
    const LINKS = [
      ["www.github.com/o/r/releases/latest?x#y", "https://github.com/o/r"],
      ["http://GitHub.com/o/r.git/", "https://github.com/o/r"],
      ["  /github.com/o/r/releases/  ", "https://github.com/o/r"],
      ["https://github.com/o/r/releases/tag/v1.0", "https://github.com/o/r/releases/tag/v1.0"],
    ];
    for (const [typed, url] of LINKS) {
      await lookUp(page, recorder, typed, repo());
      assert.equal(await page.inputValue("#ghUrl"), url, typed);
      assert.deepEqual((await recorder.calls("github_inspect")).at(-1).args, { url }, typed);
    }
    const sent = (await recorder.calls("github_inspect")).length;
    for (const typed of ["gitlab.com/o/r", "https://github.com.example.net/o/r", "https://github.com/", "https://github.com/o r"]) {
      await lookUp(page, recorder, typed);
      assert.equal(await page.isVisible("#ghUrlError"), true, typed);
      assert.equal(await page.textContent("#ghUrlError"), "This is not a link to a GitHub repository.");
      assert.equal(await page.evaluate(() => document.activeElement.id), "ghUrl");
      assert.equal(await page.getAttribute("#ghUrl", "aria-invalid"), "true", typed);
      await page.type("#ghUrl", "x");
      assert.equal(await page.isVisible("#ghUrlError"), false, "typing clears the error");
      assert.equal(await page.getAttribute("#ghUrl", "aria-invalid"), null, typed);
    }
    assert.equal((await recorder.calls("github_inspect")).length, sent, "nothing sent for a bad link");

    // The backend's own refusal of a link reads the same; other failures are a note.
    await recorder.answer({ github_inspect: { error: { code: "invalid_input", message: "invalid owner name", params: {} } } });
    await lookUp(page, recorder, "github.com/-/r");
    await recorder.waitCall("github_inspect", sent + 1);
    await page.waitForSelector("#ghUrlError:not([hidden])");
    await recorder.answer({ github_inspect: { error: { code: "github", message: "not found", params: { status: 404 } } } });
    await lookUp(page, recorder, "github.com/o/gone");
    await page.waitForSelector("#ghError");
    assert.match(await page.textContent("#ghError"), /not found/);
  });
});

const RULES = [
  {
    name: "a link naming a pre-release tag picks that release",
    repo: repo({ linkTag: "v2.0-beta", releases: [release("v1.0", "2024-01-10T10:00:00Z"), release("v2.0-beta", "2024-05-01T10:00:00Z", { prerelease: true })] }),
    expected: ["v2.0-beta", ["Recommended", "Pre-release"]],
  },
  {
    name: "otherwise the newest full release",
    repo: repo({
      releases: [release("v1.0", "2024-01-10T10:00:00Z"), release("v2.0-beta", "2024-05-01T10:00:00Z", { prerelease: true }),
        release("v1.1", "2024-03-01T10:00:00Z", { name: "Spring" }), release("v3-empty", "2024-06-01T10:00:00Z", { files: [] })],
      source: BUILDABLE,
    }),
    expected: ["v1.1 · Spring", ["Recommended"]],
    order: ["v2.0-beta", "v1.1 · Spring", "v1.0", "Build from main"],
  },
  {
    name: "only pre-releases with buildable sources pick the build",
    repo: repo({ releases: [release("v0.9-rc", "2024-05-01T10:00:00Z", { prerelease: true })], source: BUILDABLE }),
    expected: ["Build from main", ["Recommended"]],
  },
  {
    name: "only pre-releases without buildable sources pick the newest pre-release",
    repo: repo({ releases: [release("v0.8-rc", "2024-04-01T10:00:00Z", { prerelease: true }), release("v0.9-rc", "2024-05-01T10:00:00Z", { prerelease: true })] }),
    expected: ["v0.9-rc", ["Recommended", "Pre-release"]],
    notBuildable: "It cannot be built: no plugin project was found",
  },
  { name: "nothing at all", repo: repo({ source: { buildable: false, ref: "main", path: "" } }), expected: null, nothing: true },
];

test("GitHub: the recommended option follows the five rules", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop);
    for (const rule of RULES) {
      await lookUp(page, recorder, "github.com/o/r", rule.repo);
      assert.deepEqual(await chosen(page), rule.expected, rule.name);
      if (rule.order) assert.deepEqual(await page.$$eval("#ghOptions strong", (s) => s.map((x) => x.textContent)), rule.order);
      if (rule.notBuildable) assert.equal(await page.textContent("#ghNotBuildable"), rule.notBuildable);
      if (rule.nothing) {
        assert.match(await page.textContent("#ghBody"), /This repository offers nothing to install\./);
        assert.equal(await page.isDisabled("#ghStart"), true);
        assert.equal(await page.textContent("#ghNotBuildable"), "It cannot be built.");
      }
    }
    assert.equal(await page.textContent(".gh-repo h3"), "o / r");
    assert.equal(await page.textContent("#ghRepoLink"), "github.com/o/r");
    await page.click("#ghRepoLink");
    assert.deepEqual((await recorder.calls("shell|open_url")).at(-1).args, { url: "https://github.com/o/r" });
  });
});

test("GitHub: a download shows its bytes and ends in the package card; a cancel shows the notice", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { github_fetch_release: { deferred: true } });
    await lookUp(page, recorder, "github.com/o/r", repo({ releases: [release("v1.0", "2024-01-10T10:00:00Z", { files: ["Quellis-1.2.0.zip"] })] }));
    await page.click("#ghStart");
    await recorder.waitCall("github_fetch_release");
    assert.deepEqual((await recorder.calls("github_fetch_release"))[0].args, { url: "https://github.com/o/r", tag: "v1.0", asset: "Quellis-1.2.0.zip" });
    assert.equal(await progressText(page), "Downloading…");
    assert.equal(await page.isDisabled("#ghBack"), true);
    await recorder.deliver("download-progress", { done: 0, total: null });
    await recorder.deliver("download-progress", { done: 1536, total: 2048 });
    assert.equal(await progressText(page), "Downloading… 1.5 kB of 2 kB");
    assert.equal(await page.getAttribute("#ghProgress [role=progressbar]", "aria-valuenow"), "75");
    await recorder.settle("github_fetch_release", { value: { path: "/tmp/gh/Quellis-1.2.0.zip", package: PACKAGE } });
    await page.waitForSelector("#ghPackage");
    assert.match(await page.textContent("#ghPackage"), /Quellis 1\.2\.0/);
    assert.match(await page.textContent("#ghPackage"), /Quellis-1\.2\.0\.zip/);
    assert.equal(await page.isVisible("#ghProgress"), false);

    // Once more, cancelled through the real cancel_task.
    await recorder.answer({ github_fetch_release: { deferred: true } });
    await page.click("#ghStart");
    await recorder.waitCall("github_fetch_release", 2);
    await page.click("#ghCancel");
    await recorder.waitCall("cancel_task");
    const [cancel] = await recorder.calls("cancel_task");
    assert.deepEqual(cancel.args, { kind: "github_fetch" });
    await page.waitForFunction(() => document.querySelector("#ghCancel").textContent === "Cancelling…");
    await recorder.settle("github_fetch_release", { error: { code: "io", message: "cancelled", params: { cancelled: true } } });
    await page.waitForSelector("#ghNotice");
    assert.match(await page.textContent("#ghNotice"), /Cancelled\. Nothing was changed\./);
    assert.equal(await page.$$eval("#ghError, #ghPackage", (e) => e.length), 0);
    assert.ok((await recorder.calls("log_ui")).some((c) => c.args.message === "github download cancelled" && c.args.level === "info"));
  });
});

test("GitHub: a build reports its phases, keeps the newest 2000 lines, and asks before its package is dropped", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { github_build: { deferred: true } });
    await lookUp(page, recorder, "github.com/o/r", repo({
      releases: [release("v0.9-rc", "2024-05-01T10:00:00Z", { prerelease: true })],
      source: { buildable: false, reason: "several_projects", ref: "feature/x", path: "", projects: ["plugins/synth", ""] },
    }));
    assert.equal(await page.textContent("#ghBody .gh-options + p"), "The repository holds 2 projects.");
    await page.click('#ghOptions label:has-text("Build plugins/synth from feature/x") input');
    await page.click("#ghStart");
    await recorder.waitCall("github_build");
    assert.deepEqual((await recorder.calls("github_build"))[0].args, { url: "https://github.com/o/r/tree/feature/x/plugins/synth", ref: "feature/x" });
    const PHASES = [
      [{ phase: "toolchain", percent: null, line: "fetching the compiler" }, "Step 3 of 7: Preparing the compiler", null],
      [{ phase: "compile_arm32", percent: 40, line: null }, "Step 4 of 7: Compiling for 32-bit MPCs", "40"],
      [{ phase: "compile_arm32", percent: null, line: "cc plugin.cpp" }, "Step 4 of 7: Compiling for 32-bit MPCs", "40"],
      [{ phase: "lint", percent: null, line: null }, "Building…", null],
    ];
    for (const [payload, text, now] of PHASES) {
      await recorder.deliver("build-progress", payload);
      assert.equal(await progressText(page), text, JSON.stringify(payload));
      assert.equal(await page.getAttribute("#ghProgress [role=progressbar]", "aria-valuenow"), now, JSON.stringify(payload));
    }
    const summary = (text) => page.waitForFunction((s) => document.querySelector("#ghLogSummary").textContent === s, text);
    await summary("Build output (2 lines)");
    await page.evaluate(() => {
      for (let i = 1; i <= 2001; i++) window.__rec.deliver("build-progress", { phase: "compile_arm64", percent: null, line: "line " + i });
    });
    await summary("Build output (2,000 lines)");
    const kept = await page.textContent("#ghLogText");
    assert.ok(kept.startsWith("line 2\n") && kept.endsWith("\nline 2001"), kept.slice(0, 40));

    // The answer's log replaces the lines, under the same cap.
    const log = Array.from({ length: 2003 }, (_, i) => "out " + i).join("\n") + "\n";
    await recorder.settle("github_build", { value: { path: "/tmp/gh/synth.zip", package: PACKAGE, log, warningCodes: [] } });
    await page.waitForSelector("#ghPackage");
    assert.equal(await page.textContent("#ghLogSummary"), "Build output (2,000 lines)");
    assert.ok((await page.textContent("#ghLogText")).startsWith("out 3\n"));

    // Another option asks first; declining keeps the build and its package.
    await page.click('#ghOptions label:has-text("v0.9-rc") input');
    await page.waitForSelector("#confirm[open]");
    assert.equal(await page.textContent("#confirmTitle"), "Discard the built package?");
    await page.click("#confirmNo");
    await page.waitForFunction(() => !document.querySelector("#confirm[open]"));
    assert.deepEqual(await chosen(page), ["Build plugins/synth from feature/x", []]);
    assert.equal(await page.isVisible("#ghPackage"), true);
    // A new look-up asks too.
    await page.fill("#ghUrl", "github.com/o/other");
    await page.click("#ghLook");
    await page.waitForSelector("#confirm[open]");
    await page.click("#confirmNo");
    assert.equal((await recorder.calls("github_inspect")).length, 1);
    await page.click('#ghOptions label:has-text("v0.9-rc") input');
    await page.click("#confirmYes");
    await page.waitForFunction(() => !document.querySelector("#ghPackage"));
    assert.deepEqual(await chosen(page), ["v0.9-rc", ["Recommended", "Pre-release"]]);
  });
});

test("GitHub: a failed build shows the compiler's first error and opens the output", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { github_build: { deferred: true } });
    await lookUp(page, recorder, "github.com/o/r", repo({ source: BUILDABLE }));
    await page.click("#ghStart");
    await recorder.waitCall("github_build");
    assert.deepEqual((await recorder.calls("github_build"))[0].args, { url: "https://github.com/o/r", ref: "main" });
    await recorder.deliver("build-progress", { phase: "compile_arm32", percent: null, line: "<b>plugin.cpp</b>:3:1: error: expected ';'" });
    const first = "plugin.cpp:3:1: error: expected ';' before '}' token";
    await recorder.settle("github_build", { error: { code: "build", message: first, params: { phase: "compile_arm32" } } });
    await page.waitForSelector("#ghError");
    assert.equal(await page.textContent("#ghError p"), "The build failed. The compiler's first error:");
    assert.equal(await page.textContent("#ghError pre"), first);
    assert.equal(await page.getAttribute("#ghLog", "open"), "");
    assert.equal(await page.textContent("#ghLogText"), "<b>plugin.cpp</b>:3:1: error: expected ';'");
    assert.equal(await page.$$eval("#ghLogText b, #ghBody img", (e) => e.length), 0);
    assert.equal(await page.isDisabled("#ghBack"), false);
    await page.click("#ghBack");
    assert.deepEqual(await page.evaluate(() => window.routes), [{ id: "start", options: {} }]);
  });
});

test("GitHub: a copy that cannot build says so and does not offer the build again", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { github_build: { deferred: true } });
    await lookUp(page, recorder, "github.com/o/r", repo({ releases: [release("v1.0", "2024-01-10T10:00:00Z")], source: BUILDABLE }));
    await page.click('#ghOptions label:has-text("Build from") input');
    await page.click("#ghStart");
    await recorder.waitCall("github_build");
    const message = "this copy of Velmora cannot build from source: it does not know the compiler's published checksum";
    await recorder.settle("github_build", { error: { code: "toolchain", message, params: { phase: "download", reason: "no_checksum" } } });
    await page.waitForSelector("#ghError");
    const shown = await page.textContent("#ghError");
    assert.match(shown, /^This copy of Velmora cannot build from source: it does not know the compiler's published checksum\. /);
    assert.doesNotMatch(shown, /try again/i);
    assert.equal(await page.isDisabled("#ghStart"), true);
    // A release file is still offered.
    await page.click('#ghOptions label:has-text("v1.0") input');
    assert.equal(await page.isDisabled("#ghStart"), false);
  });
});

const HOSTILE = { ...PACKAGE, name: "<img src=x onerror=alert(1)>" };

test("GitHub: the package card hands over by cable, over Wi-Fi or to the manager", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { github_fetch_release: { value: { path: "/tmp/gh/p.zip", package: HOSTILE } } });
    await page.evaluate(async () => { (await import("/state.js")).uiState.mode = "cable"; });
    await lookUp(page, recorder, "github.com/o/r", repo({ releases: [release("v1.0", "2024-01-10T10:00:00Z")] }));
    await page.click("#ghStart");
    await page.waitForSelector("#ghPackage");
    assert.match(await page.textContent("#ghPackage strong"), /^<img src=x onerror=alert\(1\)> 1\.2\.0$/);
    assert.equal(await page.$$eval("#ghPackage img", (e) => e.length), 0);
    // Cable mode without a chosen drive: both ways, each opening the manager with the package.
    assert.equal(await page.textContent("#ghViaWifi"), "Over Wi-Fi");
    await page.click("#ghViaCable");
    assert.deepEqual(await page.evaluate(() => window.routes), [{ id: "manager", options: { mode: "cable" } }]);
    assert.equal(await page.evaluate(async () => (await import("/state.js")).uiState.pendingPackage), "/tmp/gh/p.zip");

    // The manager's cable side as its modules hand it over: a drive, the job, the result.
    await page.evaluate(async () => {
      const { connectManager } = await import("/screens/github.js");
      window.handed = [];
      connectManager({
        chosenDrive: () => ({ id: "d1", label: "MPC", path: "/media/MPC" }),
        installLocalPackage: async (...args) => { window.handed.push(["install", ...args]); return { ok: true, res: { folder: "Olvo Plugins - VST - Quellis" } }; },
        showUploadResult: (...args) => window.handed.push(["result", ...args]),
        takeHistoryBaseline: async () => { window.handed.push(["baseline", window.__rec.calls.filter((c) => c.cmd === "vorn_upload").length]); return { host: "127.0.0.1", keys: [] }; },
        expectUploadResult: (...args) => window.handed.push(["expect", ...args]),
      });
      (await import("/routing.js")).showScreen("github", {});
    });
    assert.equal(await page.textContent("#ghSendCable"), "Install on MPC");
    await page.click("#ghSendCable");
    await page.waitForFunction(() => window.routes.length === 2);
    assert.deepEqual((await page.evaluate(() => window.routes))[1], { id: "manager", options: { mode: "cable", view: "upload" } });
    assert.deepEqual(await page.evaluate(() => window.handed), [
      ["install", "/tmp/gh/p.zip", HOSTILE.name, { quiet: true }],
      ["result", HOSTILE, { folder: "Olvo Plugins - VST - Quellis" }],
    ]);

    // Over Wi-Fi: the baseline first, then the upload, then the manager waits for the result.
    await recorder.answer({ vorn_upload: { value: { ok: true } } });
    await page.evaluate(async () => {
      const { uiState } = await import("/state.js");
      Object.assign(uiState, { mode: "wifi", host: "127.0.0.1" });
      window.handed = [];
      (await import("/routing.js")).showScreen("github", {});
    });
    await page.click("#ghSendWifi");
    await page.waitForFunction(() => window.routes.length === 3);
    assert.deepEqual((await page.evaluate(() => window.routes))[2], { id: "manager", options: { mode: "wifi", view: "upload" } });
    assert.deepEqual((await recorder.calls("vorn_upload"))[0].args, { host: "127.0.0.1", path: "/tmp/gh/p.zip" });
    assert.deepEqual(await page.evaluate(() => window.handed), [
      ["baseline", 0],
      ["expect", HOSTILE, "/tmp/gh/p.zip", { host: "127.0.0.1", keys: [] }],
    ]);
    // A failed upload keeps the package and says why.
    await recorder.answer({ vorn_upload: { error: { code: "offline", message: "the MPC does not answer", params: {} } } });
    await page.evaluate(async () => (await import("/routing.js")).showScreen("github", {}));
    await page.click("#ghSendWifi");
    await page.waitForSelector("#ghError");
    assert.equal(await page.isVisible("#ghPackage"), true);
  });
});

test("GitHub and network help: every language words both screens", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openGithub(desktop, { network_diagnose: { value: { os: "windows", interfaces: [], noLanAddress: true } } });
    await lookUp(page, recorder, "github.com/o/r", repo({ releases: [release("v1.0", "2024-01-10T10:00:00Z")], source: BUILDABLE }));
    for (const code of CODES.filter(hasTable)) {
      const table = await loadTable(code);
      await page.evaluate(async (c) => (await import("/state.js")).changeLanguage(c), code);
      await page.evaluate(async () => (await import("/routing.js")).showScreen("github", {}));
      assert.equal(await page.textContent("#screen-github h2"), table["gh.title"], code);
      assert.equal(await page.textContent("#ghStart span"), table["gh.downloadBtn"], code);
      assert.equal(await page.textContent("#ghOptions legend"), table["gh.choose"], code);
      assert.equal(await page.getAttribute("#ghUrl", "placeholder"), table["gh.urlExample"].replace("{host}", "github.com"), code);
      await page.evaluate(async () => (await import("/routing.js")).showScreen("nethelp", {}));
      await page.waitForSelector("#helpPoints");
      assert.equal(await page.textContent("#helpTitle"), table["help.title"], code);
      assert.equal(await page.textContent('#helpPoints li[data-point="net"] strong'), table["help.net.title"], code);
      const shown = await page.evaluate(() => document.querySelector("#screen-github").innerText + document.querySelector("#screen-nethelp").innerText);
      assert.doesNotMatch(shown, /\b(gh|help|common|task)\.[a-zA-Z]+/, code);
    }
  });
});
