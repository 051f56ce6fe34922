// The guide's pictures are all there: each MPC screen a 1024 x 640 WebP,
// each step and choice drawing an SVG.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { MPC_PICTURES } from "../dialogs.js";
import { GUIDE_STEPS } from "../screens/guide.js";
import { UI } from "./languages.js";

// VP8 (lossy) keeps the size at bytes 26..29 of the file, 14 bits each.
function webpSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString("latin1", 0, 4) + b.toString("latin1", 8, 16), "RIFFWEBPVP8 ", file);
  return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
}

test("every MPC picture is a 1024 x 640 WebP", () => {
  const keys = Object.keys(MPC_PICTURES);
  assert.equal(keys.length, 18);
  for (const key of keys) assert.deepEqual(webpSize(path.join(UI, MPC_PICTURES[key].file)), [1024, 640], key);
});

test("every step, the ready tip and both choices have their drawing", () => {
  const names = [...GUIDE_STEPS, "ready"].map((id) => `img/step-${id}.svg`).concat(["img/choice-connect.svg", "img/choice-install.svg"]);
  for (const name of names) assert.match(fs.readFileSync(path.join(UI, name), "utf8"), /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg"/, name);
});
