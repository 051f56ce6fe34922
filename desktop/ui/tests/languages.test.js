// The seven translated tables against the English one: the same keys, the
// same placeholders, each language's own plural forms, and the words that
// must stay as the MPC and the products spell them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EN, LANGUAGES, PLURAL_CATEGORIES, QUOTES } from "../i18n/i18n.js";

const TRANSLATED = LANGUAGES.map((l) => l.code).filter((c) => c !== "en");
const tables = Object.fromEntries(await Promise.all(
  TRANSLATED.map(async (code) => [code, (await import(`../i18n/${code}.js`)).default])));

const placeholders = (text) => [...new Set(String(text).match(/\{\w+\}/g) || [])].sort();
const forms = (entry) => (typeof entry === "object" ? Object.values(entry) : [entry]);
const flat = (entry) => forms(entry).join("\n");

// Texts every language shows the same.
const SAME = ["common.nameVersion", "source.vorn", "source.openmpc", "device.mpc", "device.vorn",
  "connect.unnamed", "connect.vornVersion"];

// Words kept as written wherever the English text has them: the MPC's own
// screen words and the product names.
const KEPT = ["Menu", "STANDALONE", "CONTROLLER MODE", "NEW TRACK", "PLUGIN", "TRACK MIXER", "EFFECTS",
  "SELECT", "PREFERENCES", "ENHANCEMENTS", "Enable Enhancements", "External Plugin Support", "VORN",
  "Web access", "ON", "OFF", "Velmora", "Olvo Plugins", "OLVOMPC", "Quellis", "Ambrel", "Grizzet",
  "Tessarel", "Open MPC", "GitHub"];
const word = (w) => new RegExp(`(^|[^\\p{L}])${w}($|[^\\p{L}])`, "u");

for (const code of TRANSLATED) {
  const table = tables[code];
  const [open, close] = QUOTES[code];

  test(`${code}: the keys and placeholders of English`, () => {
    assert.deepEqual(Object.keys(table).sort(), Object.keys(EN).sort());
    for (const [key, english] of Object.entries(EN)) {
      const want = placeholders(flat(english));
      for (const text of forms(table[key])) {
        assert.equal(typeof text, "string", key);
        assert.ok(text.trim() !== "", key);
        assert.deepEqual(placeholders(text), want, key);
      }
    }
  });

  test(`${code}: counted texts carry exactly the language's plural forms`, () => {
    const categories = [...PLURAL_CATEGORIES[code]].sort();
    assert.deepEqual([...new Intl.PluralRules(code).resolvedOptions().pluralCategories].sort(), categories);
    for (const [key, english] of Object.entries(EN)) {
      const entry = table[key];
      if (typeof english === "object") assert.deepEqual(Object.keys(entry).sort(), categories, key);
      else assert.equal(typeof entry, "string", key);
    }
  });

  test(`${code}: the words kept as the MPC and the products spell them`, () => {
    for (const key of SAME) assert.equal(table[key], EN[key], key);
    for (const [key, english] of Object.entries(EN)) {
      for (const w of KEPT) {
        if (word(w).test(flat(english))) assert.match(flat(table[key]), word(w), `${key}: ${w}`);
      }
    }
    assert.ok(table["s5.i4"].includes(`${open}Looking for computer${close}`), "s5.i4");
    assert.ok(table["err.vorn_old"].includes(`${open}${table["start.installTitle"]}${close}`), "err.vorn_old");
    const site = /\b[a-z]+\.com\b/.exec(EN["prep.osHow2"])[0];
    for (const key of ["prep.osHow2", "trouble.m3", "mpcOs.old"]) assert.ok(table[key].includes(site), key);
  });
}
