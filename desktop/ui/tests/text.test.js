// `t` and the formatters in the languages they are run in; each case names
// the languages it needs and waits for their tables.
import assert from "node:assert/strict";
import { test } from "node:test";
import { formatBytes, formatDate, quote, setLanguage, t } from "../i18n/i18n.js";
import { loadTable, needs } from "./languages.js";

const form = async (code, key, category) => (await loadTable(code))[key][category];

const CASES = [
  ...["cs", "de", "en", "es", "fr", "it", "pl", "ru"].map((code) => ({
    name: `${code}: pin.locked of 1 is the "one" form`, code,
    run: async () => assert.equal(t("pin.locked", { count: 1 }), (await form(code, "pin.locked", "one")).replace("{count}", "1")),
  })),
  ...[["cs", "few"], ["pl", "few"], ["ru", "few"], ["en", "other"], ["de", "other"]].map(([code, category]) => ({
    name: `${code}: pin.locked of 2 is the "${category}" form`, code,
    run: async () => assert.equal(t("pin.locked", { count: 2 }), (await form(code, "pin.locked", category)).replace("{count}", "2")),
  })),
  { name: "ru: pin.locked of 5 is the \"many\" form", code: "ru",
    run: async () => assert.equal(t("pin.locked", { count: 5 }), (await form("ru", "pin.locked", "many")).replace("{count}", "5")) },
  ...[["en", "other"], ["fr", "one"], ["ru", "many"]].map(([code, category]) => ({
    name: `${code}: drive.plugins without params takes the form of 0 and keeps {count}`, code,
    run: async () => {
      const text = t("drive.plugins");
      assert.equal(text, await form(code, "drive.plugins", category));
      assert.ok(text.includes("{count}"));
    },
  })),
  { name: "en: numbers get the thousands mark, texts go in unchanged", code: "en",
    run: () => {
      assert.equal(t("s2.phaseCopy", { done: 12345, total: "12345" }), "Copying… 12,345 of 12345");
      assert.equal(t("update.text", { version: "0.2.0", other: 1 }), "Velmora 0.2.0 is out. Your settings stay.");
      assert.equal(t("s2.phaseCopy", { done: 1 }), "Copying… 1 of {total}");
    } },
  { name: "de: 12345 is 12.345", code: "de",
    run: async () => assert.equal(t("common.free", { size: 12345 }), (await loadTable("de"))["common.free"].replace("{size}", "12.345")) },
  { name: "a key missing from a language shows English, then the key", code: "en",
    run: () => {
      assert.equal(t("no.such.key"), "no.such.key");
      assert.equal(t("no.such.key", { count: 2 }), "no.such.key");
    } },
  { name: "formatBytes", code: "en",
    run: () => {
      assert.equal(formatBytes(0), "0 B");
      assert.equal(formatBytes(1023), "1023 B");
      assert.equal(formatBytes(1536), "1.5 kB");
      assert.equal(formatBytes(3 * 1024 ** 3), "3 GB");
      assert.equal(formatBytes(5 * 1024 ** 5), "5,120 TB");
      for (const bad of [-1, NaN, Infinity, "12", null, undefined]) assert.equal(formatBytes(bad), "", String(bad));
    } },
  { name: "formatDate: a plain date has no time, a date and time has both, nonsense nothing", code: "en",
    run: () => {
      const day = formatDate("2026-03-07");
      assert.equal(day, new Intl.DateTimeFormat("en", { dateStyle: "medium" }).format(new Date(2026, 2, 7, 12)));
      assert.doesNotMatch(day, /:/);
      const when = "2026-03-07T18:45:00Z";
      assert.equal(formatDate(when), new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date(when)));
      for (const bad of ["", null, "not a date", "2026-13-45T99"]) assert.equal(formatDate(bad), "", String(bad));
    } },
  { name: "en quotes", code: "en", run: () => assert.equal(quote("Lush Pad"), "“Lush Pad”") },
  { name: "fr quotes keep no-break spaces inside", code: "fr", run: () => assert.equal(quote("Lush Pad"), "«\u00a0Lush Pad\u00a0»") },
];

for (const c of CASES) {
  test(c.name, needs(c.code), async () => {
    assert.equal(await setLanguage(c.code), c.code);
    await c.run();
  });
}

