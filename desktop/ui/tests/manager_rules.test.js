// The Wi-Fi manager's rules and the cable rows as plain functions: history
// keys and the tracker, the two version banners, the included packages
// beside the device's catalog and rows, the update count, and the state of
// a device that answers with lists that are not lists.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { cableRow } from "../screens/manager_cable.js";
import { sourcesValid } from "../screens/manager.js";
import { uiState } from "../state.js";
import {
  historyKeys, makeHistoryTracker, markIncludedUpdates, mergeIncluded, missingIncluded, mpcSoftwareTooOld, normalizeState,
  vornTooOld, wifiUpdateCount,
} from "../screens/manager_wifi.js";
import { UI } from "./languages.js";

const QUELLIS = { id: "olvo-quellis", folder: "Olvo Plugins - VST - Quellis", name: "Quellis", latest: "1.2.0", bundled: true };
const VORN = { id: "olvompc-velmora", folder: "OLVOMPC - VST - Velmora", name: "Velmora", latest: "0.3.7", bundled: true };

test("historyKeys: equal entries are distinct keys, and a third equal one is new once", () => {
  const a = { time: "2026-12-27T10:00:00Z", ok: true, text: "Quellis installed" };
  const keys = historyKeys([a, { ...a }]);
  assert.equal(new Set(keys).size, 2);
  const tracker = makeHistoryTracker(keys);
  const third = { ...a };
  assert.deepEqual(tracker.take([third, a, { ...a }]), [third]);
  assert.deepEqual(tracker.take([third, a, { ...a }]), []);
  // No baseline: the first history only becomes the baseline.
  const fresh = makeHistoryTracker();
  assert.deepEqual(fresh.take([a]), []);
  assert.equal(fresh.take([{ time: "t2", ok: false, text: "x" }, a]).length, 1);
});

test("banners: MPC software below 3.10.1 and Velmora below 0.3.0", () => {
  const cases = [
    [mpcSoftwareTooOld, "3.9.4.1", true], [mpcSoftwareTooOld, "3.10.1.12", false], [mpcSoftwareTooOld, "abc", false],
    [mpcSoftwareTooOld, " 3.10.0 ", true], [mpcSoftwareTooOld, "3", false],
    [vornTooOld, "0.2.9", true], [vornTooOld, "0.3.0", false], [vornTooOld, "", false],
  ];
  for (const [fn, version, shown] of cases) assert.equal(fn(version), shown, `${fn.name}(${version})`);
});

test("mergeIncluded: an included package is listed once, and left out for a newer catalog one", () => {
  const same = { id: QUELLIS.id, folder: QUELLIS.folder, source: "main", latest: "1.2.0", installed: "1.0.0" };
  const other = { id: "zeta", folder: "Z - VST - Zeta", source: "main", latest: "2.0.0" };
  const rows = [{ name: "Quellis", folder: QUELLIS.folder, version: "1.1.0" }];
  const merged = mergeIncluded([same, other], [QUELLIS], rows);
  assert.deepEqual(merged.map((p) => [p.id, Boolean(p.bundled), p.installed ?? ""]), [[QUELLIS.id, true, "1.1.0"], ["zeta", false, ""]]);
  const newer = { ...same, latest: "1.3.0" };
  assert.deepEqual(mergeIncluded([newer, other], [QUELLIS], rows).map((p) => [p.id, Boolean(p.bundled)]), [[QUELLIS.id, false], ["zeta", false]]);
  assert.equal(mergeIncluded([], [QUELLIS], [])[0].installed, "");
});

test("markIncludedUpdates and the update count", () => {
  const vornRow = { name: "Velmora", folder: VORN.folder, version: "0.3.1", latest: "", update: false };
  const [marked] = markIncludedUpdates([vornRow], [VORN]);
  assert.deepEqual([marked.latest, marked.update, marked.olvoBundled, marked.isVorn], ["0.3.7", true, VORN.id, true]);
  const cases = [
    ["at the included version", { ...vornRow, version: "0.3.7" }, false],
    ["no version", { ...vornRow, version: "" }, false],
    ["the device offers as new", { ...vornRow, latest: "0.3.7", update: true }, false],
  ];
  for (const [why, row, bundled] of cases) assert.equal(Boolean(markIncludedUpdates([row], [VORN])[0].olvoBundled), bundled, why);
  // The device counted the Quellis row already; the included package is newer still and marks it again.
  const quellis = { name: "Quellis", folder: QUELLIS.folder, version: "1.0.0", latest: "1.1.0", update: true };
  const state = { updates: 1, installed: [quellis, vornRow] };
  assert.equal(wifiUpdateCount(state, [QUELLIS, VORN]), 2);
  assert.equal(wifiUpdateCount({ updates: "x", installed: [] }, [VORN]), 0);
  assert.equal(wifiUpdateCount(null, [VORN]), 0);
  assert.deepEqual(missingIncluded([quellis], [QUELLIS, VORN]).map((p) => p.id), [VORN.id]);
});

