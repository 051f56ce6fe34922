import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { hmacSha256, hmacSha256Hex } from "../hmac.js";

const oracle = (key, message) => createHmac("sha256", key).update(message).digest("hex");
const bytes = (hex) => new Uint8Array(Buffer.from(hex, "hex"));
const repeated = (byte, n) => new Uint8Array(n).fill(byte);

test("RFC 4231 test cases 1 to 7", () => {
  const key25 = Uint8Array.from({ length: 25 }, (_, i) => i + 1);
  const cases = [
    [repeated(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"],
    ["Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"],
    [repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"],
    [key25, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"],
    [repeated(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"],  // first 128 bits
    [repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"],
    [repeated(0xaa, 131),
      "This is a test using a larger than block-size key and a larger than block-size data. " +
        "The key needs to be hashed before being used by the HMAC algorithm.",
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"],
  ];
  cases.forEach(([key, message, mac], i) => {
    const hex = hmacSha256Hex(key, message);
    assert.equal(hex.slice(0, mac.length), mac, `case ${i + 1}`);
    assert.deepEqual(hmacSha256(key, message), bytes(hex));
  });
});

test("node:crypto agrees on random keys of 0 to 200 bytes (the 64 and 65 byte edges included) and random messages", () => {
  for (let n = 0; n <= 200; n++) {
    const key = new Uint8Array(randomBytes(n));
    const message = new Uint8Array(randomBytes((n * 37) % 301));
    assert.equal(hmacSha256Hex(key, message), oracle(key, message), `key of ${n} bytes`);
  }
});

test("a 64-digit hex text key is its 64 ASCII bytes, as the device uses it", () => {
  for (let i = 0; i < 50; i++) {
    const key = randomBytes(32).toString("hex");
    const message = "session|" + randomBytes(16).toString("hex") + "|" + randomBytes(16).toString("hex");
    const mac = hmacSha256Hex(key, message);
    assert.equal(mac, oracle(Buffer.from(key, "ascii"), message));
    assert.notEqual(mac, oracle(Buffer.from(key, "hex"), message), "not the bytes the digits denote");
  }
});

test("text keys and messages are their UTF-8 bytes", () => {
  const key = "clé €";
  const message = "answer\n1\n200\n😀";
  assert.equal(hmacSha256Hex(key, message), oracle(Buffer.from(key, "utf8"), Buffer.from(message, "utf8")));
  assert.equal(hmacSha256Hex("k".repeat(100), ""), oracle("k".repeat(100), ""));
});

test("anything but texts or bytes is refused", () => {
  for (const bad of [undefined, null, 7, [1]]) {
    assert.throws(() => hmacSha256Hex(bad, "m"), TypeError);
    assert.throws(() => hmacSha256Hex("k", bad), TypeError);
  }
});
