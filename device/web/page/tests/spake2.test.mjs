import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, webcrypto } from "node:crypto";
import { finishPairing, startPairing } from "../spake2.js";
import { askDevice, deviceSkip, scalarHex } from "./device_oracle.mjs";

const BASE = "5866666666666666666666666666666666666666666666666666666666666666";
const M = "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
const N = "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";
const NEUTRAL = "01" + "0".repeat(62);
const ORDER_8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
const sha = (text) => createHash("sha256").update(text, "utf8").digest("hex");
const wHex = (pin) => sha("velmora-pair1|" + pin);  // the device's unreduced w

// Browsers have crypto.getRandomValues; Node 18 has it only under node:crypto.
globalThis.crypto ??= webcrypto;

const PINS = ["000000", "123456", "999999", "480213", "071100"];

test("a pairing with the device agrees on both confirmations and the device key", { skip: deviceSkip }, () => {
  const starts = PINS.map((pin) => startPairing(pin));
  const device = askDevice(starts.map(({ share }, i) => `respond ${PINS[i]} ${share}`));
  device.forEach((answer, i) => {
    assert.notEqual(answer.r, null, `the device takes the share for ${PINS[i]}`);
    const ours = finishPairing(starts[i].state, answer.deviceShare);
    assert.notEqual(ours, null);
    assert.equal(ours.clientConfirm, answer.expectedClientConfirm, PINS[i]);
    assert.equal(ours.expectedDeviceConfirm, answer.deviceConfirm, PINS[i]);
    assert.equal(ours.deviceKey, sha(answer.token), PINS[i]);
  });
});

test("the share is [x]B + [w]M, with a fresh x every time", { skip: deviceSkip }, () => {
  const a = startPairing("123456");
  const b = startPairing("123456");
  assert.notEqual(a.share, b.share);
  for (const { share, state } of [a, b]) {
    const [xB, wM] = askDevice([`mult ${BASE} ${scalarHex(state.x)}`, `mult ${M} ${wHex("123456")}`]);
    const [sum] = askDevice([`add ${xB.r} ${wM.r}`]);
    assert.equal(share, sum.r);
  }
});

test("a wrong PIN makes every value disagree", { skip: deviceSkip }, () => {
  const { share, state } = startPairing("123456");
  const [answer] = askDevice([`respond 123457 ${share}`]);
  const ours = finishPairing(state, answer.deviceShare);
  assert.notEqual(ours, null, "a wrong PIN is only found by the confirmations");
  assert.notEqual(ours.clientConfirm, answer.expectedClientConfirm);
  assert.notEqual(ours.expectedDeviceConfirm, answer.deviceConfirm);
  assert.notEqual(ours.deviceKey, sha(answer.token));
});

test("a device share that is no canonical point, the neutral element or gives a neutral Z is refused", { skip: deviceSkip }, () => {
  const pin = "246810";
  const { share, state } = startPairing(pin);
  // [w]N, and [w]N plus a point of order 8, make Z the neutral element.
  const [wN] = askDevice([`mult ${N} ${wHex(pin)}`]);
  const [wNSmall] = askDevice([`add ${wN.r} ${ORDER_8}`]);
  const refused = [
    ["upper case", M.toUpperCase()],
    ["63 digits", M.slice(1)],
    ["y = p", "ed" + "f".repeat(60) + "7f"],
    ["x = 0 with the sign bit", "01" + "0".repeat(60) + "80"],
    ["the neutral element", NEUTRAL],
    ["[w]N", wN.r],
    ["[w]N plus a point of order 8", wNSmall.r],
    ["not a text", null],
  ];
  for (const [what, hex] of refused) assert.equal(finishPairing(state, hex), null, what);
  // The refusals leave the state as it was: the device's real answer still pairs.
  const [answer] = askDevice([`respond ${pin} ${share}`]);
  assert.equal(finishPairing(state, answer.deviceShare).clientConfirm, answer.expectedClientConfirm);
});

test("a PIN that is not 6 digits is refused before anything is computed", () => {
  for (const pin of ["12345", "1234567", "12a456", " 123456", "123456 ", "１２３４５６", "", 123456, null]) {
    assert.throws(() => startPairing(pin), RangeError, JSON.stringify(pin));
  }
});
