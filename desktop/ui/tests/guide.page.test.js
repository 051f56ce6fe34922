// The install guide end to end on the real backend: a fake system tree with
// a USB MPC whose drive is a small real tmpfs, the included packages from a
// fixture resources folder, and real installs and ejects.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, waitInPage, withDesktop } from "./harness.js";
import { makeIncluded, SHIPPED_PACKAGES, VORN_FOLDER, VORN_VERSION } from "./included.js";

const MB = 1024 * 1024;
const ON_USB = "pci0/usb9/9-9/9-9:1.0/host9/target9/9:0:0:0";
const ORDER = ["Velmora", "Quellis", "Ambrel", "Tessarel", "Grizzet"];
// Only the update check, which would go out to the internet, is answered.
const ANSWERS = { update_check: NO_UPDATE };

// A desktop whose MPC (on USB unless usb is false) has one drive "MPC CARD".
async function withGuide({ usb = true, drive = {}, padding = {} }, fn) {
  const system = makeFakeSystem();
  const included = makeIncluded({ padding });
  if (usb) system.usb({ model: "MPC One" });
  const root = system.drive({ name: "sdb", label: "MPC CARD", mpc: true, parent: usb ? ON_USB : undefined, size: 64 * MB, ...drive });
  try {
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: { ...system.env, ...included.env } },
      (desktop) => fn({ desktop, system, root, store: system.store(root), included }));
  } finally {
    system.remove();
    included.remove();
  }
}

async function openGuideAtConnect(desktop) {
  const opened = await openPage(desktop, { answers: ANSWERS });
  const { page, recorder } = opened;
  await recorder.waitCall("list_drives");
  await waitInPage(page, () => import("/state.js").then((m) => m.uiState.info && m.uiState.info.olvoPlugins.length === 4));
  await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { returnTo: "start" })));
  await page.check("#guideReady");
  await page.click("#guideNext");
  await page.waitForSelector("#guideDrives .drive-card.selected");
  return opened;
}

// Every state the install bar shows, as [percent, text].
const watchBar = (page) => page.evaluate(() => {
  window.bar = [];
  new MutationObserver(() => {
    const bar = document.querySelector("#install [role=progressbar]");
    const text = document.getElementById("installText");
    if (!bar || !text || !bar.hasAttribute("aria-valuenow")) return;
    const s = [Number(bar.getAttribute("aria-valuenow")), text.textContent];
    const last = window.bar[window.bar.length - 1];
    if (!last || last[0] !== s[0] || last[1] !== s[1]) window.bar.push(s);
  }).observe(document.getElementById("guidePanel"), { subtree: true, childList: true, attributes: true, characterData: true });
});

// Each package an equal share: copy in its first half, verify in its second.
function checkBar(samples, names) {
  const share = 100 / names.length;
  const seen = [];
  for (const [percent, text] of samples) {
    const m = names.length > 1 ? /^(\S+) \((\d) of (\d)\) · (.*)$/.exec(text) : [text, names[0], "1", "1", text];
    assert.ok(m, "no item prefix: " + text);
    const [, name, index, total, rest] = m;
    assert.equal(Number(total), names.length, text);
    assert.equal(name, names[index - 1], text);
    if (!seen.includes(name)) seen.push(name);
    const start = share * (index - 1);
    const [low, high] = rest.startsWith("Copying") ? [start, start + share / 2] : rest.startsWith("Checking") ? [start + share / 2, start + share] : [start, start];
    assert.ok(percent >= low - 1 && percent <= high + 1, `${percent} % for ${text}`);
  }
  assert.deepEqual(seen, names);
  assert.ok(samples.some(([, text]) => text.includes("Copying")) && samples.some(([, text]) => text.includes("Checking")), JSON.stringify(samples));
}

// A drive's files with their contents, for "nothing was written".
function tree(folder) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(folder, p)] = crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex") + " " + fs.statSync(p).mtimeMs;
    }
  };
  walk(folder);
  return out;
}

const isMounted = (folder) => fs.readFileSync("/proc/self/mountinfo", "utf8").split("\n").some((l) => l.split(" ")[4] === folder);
const atStep = (page, name) => page.waitForFunction((s) => document.querySelector("#stepper li.current")?.textContent.includes(s), name);
const calls = async (recorder, cmd) => (await recorder.calls(cmd)).map((c) => c.args.id ?? c.args.drive);
const waitTexts = (page, texts) => page.waitForFunction((list) => list.every((s) => document.getElementById("guidePanel").textContent.includes(s)), texts)
  .catch(async (err) => { throw new Error(err.message + "\n" + (await page.textContent("#guidePanel"))); });

