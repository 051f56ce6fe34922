// The device's own arithmetic (point_vectors, built with the device code) as
// the oracle of the page's units. ctest names the program in
// VORN_POINT_VECTORS; run by hand without it, the comparisons are skipped.
import { spawnSync } from "node:child_process";
import assert from "node:assert/strict";

const program = process.env.VORN_POINT_VECTORS;

export const deviceSkip = program ? false : "VORN_POINT_VECTORS is not set: run through ctest to compare with the device";

// One answer object per command, in order.
export function askDevice(commands) {
  const run = spawnSync(program, [], { input: commands.join("\n") + "\n", encoding: "utf8", maxBuffer: 64 << 20 });
  if (run.error) throw run.error;
  assert.equal(run.status, 0, `${program} failed: ${run.stderr}`);
  const lines = run.stdout.split("\n").filter((line) => line !== "");
  assert.equal(lines.length, commands.length, "one answer per command");
  return lines.map((line) => JSON.parse(line));
}

// 64 hex digits of k as 32 little-endian bytes (k below 2^256).
export function scalarHex(k) {
  let hex = "";
  for (let i = 0; i < 32; i++) {
    const b = Number(k & 0xffn);
    hex += (b < 16 ? "0" : "") + b.toString(16);
    k >>= 8n;
  }
  return hex;
}
