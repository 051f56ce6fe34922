// The page's side of the device web API: pairing by PIN, the session with
// its signed requests and answers, and the checks on every answer before any
// of it is used. The device serves one connection at a time, so every call
// waits for the one before it.
//
// The device key is the only thing kept (localStorage, per origin). It is a
// credential: it never leaves this module but as the key of a proof or a
// derivation, and is never shown, logged or put in a URL.
import { sha256Hex, toHex } from "./sha256.js";
import { hmacSha256Hex } from "./hmac.js";
import { finishPairing, startPairing } from "./spake2.js";

const KEY_ITEM = "velmora.deviceKey";
const MAX_ERROR = 500;
const MAX_SIGNED_BODY = 65536;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// What went wrong, for the views: kind is one of
//   "offline"   the MPC does not answer (the call may be tried again)
//   "unpaired"  the MPC no longer knows this browser: pair again
//   "tampered"  an answer failed its checks; nothing of it was used
//   "device"    the MPC refused, with its own text (status kept)
//   "pairing"   a pairing step was refused (lockSeconds while pairing is closed)
export class ApiError extends Error {
  constructor(kind, message, status = 0, lockSeconds = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
    this.lockSeconds = lockSeconds;
  }
}

export const OFFLINE_TEXT = "The MPC does not answer. Trying again...";
const TAMPERED_TEXT = "The MPC's answer did not pass its check and was not used";

// A device text fit to show: control characters dropped, at most 500 characters.
export function cleanText(text) {
  // eslint-disable-next-line no-control-regex
  const clean = String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, "");
  const chars = Array.from(clean);
  return chars.length > MAX_ERROR ? chars.slice(0, MAX_ERROR).join("") : clean;
}

function errorText(body, status) {
  if (body && typeof body === "object" && typeof body.error === "string") {
    const text = cleanText(body.error);
    if (text !== "") return text;
  }
  return "HTTP " + status;
}

function randomHex(bytes) {
  const buffer = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(buffer);
  return toHex(buffer);
}

function isHex(text, length) {
  return typeof text === "string" && text.length === length && /^[0-9a-f]*$/.test(text);
}

// ---- the stored key ----

function storedKey() {
  try {
    const key = globalThis.localStorage.getItem(KEY_ITEM);
    return isHex(key, 64) ? key : "";
  } catch {
    return "";
  }
}

function storeKey(key) {
  try {
    globalThis.localStorage.setItem(KEY_ITEM, key);
  } catch {
    // Without storage the pairing lasts for this page only.
  }
}

function dropKey() {
  try {
    globalThis.localStorage.removeItem(KEY_ITEM);
  } catch {
    // nothing stored
  }
}

// ---- one request at a time ----

let line = Promise.resolve();

function serial(work) {
  const run = line.then(work, work);
  line = run.catch(() => {});
  return run;
}