test("an included package without its zip: the device's copy is listed instead, and no update comes from it", () => {
  const gone = { ...QUELLIS, unavailable: true };
  const same = { id: QUELLIS.id, folder: QUELLIS.folder, source: "main", latest: "1.2.0" };
  assert.deepEqual(mergeIncluded([same], [gone], []).map((p) => [p.id, p.source ?? "", Boolean(p.unavailable)]), [[QUELLIS.id, "main", false]]);
  assert.deepEqual(mergeIncluded([], [gone], []).map((p) => [p.id, Boolean(p.unavailable)]), [[QUELLIS.id, true]]);
  const row = { name: "Quellis", folder: QUELLIS.folder, version: "1.0.0", latest: "", update: false };
  assert.equal(markIncludedUpdates([row], [gone])[0].update, false);
  assert.equal(wifiUpdateCount({ updates: 0, installed: [row] }, [gone]), 0);
  // By cable the drive names the package; the catalog's unavailable copy gives no latest.
  const record = { name: "Quellis", folder: QUELLIS.folder, version: "1.0.0", packageId: QUELLIS.id, packageSource: "Olvo Plugins" };
  const included = { source: "Olvo Plugins", id: QUELLIS.id, folder: QUELLIS.folder, latest: "1.2.0", bundled: true, versions: [] };
  for (const [why, catalog, update] of [["there", [included], true], ["unavailable", [{ ...included, unavailable: true }], false]]) {
    uiState.cable.catalog = catalog;
    assert.equal(cableRow(record, "/media/mpc", null).update, update, why);
  }
  uiState.cable.catalog = [];
});

test("normalizeState: lists that are not lists, or missing, become empty lists", () => {
  for (const answer of [null, "x", [], { installed: "x", backups: 3, drives: {}, history: null, job: [], settings: { sources: "y" } }]) {
    const s = normalizeState(answer);
    assert.deepEqual([s.installed, s.backups, s.drives, s.history, s.catalogErrors, s.settings.sources], [[], [], [], [], [], []]);
    assert.deepEqual(s.job, {});
  }
  assert.deepEqual(normalizeState({ installed: [{ name: "A" }, 3, null, ["x"]] }).installed, [{ name: "A" }]);
});

test("cable rows: the app's own Velmora package updates the device plugin's row", () => {
  const app = { version: "0.3.7" };
  const cases = [
    ["older Velmora", { name: "Velmora", folder: VORN.folder, version: "0.3.1" }, { update: true, vornBundled: true, latest: "0.3.7" }],
    ["same Velmora", { name: "Velmora", folder: VORN.folder, version: "0.3.7" }, { update: false, vornBundled: false, latest: "0.3.7" }],
    ["other plugin, newer", { name: "A", folder: "A", version: "1.0", latest: "1.1" }, { update: true, vornBundled: false, latest: "1.1" }],
    ["the drive's own word", { name: "A", folder: "A", version: "1.0", latest: "1.1", update: false }, { update: false, vornBundled: false, latest: "1.1" }],
  ];
  for (const [why, record, expected] of cases) {
    const row = cableRow(record, "/media/mpc", app);
    assert.deepEqual({ update: row.update, vornBundled: row.vornBundled, latest: row.latest }, expected, why);
  }
});

test("catalog sources need a name and an https address", () => {
  const good = { name: "Mine", url: "https://example.org/catalog.json" };
  const cases = [[[good], true], [[{ ...good, url: "http://example.org/c.json" }], false], [[{ ...good, name: " " }], false], [[], true]];
  for (const [list, ok] of cases) assert.equal(sourcesValid(list), ok, JSON.stringify(list));
});

test("the offer's picture is a 132 x 96 drawing", () => {
  const svg = fs.readFileSync(path.join(UI, "img/olvo-pack.svg"), "utf8");
  assert.match(svg, /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="132" height="96" viewBox="0 0 132 96"/);
});
