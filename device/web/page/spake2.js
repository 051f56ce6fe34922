// The browser's half of PIN pairing: SPAKE2 over edwards25519, the browser
// using M and the device N. Neither the PIN nor the token travels.
//
// What the page gets from here (api.js):
//   startPairing(pin)            -> { share, state }  // share: 64 hex digits, sent as {"share"}
//   finishPairing(state, shareS) -> { clientConfirm, expectedDeviceConfirm, deviceKey }, or null when
//                                   the device's share is no canonical point or the neutral element,
//                                   or the shared point is the neutral element (a broken or hostile
//                                   answer).
// The state holds the secret scalar: keep it in memory for the one exchange only.
// The session derivations (key id, proofs, session key, request and answer
// signatures) are plain sha256Hex / hmacSha256Hex texts and live in api.js.
import { bytesOf, sha256, sha256Hex, toHex } from "./sha256.js";
import { hmacSha256Hex } from "./hmac.js";
import { L, add, basePoint, isNeutral, negate, pointFromHex, pointToHex, scalarFromBytesLE, scalarMult } from "./ed25519.js";

const CONTEXT = "velmora-pair1|";
const M = pointFromHex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
const N = pointFromHex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");

// A uniform nonzero scalar mod L: 64 random bytes make the bias of the
// reduction negligible.
function randomScalar() {
  for (;;) {
    const bytes = new Uint8Array(64);
    globalThis.crypto.getRandomValues(bytes);
    const x = scalarFromBytesLE(bytes) % L;
    if (x !== 0n) return x;
  }
}

// pin: the 6 digits as typed (the caller trims blanks); anything else throws.
export function startPairing(pin) {
  if (typeof pin !== "string" || !/^[0-9]{6}$/.test(pin)) throw new RangeError("the PIN has 6 digits");
  const digest = sha256(bytesOf(CONTEXT + pin));
  const wText = toHex(digest);
  const w = scalarFromBytesLE(digest) % L;
  const x = randomScalar();
  const share = pointToHex(add(scalarMult(basePoint(), x), scalarMult(M, w)));
  return { share, state: { share, wText, w, x } };
}

export function finishPairing(state, deviceShareHex) {
  const s = pointFromHex(deviceShareHex);
  // A real device's share is never the neutral element.
  if (s === null || isNeutral(s)) return null;
  // [8]([x](S - [w]N)): the cofactor as three doublings after [x], so a
  // small-order part of S is cleared the same way the device clears it.
  let z = scalarMult(add(s, negate(scalarMult(N, state.w))), state.x);
  for (let i = 0; i < 3; i++) z = add(z, z);
  if (isNeutral(z)) return null;
  const t = sha256Hex(CONTEXT + state.share + "|" + deviceShareHex + "|" + pointToHex(z) + "|" + state.wText);
  return {
    clientConfirm: hmacSha256Hex(t, "client"),
    expectedDeviceConfirm: hmacSha256Hex(t, "vorn"),
    deviceKey: sha256Hex(hmacSha256Hex(t, "token")),
  };
}
