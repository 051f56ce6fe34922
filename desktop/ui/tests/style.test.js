// What the translated tables keep from English as written: the MPC's own
// screen words, the product names, the red screen in the language's own
// quotation marks, the start screen's choice quoted by its own text, and
// the maker's site where the MPC software is to be updated.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EN, QUOTES } from "../i18n/i18n.js";
import { CODES, loadTable } from "./languages.js";

const KEPT = ["Menu", "STANDALONE", "CONTROLLER MODE", "NEW TRACK", "PLUGIN", "TRACK MIXER", "EFFECTS",
  "SELECT", "PREFERENCES", "ENHANCEMENTS", "Enable Enhancements", "External Plugin Support", "VORN",
  "Web access", "ON", "OFF", "Velmora", "Olvo Plugins", "OLVOMPC", "Quellis", "Ambrel", "Grizzet",
  "Tessarel", "Open MPC", "GitHub"];
// A kept word stands on its own: no letter glued to either side (no inflection).
const word = (w) => new RegExp(`(^|[^\\p{L}])${w}($|[^\\p{L}])`, "u");
const flat = (entry) => (typeof entry === "object" ? Object.values(entry) : [entry]).join("\n");
const SITE = /\b[a-z]+\.com\b/.exec(EN["prep.osHow2"])[0];

for (const code of CODES.filter((c) => c !== "en")) {
  test(`${code}: the MPC's words and the product names as written`, async () => {
    const table = await loadTable(code);
    const [open, close] = QUOTES[code];
    for (const [key, english] of Object.entries(EN)) {
      for (const w of KEPT) {
        if (word(w).test(flat(english))) assert.match(flat(table[key]), word(w), `${key}: ${w}`);
      }
    }
    assert.ok(table["s5.i4"].includes(`${open}Looking for computer${close}`), "s5.i4");
    assert.ok(table["err.vorn_old"].includes(`${open}${table["start.installTitle"]}${close}`), "err.vorn_old");
    for (const key of ["prep.osHow2", "trouble.m3", "mpcOs.old"]) assert.ok(table[key].includes(SITE), key);
  });
}