test("install: Velmora then each plugin in order with its share of the bar, the eject by itself, standalone, the saved guide", async () => {
  await withGuide({}, async ({ desktop, root, store, included }) => {
    const { page, recorder } = await openGuideAtConnect(desktop);
    assert.equal(await page.textContent("#guideNext"), "Install on MPC CARD");
    await watchBar(page);
    await page.click("#guideNext");
    await atStep(page, "STANDALONE");
    assert.deepEqual(await calls(recorder, "install_vorn_to_drive"), [root]);
    assert.deepEqual(await calls(recorder, "bundled_install_to_drive"), included.packages.map((p) => p.id));
    assert.deepEqual(await calls(recorder, "eject_drive"), [root]);
    checkBar(await page.evaluate(() => window.bar), ORDER);
    assert.equal(isMounted(root), false);
    assert.deepEqual(fs.readdirSync(path.join(store, "VST2 Plugins")).sort(), [VORN_FOLDER, ...included.packages.map((p) => p.folder)].sort());
    await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "settings_set" && "result" in c && c.args.settings.guide?.step === "standalone"));
    const { guide } = desktop.savedSettings();
    assert.deepEqual({ ...guide, at: typeof guide.at }, { step: "standalone", viaCable: true, demoInstalled: true, at: "number" });
  });
});

const KEEPING = [
  { name: "all four plugins: nothing is written, and the drive is ejected", have: 4, installs: [] },
  { name: "a missing plugin alone is installed, and its bar is the whole bar", have: 3, installs: ["Grizzet"] },
];

for (const c of KEEPING) {
  test(`keeping Velmora ${VORN_VERSION}: ${c.name}`, async () => {
    const folders = SHIPPED_PACKAGES.map((p) => p.folder);
    await withGuide({ drive: { vorn: VORN_VERSION, plugins: folders.slice(0, c.have) } }, async ({ desktop, root, store, included }) => {
      const { page, recorder } = await openGuideAtConnect(desktop);
      assert.equal(await page.textContent("#guideNext"), "Keep it and continue");
      const before = tree(store);
      await watchBar(page);
      await page.click("#guideNext");
      await atStep(page, "STANDALONE");
      assert.deepEqual(await calls(recorder, "install_vorn_to_drive"), []);
      const ids = included.packages.filter((p) => c.installs.includes(p.name)).map((p) => p.id);
      assert.deepEqual(await calls(recorder, "bundled_install_to_drive"), ids);
      assert.deepEqual(await calls(recorder, "eject_drive"), [root]);
      const after = tree(store);
      if (c.installs.length === 0) assert.deepEqual(after, before);
      else {
        for (const [file, sum] of Object.entries(before)) if (!file.startsWith(".velmora")) assert.equal(after[file], sum, file);
        checkBar(await page.evaluate(() => window.bar), c.installs);
      }
    });
  });
}

const FAILURES = [
  { name: "a drive turned read-only after the listing", before: ({ system, root }) => system.makeReadOnly(root),
    texts: ["MPC CARD is read-only.", "The MPC offers this drive read-only."] },
  { name: "a drive gone mid-install", before: ({ system, root }) => system.unmount(root),
    texts: ["The drive was disconnected during the install.", "Connect the drive again"] },
  { name: "a full small drive", drive: { size: 64 * 1024 },
    texts: ["There is not enough free space on the drive:", "Delete files you do not need from the drive, then try again."] },
  { name: "an eject in use", before: ({ root, hold }) => hold(root),
    texts: ["The drive could not be ejected.", "A program is still using the drive. Close it, then try again.", "Try again to eject MPC CARD"] },
  { name: "an eject that fails after the drive left counts as done", before: ({ root, hold }) => hold(root),
    during: async ({ system, root, recorder }) => {
      await recorder.waitCall("eject_drive");
      system.unmount(root);
    },
    texts: ["The drive is no longer connected."], step: "STANDALONE" },
];

