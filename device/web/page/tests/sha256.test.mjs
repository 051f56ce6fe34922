import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { sha256, sha256Hex } from "../sha256.js";

const oracle = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("FIPS 180-4 vectors", () => {
  const vectors = [
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"],
    ["a".repeat(1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ];
  for (const [text, digest] of vectors) {
    assert.equal(sha256Hex(text), digest, `"${text.slice(0, 20)}" (${text.length} bytes)`);
    assert.deepEqual(sha256(new TextEncoder().encode(text)), Uint8Array.from(Buffer.from(digest, "hex")));
  }
});

test("node:crypto agrees on random inputs of every length from 0 to 300 bytes, also as views into a larger buffer", () => {
  const pool = new Uint8Array(randomBytes(400));
  for (let n = 0; n <= 300; n++) {
    const own = new Uint8Array(randomBytes(n));
    assert.equal(sha256Hex(own), oracle(own), `${n} bytes`);
    const view = pool.subarray(n % 97, n % 97 + n);
    assert.equal(sha256Hex(view), oracle(view), `${n} bytes at offset ${n % 97}`);
  }
});

test("node:crypto agrees on 1 MiB", () => {
  const bytes = new Uint8Array(randomBytes(1 << 20));
  assert.equal(sha256Hex(bytes), oracle(bytes));
});

test("texts are hashed as their UTF-8 bytes", () => {
  for (const text of ["é", "€ 12", "😀|velmora", "\u0000\u007f\u0080"]) {
    assert.equal(sha256Hex(text), oracle(Buffer.from(text, "utf8")), JSON.stringify(text));
  }
});

test("anything but a text or bytes is refused", () => {
  for (const bad of [undefined, null, 12, [1, 2], new ArrayBuffer(4), new Uint16Array(2)]) {
    assert.throws(() => sha256Hex(bad), TypeError);
    assert.throws(() => sha256(bad), TypeError);
  }
  assert.throws(() => sha256("abc"), TypeError);
});
