// Start-up failures: each ends the program with one line on the standard
// error stream, before any window or address line.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { runDesktop, startDesktop } from "./harness.mjs";

test("a context that fails: one line, status 101, no window", async () => {
  const run = await runDesktop({ env: { VELMORA_TEST_CONTEXT_PANIC: "1" } });
  assert.deepEqual(run, { code: 101, stdout: [], stderr: ["the generated context panicked during its creation: a test asked the context to fail"] });
});

test("a context thread that cannot start", async () => {
  const run = await runDesktop({ env: { VELMORA_TEST_CONTEXT_THREAD_FAIL: "1" } });
  assert.equal(run.code, 101);
  assert.deepEqual(run.stdout, []);
  assert.equal(run.stderr.length, 1);
  assert.match(run.stderr[0], /^unable to create thread with 8MiB stack: \S.+$/);
});

test("a set-up step that fails", async () => {
  const run = await runDesktop({ env: { VELMORA_TEST_SETUP_FAIL: "cannot create the log folder /x: Permission denied" } });
  assert.equal(run.code, 101);
  assert.deepEqual(run.stderr, ["Failed to setup app: cannot create the log folder /x: Permission denied"]);
});

test("the window door without a display", async () => {
  const run = await runDesktop({ args: ["--test"], removeEnv: ["DISPLAY", "WAYLAND_DISPLAY"] });
  assert.equal(run.code, 101);
  assert.deepEqual(run.stdout, []);
  assert.equal(run.stderr.length, 1);
  assert.match(run.stderr[0], /^error while running Velmora: \S.+$/);
});

test("test hooks need --test", async () => {
  // Without --test the hook is not read; the program comes up as usual.
  const desktop = await startDesktop({ args: ["--serve"], env: { VELMORA_TEST_CONTEXT_PANIC: "1", VELMORA_TEST_SETUP_FAIL: "x" } });
  // Without --test the log goes only to its file.
  const logs = path.join(desktop.home, "data", "com.olvoplugins.velmora", "logs");
  const started = () => fs.existsSync(logs) && fs.readdirSync(logs).some((n) => fs.readFileSync(path.join(logs, n), "utf8").includes("Velmora for PC started"));
  for (let i = 0; i < 150 && !started(); i++) await new Promise((r) => setTimeout(r, 100));
  const ok = started();
  await desktop.stop();
  assert.ok(ok, "the first line is in the log file");
  const bad = await runDesktop({ args: ["--serve", "--port", "70000"] });
  assert.deepEqual(bad, { code: 2, stdout: [], stderr: ["Velmora: the port must be a number from 1 to 65535"] });
});