// The bytes of one exchange. fetch only fails for a lost connection.
async function exchange(method, target, headers, body) {
  let response;
  try {
    response = await fetch(target, {
      method,
      headers,
      body: method === "POST" ? body : undefined,
      cache: "no-store",
      credentials: "omit",
      redirect: "error",
      referrerPolicy: "no-referrer",
    });
  } catch {
    throw new ApiError("offline", OFFLINE_TEXT);
  }
  let bytes;
  try {
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch {
    throw new ApiError("offline", OFFLINE_TEXT);
  }
  return { status: response.status, headers: response.headers, bytes };
}

function parseJson(bytes) {
  try {
    const value = JSON.parse(decoder.decode(bytes));
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// An open request (pairing and session opening): JSON in, JSON out.
async function openPost(target, object) {
  const { status, bytes } = await exchange("POST", target, { "Content-Type": "application/json" },
    encoder.encode(JSON.stringify(object)));
  return { status, body: parseJson(bytes) };
}

// ---- pairing ----

export function isPaired() {
  return storedKey() !== "";
}

// Pairs this browser with the PIN on the MPC's screen; resolves when the
// device key is stored.
export function pair(pinText) {
  return serial(async () => {
    const pin = String(pinText).trim();
    if (!/^[0-9]{6}$/.test(pin)) throw new ApiError("pairing", "The PIN has 6 digits");
    const { share, state } = startPairing(pin);
    const first = await openPost("/api/pair", { share });
    if (first.status !== 200) throw pairingError(first);
    const id = first.body && first.body.id;
    const deviceShare = first.body && first.body.share;
    if (!isHex(id, 32) || !isHex(deviceShare, 64)) throw new ApiError("tampered", TAMPERED_TEXT);
    const halves = finishPairing(state, deviceShare);
    if (halves === null) throw new ApiError("tampered", TAMPERED_TEXT);
    const second = await openPost("/api/pair", { id, confirm: halves.clientConfirm });
    if (second.status !== 200) throw pairingError(second);
    if (!second.body || second.body.confirm !== halves.expectedDeviceConfirm) {
      throw new ApiError("tampered", TAMPERED_TEXT);
    }
    storeKey(halves.deviceKey);
    session = null;
  });
}

function pairingError({ status, body }) {
  const lock = body && Number.isInteger(body.lockSeconds) && body.lockSeconds > 0 ? body.lockSeconds : 0;
  return new ApiError("pairing", errorText(body, status), status, lock);
}

// ---- the session ----

// This tab's session, in memory only: each tab has its own window of
// sequence numbers on the device.
let session = null;

async function openSession() {
  const key = storedKey();
  if (key === "") throw new ApiError("unpaired", "Pair this browser with the PIN on the MPC");
  const nonce = randomHex(16);
  const answer = await openPost("/api/session", {
    key: sha256Hex("id|" + key).slice(0, 16),
    nonce,
    proof: hmacSha256Hex(key, "open|" + nonce),
  });
  if (answer.status === 401) {
    // The MPC forgot this browser: its key opens nothing any more.
    dropKey();
    session = null;
    throw new ApiError("unpaired", "The MPC no longer knows this browser: pair it again");
  }
  if (answer.status !== 200 || !answer.body) {
    throw new ApiError("device", errorText(answer.body, answer.status), answer.status);
  }
  const { session: id, nonce: deviceNonce, proof } = answer.body;
  if (!isHex(id, 32) || !isHex(deviceNonce, 32) || proof !== hmacSha256Hex(key, "vorn|" + nonce + "|" + deviceNonce)) {
    throw new ApiError("tampered", TAMPERED_TEXT);
  }
  session = { id, key: hmacSha256Hex(key, "session|" + nonce + "|" + deviceNonce), seq: 0 };
}

async function signedOnce(method, target, bytes) {
  if (session === null) await openSession();
  const s = session;
  s.seq += 1;
  const seq = String(s.seq);
  const digest = sha256Hex(bytes);
  const headers = {
    "X-Vorn-Session": s.id,
    "X-Vorn-Seq": seq,
    "X-Vorn-Body": digest,
    "X-Vorn-Sign": hmacSha256Hex(s.key, "ask\n" + method + "\n" + target + "\n" + seq + "\n" + digest),
  };
  if (method === "POST") headers["Content-Type"] = "application/json";
  const answer = await exchange(method, target, headers, bytes);
  if (answer.status === 401) return { renew: true };
  const sign = answer.headers.get("X-Vorn-Sign");
  const expected = hmacSha256Hex(s.key, "answer\n" + seq + "\n" + answer.status + "\n" + sha256Hex(answer.bytes));
  if (sign !== expected) throw new ApiError("tampered", TAMPERED_TEXT, answer.status);
  const body = parseJson(answer.bytes);
  if (answer.status !== 200) throw new ApiError("device", errorText(body, answer.status), answer.status);
  if (body === null) throw new ApiError("tampered", TAMPERED_TEXT, answer.status);
  return { body };
}

// One signed call; a 401 on the session this tab holds (the device dropped
// it) opens a new one and tries once more.
function signed(method, target, object) {
  return serial(async () => {
    const bytes = method === "POST" ? encoder.encode(JSON.stringify(object || {})) : new Uint8Array(0);
    // The MPC reads signed bodies of less than 64 KiB.
    if (bytes.length >= MAX_SIGNED_BODY) throw new ApiError("device", "That is too much to send to the MPC at once");
    for (let attempt = 0; attempt < 2; attempt++) {
      const result = await signedOnce(method, target, bytes);
      if (!result.renew) return result.body;
      session = null;
    }
    throw new ApiError("device", "The MPC refused this browser's session", 401);
  });
}

export const getState = () => signed("GET", "/api/state");
export const getCatalog = () => signed("GET", "/api/catalog");
export const getLog = () => signed("GET", "/api/log");
export const post = (path, object) => signed("POST", path, object);

// Asks the MPC to forget this browser, then drops the key here whatever it
// answered: the user asked for the key to be gone.
export function forgetThisBrowser() {
  return signed("POST", "/api/forget-device", {}).finally(() => {
    dropKey();
    session = null;
  });
}
