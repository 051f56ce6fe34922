// axe-core on every screen the tests can show, in English and in Russian:
// any violation, of any rule axe runs by default, fails the test.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";
import { STATES, withScreens } from "./access.js";

// The page's content policy refuses added script tags; the source is
// evaluated in the page instead.
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve("../../shell/tests/browser/node_modules/axe-core/axe.min.js"), "utf8");

const describe = (violations) => violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n` +
  v.nodes.slice(0, 4).map((n) => "    " + n.target.join(" ") + " " + n.failureSummary.replace(/\s+/g, " ")).join("\n")).join("\n  ");

for (const language of ["en", "ru"]) {
  test(`axe finds nothing on any screen in ${language}`, async () => {
    await withScreens(language, async ({ page, seen }) => {
      await page.evaluate(AXE);
      const found = [];
      for (const state of STATES) {
        await state.show(page);
        const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
          .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary || "" })) })));
        if (violations.length > 0) found.push(`${state.name}:\n  ${describe(violations)}`);
        if (state.close) await state.close(page);
      }
      assert.equal(found.join("\n"), "");
      assert.deepEqual(seen.errors, []);
    });
  });
}
