// The page's start: outside the app, each language under --serve, and the
// choice of language.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { launch, openPage, request, withDesktop, withStaticServer } from "./harness.js";
import { CODES, hasTable, loadTable, needs } from "./languages.js";

// Only the update check, which would go out to the internet, is answered.
const ANSWERS = { update_check: NO_UPDATE };
const shownScreens = (page) => page.evaluate(() => [...document.querySelectorAll(".screen")].filter((s) => !s.hidden).map((s) => s.id));

test("outside the app only the notice shows, in the system's language", async () => {
  await withStaticServer(async (site) => {
    for (const [locale, code] of [["en-US", "en"], ["de-AT", "de"]]) {
      if (!hasTable(code)) continue;
      const browser = await launch();
      site.browsers.push(browser);
      const page = await (await browser.newContext({ locale })).newPage();
      await page.goto(site.origin + "/");
      await page.waitForFunction(() => !document.getElementById("noBridge").hidden);
      assert.equal(await page.textContent("#noBridge"), (await loadTable(code))["err.noBridge"], locale);
      assert.equal(await page.getAttribute("html", "lang"), code);
      assert.deepEqual(await shownScreens(page), []);
    }
  });
});

test("under --serve every language loads cleanly and sets <html lang>", async () => {
  await withDesktop({}, async (desktop) => {
    // The folder's tests and package.json are not part of the program: their
    // paths get the start page like any unknown path.
    const start = (await request(desktop, { path: "/index.html" })).body.toString();
    for (const target of ["/tests/harness.js", "/package.json", "/tests/fixtures/families.json"]) {
      assert.equal((await request(desktop, { path: target })).body.toString(), start, target);
    }
    assert.match((await request(desktop, { path: "/i18n/i18n.js" })).body.toString(), /export async function setLanguage/);
    for (const code of CODES.filter(hasTable)) {
      fs.writeFileSync(desktop.settingsFile, JSON.stringify({ lastHost: null, language: code }));
      const { page, recorder, seen } = await openPage(desktop, { answers: ANSWERS });
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      await recorder.waitCall("update_check");
      assert.equal(await page.textContent("#archTitle"), (await loadTable(code))["arch.title"], code);
      assert.deepEqual(await shownScreens(page), ["screen-start"]);
      assert.deepEqual(await recorder.violations(), [], code);
      assert.deepEqual(seen.errors, [], code);
      assert.deepEqual(seen.foreign, [], code);
    }
  });
});

const CHOICES = [
  { name: "system de-AT, en gives German", languages: ["de-AT", "en"], expected: "de" },
  { name: "system pt-BR gives English", languages: ["pt-BR"], expected: "en" },
  { name: "a saved fr gives French", languages: ["de-AT", "en"], saved: "fr", expected: "fr" },
];

for (const c of CHOICES) {
  test(`language choice: ${c.name}`, needs(c.expected), async () => {
    await withDesktop({ settings: { language: c.saved ?? null } }, async (desktop) => {
      const { page } = await openPage(desktop, { languages: c.languages, answers: ANSWERS });
      await page.waitForFunction((code) => document.documentElement.lang === code && document.getElementById("archTitle").textContent !== "", c.expected);
      assert.equal(await page.textContent("#archTitle"), (await loadTable(c.expected))["arch.title"]);
    });
  });
}

test("an aborted language module leaves English and says so in the log", async () => {
  await withDesktop({ settings: { language: "fr" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, {
      answers: ANSWERS,
      route: (p) => p.route("**/i18n/fr.js", (r) => r.abort()),
    });
    await recorder.waitCall("update_check");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.textContent("#archTitle"), "Which MPC is it?");
    const lines = await recorder.calls("log_ui");
    const failed = lines.find((c) => c.args.message.startsWith("language failed to load"));
    assert.ok(failed, JSON.stringify(lines));
    // The real log_ui took the line at error level.
    assert.equal(failed.args.level, "error");
    assert.deepEqual(failed.result, { ok: true });
    await desktop.stderr.wait("language failed to load");
  });
});

test("the language picker: automatic plus the eight; a change saves the whole record and redraws the screens", async () => {
  await withDesktop({ settings: { lastHost: "192.168.1.20", language: null } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: ANSWERS });
    await recorder.waitCall("update_check");
    await page.evaluate(async () => {
      const { bindLanguagePicker } = await import("/state.js");
      const { registerScreen } = await import("/routing.js");
      const select = document.createElement("select");
      select.id = "pickerUnderTest";
      document.getElementById("screen-start").append(select);
      window.relangs = 0;
      registerScreen("start", { relang: () => { window.relangs += 1; } });
      bindLanguagePicker(select);
    });
    const options = await page.evaluate(() => [...document.querySelectorAll("#pickerUnderTest option")].map((o) => [o.value, o.textContent, o.lang]));
    assert.deepEqual(options, [
      ["", "Automatic (system language)", ""], ["cs", "Čeština", "cs"], ["de", "Deutsch", "de"], ["en", "English", "en"],
      ["es", "Español", "es"], ["fr", "Français", "fr"], ["it", "Italiano", "it"], ["pl", "Polski", "pl"], ["ru", "Русский", "ru"],
    ]);
    assert.equal(await page.inputValue("#pickerUnderTest"), "");
    await page.selectOption("#pickerUnderTest", "en");
    await page.waitForFunction(() => window.relangs === 1);
    const saved = { lastHost: "192.168.1.20", language: "en", olvoPluginsOffered: false, guide: null, restartPending: false };
    assert.deepEqual((await recorder.calls("settings_set")).map((c) => c.args), [{ settings: saved }]);
    await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "settings_set" && "result" in c));
    assert.equal(desktop.savedSettings().language, "en");

    // Stepping through the list by keyboard takes a language only at Enter.
    await page.focus("#pickerUnderTest");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#pickerUnderTest"), "fr");
    assert.equal((await recorder.calls("settings_set")).length, 1);
    assert.equal(await page.evaluate(() => window.relangs), 1);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.relangs === 2);
    assert.deepEqual((await recorder.calls("settings_set")).map((c) => c.args.settings.language), ["en", "fr"]);
  });
});
