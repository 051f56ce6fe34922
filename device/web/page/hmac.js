// HMAC-SHA256 with a block of 64 bytes. A key given as text is its UTF-8
// bytes as they stand: the 64-digit hex keys of pairing and sessions are 64
// key bytes, never the 32 bytes their digits denote, as on the device.
import { bytesOf, sha256, toHex } from "./sha256.js";

export function hmacSha256(key, message) {
  let k = bytesOf(key);
  const m = bytesOf(message);
  if (k.length > 64) k = sha256(k);
  const inner = new Uint8Array(64 + m.length);
  const outer = new Uint8Array(64 + 32);
  for (let i = 0; i < 64; i++) {
    const b = i < k.length ? k[i] : 0;
    inner[i] = b ^ 0x36;
    outer[i] = b ^ 0x5c;
  }
  inner.set(m, 64);
  outer.set(sha256(inner), 64);
  return sha256(outer);
}

export function hmacSha256Hex(key, message) {
  return toHex(hmacSha256(key, message));
}
