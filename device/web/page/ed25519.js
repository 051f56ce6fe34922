// The edwards25519 group for the PIN pairing, in BigInt arithmetic mod
// p = 2^255 - 19. Points are immutable values in extended coordinates
// (x = X/Z, y = Y/Z, T = XY/Z) and travel as the 64 lower-case hex digits of
// their 32-byte encoding (little-endian y, the sign of x in the top bit).
// Nothing here is secret-independent in time; the browser gives no such
// guarantee anyway, and the pairing secrets live for one exchange only.
import { toHex } from "./sha256.js";

const P = (1n << 255n) - 19n;

// The order of the prime subgroup that B, M and N generate.
export const L = (1n << 252n) + 27742317777372353535851937790883648493n;

function mod(a) {
  const r = a % P;
  return r < 0n ? r + P : r;
}

function power(base, exponent) {
  let result = 1n;
  let b = mod(base);
  for (let e = exponent; e > 0n; e >>= 1n) {
    if (e & 1n) result = (result * b) % P;
    b = (b * b) % P;
  }
  return result;
}

function invert(a) {
  return power(a, P - 2n);
}

const D = mod(-121665n * invert(121666n));
const D2 = (2n * D) % P;
const SQRT_M1 = power(2n, (P - 1n) / 4n);

class Point {
  constructor(X, Y, Z, T) {
    this.X = X;
    this.Y = Y;
    this.Z = Z;
    this.T = T;
    Object.freeze(this);
  }
}

function checked(p) {
  if (!(p instanceof Point)) throw new TypeError("expected an edwards25519 point");
  return p;
}

// Little-endian bytes to an integer; the bytes are not reduced.
export function scalarFromBytesLE(bytes) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError("expected a Uint8Array");
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

// The point of a canonical encoding; null for anything else: not 64
// lower-case hex digits, y >= p, no x for this y, or x = 0 with the sign bit set.
export function pointFromHex(hex) {
  if (typeof hex !== "string" || !/^[0-9a-f]{64}$/.test(hex)) return null;
  const bytes = new Uint8Array(32);
  for (let i = 0; i < 32; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  const sign = bytes[31] >> 7;
  bytes[31] &= 0x7f;
  const y = scalarFromBytesLE(bytes);
  if (y >= P) return null;

  const y2 = (y * y) % P;
  const u = mod(y2 - 1n);
  const v = mod(D * y2 + 1n);
  const v3 = (v * v * v) % P;
  const v7 = (v3 * v3 * v) % P;
  let x = (u * v3 % P) * power(u * v7, (P - 5n) / 8n) % P;
  const vx2 = (v * x % P) * x % P;
  if (vx2 === u) {
    // x stands
  } else if (vx2 === mod(-u)) {
    x = (x * SQRT_M1) % P;
  } else {
    return null;
  }
  if (x === 0n && sign === 1) return null;
  if (Number(x & 1n) !== sign) x = P - x;
  const point = new Point(x, y, 1n, (x * y) % P);
  // The rules above already make the encoding unique; this keeps it so.
  return pointToHex(point) === hex ? point : null;
}

export function pointToHex(p) {
  checked(p);
  const zInverse = invert(p.Z);
  const x = (p.X * zInverse) % P;
  let y = (p.Y * zInverse) % P;
  const bytes = new Uint8Array(32);
  for (let i = 0; i < 32; i++, y >>= 8n) bytes[i] = Number(y & 0xffn);
  bytes[31] |= Number(x & 1n) << 7;
  return toHex(bytes);
}

// The complete addition law for a = -1 (it also doubles: add(p, p)).
export function add(p, q) {
  checked(p);
  checked(q);
  const a = mod(p.Y - p.X) * mod(q.Y - q.X) % P;
  const b = (p.Y + p.X) * (q.Y + q.X) % P;
  const c = (p.T * D2 % P) * q.T % P;
  const d = 2n * p.Z * q.Z % P;
  const e = mod(b - a);
  const f = mod(d - c);
  const g = (d + c) % P;
  const h = (b + a) % P;
  return new Point(e * f % P, g * h % P, f * g % P, e * h % P);
}

export function negate(p) {
  checked(p);
  return new Point(mod(-p.X), p.Y, p.Z, mod(-p.T));
}

const NEUTRAL = new Point(0n, 1n, 1n, 0n);

export function isNeutral(p) {
  checked(p);
  return p.X % P === 0n && mod(p.Y - p.Z) === 0n;
}

// [k]P for any k >= 0, taken exactly as given: no clamping, no reduction,
// so points outside the prime subgroup keep their small-order part.
export function scalarMult(p, k) {
  checked(p);
  if (typeof k !== "bigint" || k < 0n) throw new RangeError("expected a BigInt scalar of 0 or more");
  let result = NEUTRAL;
  for (let i = BigInt(k.toString(2).length) - 1n; i >= 0n; i--) {
    result = add(result, result);
    if ((k >> i) & 1n) result = add(result, p);
  }
  return result;
}

const BASE = pointFromHex("5866666666666666666666666666666666666666666666666666666666666666");

export function basePoint() {
  return BASE;
}
