// The start screen and every guide step in each language: every text is
// found in the tables (a missing key shows as the key itself).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { openPage, withDesktop } from "./harness.js";
import { makeIncluded } from "./included.js";
import { CODES, hasTable, loadTable } from "./languages.js";

const KEY = /\b(start|step|guide|s[1-5]|prep|standalone|play|ready|trouble|cm|mpc|common|kind|drive|help)\.[A-Za-z0-9]+\b/;

test("start and guide texts in every language", async (t) => {
  const included = makeIncluded();
  t.after(included.remove);
  await withDesktop({ settings: { lastHost: null }, env: included.env }, async (desktop) => {
    for (const code of CODES.filter(hasTable)) {
      fs.writeFileSync(desktop.settingsFile, JSON.stringify({ lastHost: null, language: code }));
      const { page, recorder, browser } = await openPage(desktop, {
        answers: { update_check: NO_UPDATE },
      });
      await recorder.waitCall("list_drives");
      const table = await loadTable(code);
      assert.equal(await page.textContent("#startInstall strong"), table["start.installTitle"], code);
      const texts = await page.evaluate(async () => {
        const { showScreen } = await import("/routing.js");
        const { goToStep } = await import("/screens/guide.js");
        const out = [document.getElementById("screen-start").innerText];
        showScreen("guide", {});
        for (let i = 0; i < 8; i++) {
          goToStep(i);
          out.push(document.getElementById("screen-guide").innerText);
        }
        showScreen("start");
        return out;
      });
      for (const [i, text] of texts.entries()) assert.doesNotMatch(text, KEY, `${code} #${i}`);
      await browser.close();
    }
  });
});
