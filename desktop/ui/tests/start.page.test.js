// The page's start: outside the app, each language under --serve, and the
// choice of language.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { launch, openPage, withDesktop, withStaticServer } from "./harness.js";
import { CODES, hasTable, loadTable, needs } from "./languages.js";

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
    for (const code of CODES.filter(hasTable)) {
      const { page, recorder, seen } = await openPage(desktop, { answers: startAnswers({ settings: { language: code } }) });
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
      const { page } = await openPage(desktop, { languages: c.languages, answers: startAnswers({ settings: { language: c.saved ?? null } }) });
      await page.waitForFunction((code) => document.documentElement.lang === code && document.getElementById("archTitle").textContent !== "", c.expected);
      assert.equal(await page.textContent("#archTitle"), (await loadTable(c.expected))["arch.title"]);
    });
  });
}

test("an aborted language module leaves English and says so in the log", async () => {
  await withDesktop({ settings: { language: "fr" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, {
      answers: startAnswers({ settings: { language: "fr" } }),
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
  await withDesktop({}, async (desktop) => {
    // settings_set is not in this backend yet: the recorder answers it.
    const answers = { ...startAnswers({ settings: { lastHost: "192.168.1.20" } }), settings_set: { value: {} } };
    const { page, recorder } = await openPage(desktop, { answers });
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
    assert.deepEqual((await recorder.calls("settings_set")).map((c) => c.args), [{
      settings: { lastHost: "192.168.1.20", language: "en", olvoPluginsOffered: false, guide: null, restartPending: false },
    }]);
  });
});