for (const f of FAILURES) {
  test(`install failure: ${f.name}`, async () => {
    const held = [];
    const hold = (root) => held.push(fs.openSync(path.join(root, "MPC Documents", "open.txt"), "w"));
    try {
      await withGuide({ drive: f.drive }, async ({ desktop, system, root }) => {
        const { page, recorder } = await openGuideAtConnect(desktop);
        // Changed just after a drive pass, so only the install notices.
        const listed = await page.evaluate(() => window.__rec.calls.filter((c) => c.cmd === "usb_mpc_status" && "result" in c).length);
        await page.waitForFunction((n) => window.__rec.calls.filter((c) => c.cmd === "usb_mpc_status" && "result" in c).length > n, listed);
        f.before?.({ system, root, hold });
        await page.click("#guideNext");
        await f.during?.({ system, root, recorder });
        await waitTexts(page, f.texts);
        if (f.step) await atStep(page, f.step);
      });
    } finally {
      for (const fd of held) fs.closeSync(fd);
    }
  });
}

test("a plugin that no longer fits: its failure and retry; the retry installs only it", async () => {
  // Each package needs its size plus 16 MB of room.
  await withGuide({ drive: { size: 20 * MB }, padding: { "olvo-ambrel": 6 * MB } }, async ({ desktop, system, root, store }) => {
    const { page, recorder } = await openGuideAtConnect(desktop);
    await page.click("#guideNext");
    await waitTexts(page, ["Ambrel could not be installed.", "You can install it later from the manager.", "Install them again"]);
    assert.deepEqual(await calls(recorder, "bundled_install_to_drive"), ["olvo-quellis", "olvo-ambrel", "olvompc-tessarel", "olvompc-grizzet"]);
    system.resize(root, 64 * MB);
    await watchBar(page);
    await page.getByRole("button", { name: "Install them again" }).click();
    await atStep(page, "STANDALONE");
    assert.deepEqual((await calls(recorder, "bundled_install_to_drive")).slice(4), ["olvo-ambrel"]);
    checkBar(await page.evaluate(() => window.bar), ["Ambrel"]);
    assert.ok(fs.existsSync(path.join(store, "VST2 Plugins", "Olvo Plugins - VST - Ambrel", "plugin.json")));
  });
});

test("the saved guide changes only with its step, road or demo flag", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: ANSWERS });
    await recorder.waitCall("list_drives");
    const saves = async () => (await recorder.calls("settings_set")).map((c) => c.args.settings.guide).filter(Boolean);
    await page.evaluate(async () => {
      const { showScreen } = await import("/routing.js");
      const { goToStep } = await import("/screens/guide.js");
      showScreen("guide", {});
      goToStep(1);
      goToStep(1);
      goToStep(0);
      goToStep(4);
      goToStep(4);
    });
    await page.waitForFunction(() => window.__rec.calls.filter((c) => c.cmd === "settings_set" && "result" in c).length >= 2);
    const saved = await saves();
    assert.deepEqual(saved.map((g) => g.step), ["connect", "standalone"]);
    assert.deepEqual(desktop.savedSettings().guide, saved[1]);
  });
});

const RESUMES = [
  { step: "install", shown: "Connect the MPC", note: true, saved: "connect" },
  { step: "eject", shown: "Connect the MPC", note: true, saved: "connect" },
  // The same step again keeps the saved record and its time.
  { step: "launch", shown: "Add Velmora", note: false, saved: null },
  { step: "ready", shown: "Add Velmora", note: false, saved: null },
  { step: "nonsense", shown: "Before you start", note: false, saved: null, switchHidden: true },
];

test("resuming: install and eject reopen at connect with the note, ready opens launch, an unknown step prepare with the switch hidden", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    for (const r of RESUMES) {
      const guide = { step: r.step, viaCable: true, demoInstalled: false, at: Date.now() - 60000 };
      fs.writeFileSync(desktop.settingsFile, JSON.stringify({ lastHost: null, language: "en", guide }));
      const { page, recorder, browser } = await openPage(desktop, { answers: ANSWERS });
      await recorder.waitCall("list_drives");
      await page.evaluate(() => import("/routing.js").then((m) => m.showScreen("guide", { resume: true })));
      await atStep(page, r.shown);
      assert.equal((await page.textContent("#guidePanel")).includes("Welcome back."), r.note, r.step);
      const saves = (await recorder.calls("settings_set")).map((c) => c.args.settings.guide.step);
      assert.deepEqual(saves, r.saved ? [r.saved] : [], r.step);
      if (r.saved === null) assert.deepEqual(desktop.savedSettings().guide, guide, r.step);
      if (r.switchHidden) {
        assert.equal(await page.isHidden("#guideConfirm"), true);
        assert.equal(await page.isEnabled("#guideNext"), true);
      }
      await browser.close();
    }
  });
});
