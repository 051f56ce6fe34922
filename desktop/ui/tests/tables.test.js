// The eight language tables against the key list, the English placeholders
// and plural categories, and the texts that must not change.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PLURAL_CATEGORIES } from "../i18n/i18n.js";
import { CODES, fixture, loadTable, needs } from "./languages.js";

const FAMILIES = fixture("families.json");
const KEYS = Object.entries(FAMILIES).flatMap(([family, keys]) => keys.map((k) => family + "." + k));
const COUNTED = [
  "s1.otherDrives", "drive.plugins", "nav.updatesCount", "top.queued", "catalog.count", "pin.locked",
  "catalog.limited", "cable.updatedAll", "help.found", "gh.log", "gh.severalProjects",
];
const SAME_EVERYWHERE = {
  "common.nameVersion": "{name} {version}", "source.vorn": "Velmora", "source.openmpc": "Open MPC",
  "device.mpc": "MPC {version}", "device.vorn": "Vorn {version}", "connect.unnamed": "MPC",
  "connect.vornVersion": "Velmora {version}",
};
const PLACEHOLDER_NAMES = ("arch assumed author bundled count date device done drive entries expected format free fs glibc " +
  "host index key kind lib limitMb name names needed nets path percent position presets reason ref sent shown size " +
  "source status step tab tabs text time total used version").split(" ");

const textsOf = (value) => (typeof value === "string" ? [value] : Object.values(value));
const placeholders = (value) => [...new Set(textsOf(value).flatMap((s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1])))].sort();

test("the key list: 60 families, 739 keys, no key twice", () => {
  assert.equal(Object.keys(FAMILIES).length, 60);
  assert.equal(KEYS.length, 739);
  assert.equal(new Set(KEYS).size, 739);
});

test("English uses exactly the 44 placeholder names", async () => {
  const en = await loadTable("en");
  const used = new Set(KEYS.flatMap((k) => placeholders(en[k])));
  assert.deepEqual([...used].sort(), [...PLACEHOLDER_NAMES].sort());
});

test("English is word for word where its texts are fixed", async () => {
  const en = await loadTable("en");
  const quoted = fixture("quoted-english.json");
  assert.ok(Object.keys(quoted).length >= 125);
  for (const [key, text] of Object.entries(quoted)) assert.equal(en[key], text, key);
});

for (const code of CODES) {
  test(`${code}: the keys, placeholders, plural forms and fixed texts`, needs(code), async () => {
    const en = await loadTable("en");
    const table = await loadTable(code);
    assert.deepEqual(Object.keys(table).sort(), [...KEYS].sort(), "exactly the keys of the families");
    const categories = [...PLURAL_CATEGORIES[code]].sort();
    assert.deepEqual(categories, [...new Intl.PluralRules(code).resolvedOptions().pluralCategories].sort());
    for (const key of KEYS) {
      const value = table[key];
      if (COUNTED.includes(key)) {
        assert.equal(typeof value, "object", `${key} is counted`);
        assert.deepEqual(Object.keys(value).sort(), categories, `${key} has the ${code} categories`);
      } else {
        assert.equal(typeof value, "string", `${key} is one text`);
      }
      for (const text of textsOf(value)) assert.ok(text.trim() !== "", `${key} is not empty`);
      assert.deepEqual(placeholders(value), placeholders(en[key]), `${key} keeps the English placeholders`);
    }
    for (const [key, text] of Object.entries(SAME_EVERYWHERE)) assert.equal(table[key], text, key);
  });
}
