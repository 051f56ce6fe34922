import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { L, add, basePoint, isNeutral, negate, pointFromHex, pointToHex, scalarFromBytesLE, scalarMult } from "../ed25519.js";
import { askDevice, deviceSkip, scalarHex } from "./device_oracle.mjs";

const NEUTRAL = "01" + "0".repeat(62);
const BASE = "5866666666666666666666666666666666666666666666666666666666666666";
const M = "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
const N = "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";

// RFC 8032 section 7.1: secret keys and their public keys.
const RFC8032 = [
  ["9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"],
  ["4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"],
  ["c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"],
  ["f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"],
  ["833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"],
];

// The eight points of small order, with their orders.
const SMALL_ORDER = [
  [NEUTRAL, 1n],
  ["ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 2n],
  ["0000000000000000000000000000000000000000000000000000000000000000", 4n],
  ["0000000000000000000000000000000000000000000000000000000000000080", 4n],
  ["26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", 8n],
  ["26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", 8n],
  ["c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", 8n],
  ["c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", 8n],
];

const point = (hex) => {
  const p = pointFromHex(hex);
  assert.notEqual(p, null, `${hex} decodes`);
  return p;
};

test("the RFC 8032 public keys round-trip and are [a]B of their secret keys", () => {
  assert.equal(pointToHex(basePoint()), BASE);
  for (const [secret, publicKey] of RFC8032) {
    assert.equal(pointToHex(point(publicKey)), publicKey);
    const h = new Uint8Array(createHash("sha512").update(Buffer.from(secret, "hex")).digest());
    const a = h.slice(0, 32);
    a[0] &= 248;
    a[31] = (a[31] & 127) | 64;
    assert.equal(pointToHex(scalarMult(basePoint(), scalarFromBytesLE(a))), publicKey);
  }
});

test("[L] gives the neutral element for B, M and N; [L-1] and [L+1] give -P and P", () => {
  for (const hex of [BASE, M, N]) {
    const p = point(hex);
    assert.equal(pointToHex(scalarMult(p, L)), NEUTRAL, hex);
    assert.equal(isNeutral(scalarMult(p, L)), true);
    assert.equal(pointToHex(scalarMult(p, L + 1n)), hex);
    assert.equal(pointToHex(scalarMult(p, L - 1n)), pointToHex(negate(p)));
  }
});

test("points of small order decode, re-encode and have their order", () => {
  for (const [hex, order] of SMALL_ORDER) {
    const t = point(hex);
    assert.equal(pointToHex(t), hex);
    assert.equal(isNeutral(scalarMult(t, order)), true, `[${order}] ${hex}`);
    if (order > 1n) assert.equal(isNeutral(scalarMult(t, order / 2n)), false, `[${order / 2n}] ${hex}`);
    // Outside the prime subgroup [L] does not clear them; the scalar is never reduced.
    if (order > 1n) assert.equal(isNeutral(scalarMult(add(basePoint(), t), L)), false);
    assert.equal(isNeutral(scalarMult(add(basePoint(), t), 8n * L)), true);
  }
});

test("encodings that are not canonical or not points are refused", () => {
  const p = (2n ** 255n) - 19n;
  const refused = [
    ["upper case", M.toUpperCase()],
    ["one upper-case digit", M.replace("d0", "D0")],
    ["63 digits", BASE.slice(1)],
    ["65 digits", BASE + "0"],
    ["not hex", "g" + BASE.slice(1)],
    ["blank", " " + BASE.slice(1)],
    ["y = 2 has no x", "02" + "0".repeat(62)],
    ["x = 0 with the sign bit (y = 1)", "01" + "0".repeat(60) + "80"],
    ["x = 0 with the sign bit (y = -1)", "ec" + "f".repeat(62)],
    ["y = 2^255 - 1", "f".repeat(62) + "7f"],
  ];
  for (let i = 0n; i < 19n; i++) {
    const y = scalarHex(p + i);
    refused.push([`y = p + ${i}`, y]);
    refused.push([`y = p + ${i} with the sign bit`, y.slice(0, 62) + "ff"]);
  }
  for (const [what, hex] of refused) assert.equal(pointFromHex(hex), null, what);
  for (const bad of [undefined, null, 5, new Uint8Array(32), [BASE]]) assert.equal(pointFromHex(bad), null);
  if (!deviceSkip) {
    const device = askDevice(refused.map(([, hex]) => "decode " + hex));
    device.forEach((answer, i) => assert.equal(answer.r, null, `the device refuses ${refused[i][0]} too`));
  }
});

test("scalars: little-endian and not reduced; bad scalars and points are refused", () => {
  assert.equal(scalarFromBytesLE(new Uint8Array([1, 2])), 0x0201n);
  assert.equal(scalarFromBytesLE(new Uint8Array(32).fill(0xff)), (1n << 256n) - 1n);
  assert.equal(scalarFromBytesLE(new Uint8Array(0)), 0n);
  assert.throws(() => scalarMult(basePoint(), 3), RangeError);
  assert.throws(() => scalarMult(basePoint(), -1n), RangeError);
  assert.throws(() => scalarMult({ X: 0n, Y: 1n, Z: 1n, T: 0n }, 1n), TypeError);
  assert.throws(() => add(basePoint(), BASE), TypeError);
  assert.throws(() => pointToHex(null), TypeError);
  assert.throws(() => { basePoint().X = 0n; }, TypeError, "points are immutable");
});

test("the neutral element is recognised in any coordinates", () => {
  for (const hex of [BASE, M, N, ...RFC8032.map(([, pk]) => pk), ...SMALL_ORDER.map(([h]) => h)]) {
    const p = point(hex);
    const sum = add(scalarMult(p, 5n), negate(scalarMult(p, 5n)));
    assert.equal(isNeutral(sum), true, hex);
    assert.equal(pointToHex(sum), NEUTRAL);
    assert.equal(isNeutral(p), hex === NEUTRAL);
  }
});

// Points and scalars the device and the page must agree on: the fixed table.
// The device's build here is a sanitised debug one, so the table stays small.
const FIXED_POINTS = [BASE, M, N, ...RFC8032.map(([, pk]) => pk), ...SMALL_ORDER.map(([h]) => h),
  "0300000000000000000000000000000000000000000000000000000000000000",
  "0400000000000000000000000000000000000000000000000000000000000080"];
const FIXED_PARTNERS = [BASE, NEUTRAL, SMALL_ORDER[1][0], SMALL_ORDER[3][0], SMALL_ORDER[6][0]];
const FIXED_SCALARS = [0n, 2n, L + 1n, (1n << 256n) - 1n,
  0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefn];

// Every point with itself, its negation, the partners and the scalars.
function compareWithDevice(points, partners, scalars) {
  const commands = [];
  const ours = [];
  for (const p of points) {
    const pp = point(p);
    commands.push(`decode ${p}`, `neg ${p}`, `add ${p} ${p}`);
    ours.push(pointToHex(pp), pointToHex(negate(pp)), pointToHex(add(pp, pp)));
    for (const q of partners) {
      commands.push(`add ${p} ${q}`);
      ours.push(pointToHex(add(pp, point(q))));
    }
    for (const k of scalars) {
      commands.push(`mult ${p} ${scalarHex(k)}`);
      ours.push(pointToHex(scalarMult(pp, k)));
    }
  }
  const device = askDevice(commands);
  device.forEach((answer, i) => assert.equal(ours[i], answer.r, commands[i]));
}

test("add, negate and scalar multiplication match the device on the fixed table", { skip: deviceSkip }, () => {
  compareWithDevice(FIXED_POINTS, FIXED_PARTNERS, FIXED_SCALARS);
});

test("decoding, add, negate and scalar multiplication match the device on random points and scalars", { skip: deviceSkip }, () => {
  const encodings = Array.from({ length: 100 }, () => randomBytes(32).toString("hex"));
  const decoded = askDevice(encodings.map((hex) => `decode ${hex}`));
  const points = [];
  encodings.forEach((hex, i) => {
    const ours = pointFromHex(hex);
    assert.equal(ours === null ? null : pointToHex(ours), decoded[i].r, hex);
    if (ours !== null) points.push(pointToHex(ours));
  });
  assert.ok(points.length > 20, "about half of all encodings are points");
  const scalars = Array.from({ length: 2 }, () => scalarFromBytesLE(new Uint8Array(randomBytes(32))));
  compareWithDevice(points.slice(0, 8), points.slice(8, 14), scalars);
});
