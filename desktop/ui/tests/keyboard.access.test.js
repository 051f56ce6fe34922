// By keyboard and by screen reader: the focus comes back from dialogs and
// moves to each new screen, changes that come by themselves sit in live
// regions, and no screen scrolls sideways when zoomed or cuts its texts in
// any language.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DEVICE, HOST, STATES, overflow, withScreens } from "./access.js";
import { waitInPage } from "./harness.js";
import { CODES } from "./languages.js";

const IDLE_DEVICE = { value: { ...DEVICE.value, job: { busy: false, label: "", percent: -1, queued: 0 } } };
const show = (page, id, options) => page.evaluate(async ([i, o]) => (await import("/routing.js")).showScreen(i, o), [id, options]);
// The focused element: its id, or its tag and the row it sits in.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return "BODY";
  const row = a.closest("[data-name]");
  return a.id || (row ? `${row.dataset.name} ${a.dataset.act}` : a.tagName);
});
const waitFocus = (page, want) => waitInPage(page, async (w) => {
  const a = document.activeElement;
  const row = a && a.closest("[data-name]");
  const now = !a || a === document.body ? "BODY" : a.id || (row ? `${row.dataset.name} ${a.dataset.act}` : a.tagName);
  return now === w;
}, want, { timeout: 5000 }).catch(async () => assert.equal(await focused(page), want));
const dialogOpen = (page) => page.waitForFunction(() => document.getElementById("confirm").open);

// Ways out of the confirmation dialog, each from the keyboard.
const CLOSINGS = [
  { name: "Cancel", close: (page) => page.keyboard.press("Enter") },
  { name: "Escape", close: (page) => page.keyboard.press("Escape") },
  { name: "its action", close: async (page) => { await page.keyboard.press("Tab"); await page.keyboard.press("Enter"); } },
];

test("the focus goes back to the control that opened a dialog, also when it was drawn again", async () => {
  await withScreens("en", async ({ page, recorder, seen }) => {
    await show(page, "start", {});
    for (const c of CLOSINGS) {
      await page.focus("#startDiag");
      await page.keyboard.press("Enter");
      await dialogOpen(page);
      assert.equal(await focused(page), "confirmNo");
      await c.close(page);
      await waitFocus(page, "startDiag");
    }
    // The action asked for a file; none was chosen.
    assert.equal((await recorder.calls("shell|dialog_save")).length, 1);

    await show(page, "manager", { mode: "wifi", host: HOST, view: "installed" });
    await page.waitForSelector('#installedList .plugin-row[data-name="Ambrel"] [data-act="remove"]:not([disabled])');
    const remove = '#installedList .plugin-row[data-name="Ambrel"] [data-act="remove"]';
    for (const c of CLOSINGS) {
      await page.$eval(remove, (b) => { window.opener = b; b.focus(); });
      await page.keyboard.press("Enter");
      await dialogOpen(page);
      // The list is drawn anew while the question is open (the running
      // removal changes its rows).
      await page.evaluate(async () => (await import("/screens/manager.js")).refreshManager());
      assert.equal(await page.evaluate(() => window.opener.isConnected), false, c.name);
      await c.close(page);
      await waitFocus(page, "Ambrel remove");
    }
    assert.equal((await recorder.calls("vorn_post")).length, 1);
    assert.deepEqual(seen.errors, []);
  }, { answers: { vorn_get: IDLE_DEVICE, vorn_post: { value: { ok: true } }, "shell|dialog_save": { value: null } } });
});

test("a new screen takes the focus on its heading and is a main landmark named by it", async () => {
  await withScreens("en", async ({ page }) => {
    const landmark = () => page.evaluate(() => {
      const s = document.querySelector(".screen:not([hidden])");
      return [s.getAttribute("role"), document.getElementById(s.getAttribute("aria-labelledby"))?.textContent, s.contains(document.activeElement)];
    });
    await show(page, "start", {});
    await page.focus("#startInstall");
    await page.keyboard.press("Enter");
    // The guide's panel, which holds the step's heading, as at each step.
    await waitFocus(page, "guidePanel");
    assert.deepEqual(await landmark(), ["main", "Before you start", true]);

    // The manager after the sixth digit of the PIN pairs.
    await show(page, "connect", { pinHost: HOST });
    await waitFocus(page, "INPUT");
    assert.deepEqual(await landmark(), ["main", "Enter the PIN", true]);
    await page.keyboard.type("123456");
    await waitInPage(page, () => document.getElementById("screen-manager").hidden === false);
    await waitFocus(page, "viewTitle-catalog");
    assert.deepEqual(await landmark(), ["main", "Catalog", true]);
    // Choosing another view names the screen by it.
    await page.click('[data-view="backups"]');
    assert.deepEqual(await landmark(), ["main", "Backups", true]);

    await show(page, "connect", {});
    assert.deepEqual(await landmark(), ["main", "Connect to your MPC", true]);
    // Every screen is the one main landmark while it shows.
    for (const state of STATES) {
      if (state.close) continue;
      await state.show(page);
      const mains = await page.evaluate(() => [...document.querySelectorAll("main, [role=main]")].filter((m) => m.getClientRects().length > 0).length);
      assert.equal(mains, 1, state.name);
      assert.notEqual(await focused(page), "BODY", state.name);
    }
  }, { answers: { vorn_get: IDLE_DEVICE, vorn_pair: { value: { ok: true, host: HOST } } } });
});

// What a screen reader hears when each of these changes: the politeness of
// the live region it sits in, none when it is not in one.
const LIVE = [
  { name: "the connection line", selector: "#connText", live: "polite" },
  { name: "the job's progress text", selector: "#jobText", live: "polite" },
  { name: "the offline banner", selector: "#offlineText", live: "assertive" },
  { name: "the cable banner", selector: "#cableBanner", live: "polite", mode: "cable" },
  { name: "the guide's cable notes", selector: "#guideCable", live: "polite", guide: true },
  { name: "the guide's drive notes", selector: "#guideDriveNotes", live: "polite", guide: true },
  { name: "the catalog's detail panel", selector: "#catDetail", live: "off" },
];

test("changes that come by themselves are announced; the catalog's detail is not read at each arrow key", async () => {
  await withScreens("en", async ({ page }) => {
    for (const c of LIVE) {
      if (c.guide) {
        await show(page, "guide", { returnTo: "start" });
        await page.evaluate(async () => { const g = await import("/screens/guide.js"); g.goToStep(g.GUIDE_STEPS.indexOf("connect")); });
      } else await show(page, "manager", { mode: c.mode ?? "wifi", host: HOST, view: "catalog" });
      await page.waitForSelector(c.selector, { state: "attached" });
      const live = await page.$eval(c.selector, (e) => {
        const region = e.closest("[aria-live], [role=status], [role=alert], [role=log]");
        if (!region) return "off";
        const role = region.getAttribute("role");
        return region.getAttribute("aria-live") ?? (role === "alert" ? "assertive" : "polite");
      });
      assert.equal(live, c.live, c.name);
    }
    // An arrow key moves the focus to the next entry, which is what is read.
    await show(page, "manager", { mode: "wifi", host: HOST, view: "catalog" });
    await page.waitForSelector("#catList .cat-item");
    await page.focus("#catList .cat-item.selected");
    await page.keyboard.press("ArrowDown");
    const entry = await page.evaluate(() => {
      const a = document.activeElement;
      return [a.getAttribute("role"), a.getAttribute("aria-selected"), a.querySelector("strong").textContent];
    });
    assert.deepEqual(entry, ["option", "true", "Ambrel"]);
  }, { answers: { vorn_get: DEVICE } });
});

// Zoomed to 200% of a 960 x 640 window, and at 320 CSS pixels across.
const NARROW = [{ width: 480, height: 320 }, { width: 320, height: 480 }];

test("zoomed in, no screen scrolls sideways and nothing sticks out", async () => {
  await withScreens("en", async ({ page }) => {
    const found = [];
    for (const size of NARROW) {
      await page.setViewportSize(size);
      for (const state of STATES) {
        await state.show(page);
        const o = await overflow(page);
        if (o.sideways > 0 || o.out.length > 0) found.push(`${size.width}x${size.height} ${state.name}: ${o.sideways} px sideways; ${o.out.join("; ")}`);
        if (state.close) await state.close(page);
      }
    }
    assert.equal(found.join("\n"), "");
  });
});

test("at 960 x 640 nothing sticks out or is cut in any language", async () => {
  await withScreens("en", async ({ page }) => {
    await page.setViewportSize({ width: 960, height: 640 });
    const found = [];
    for (const code of CODES) {
      await page.evaluate(async (c) => (await import("/state.js")).changeLanguage(c), code);
      for (const state of STATES) {
        await state.show(page);
        const o = await overflow(page);
        if (o.sideways > 0 || o.out.length > 0) found.push(`${code} ${state.name}: ${o.sideways} px sideways; ${o.out.join("; ")}`);
        if (state.close) await state.close(page);
      }
    }
    assert.equal(found.join("\n"), "");
    // A catalog's address is longer than its field: the tooltip holds it whole.
    await STATES.find((s) => s.name === "Wi-Fi settings").show(page);
    const field = "#setSources .src-url";
    assert.equal(await page.getAttribute(field, "title"), DEVICE.value.settings.sources[0].url);
    await page.fill(field, "https://example.org/other.json ");
    assert.equal(await page.getAttribute(field, "title"), "https://example.org/other.json");
  });
});
