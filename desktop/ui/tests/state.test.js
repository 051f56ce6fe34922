// The saved guide as the page reads it, and the busy guard.
import assert from "node:assert/strict";
import { test } from "node:test";
import { isRunning, onRunningChange, runGuarded, runningKeys } from "../guard.js";
import { readGuide } from "../state.js";

test("readGuide", () => {
  const cases = [
    [{ step: "ready", viaCable: false, demoInstalled: true, at: 5 }, { step: "launch", viaCable: false, demoInstalled: true, at: 5 }],
    [{ step: "install" }, { step: "install", viaCable: true, demoInstalled: false, at: 0 }],
    [{ step: "eject", viaCable: "no", demoInstalled: "yes", at: "7" }, { step: "eject", viaCable: true, demoInstalled: false, at: 0 }],
    [{ viaCable: true }, null], [{ step: "" }, null], [{ step: 3 }, null], [null, null], ["play", null], [["play"], null],
  ];
  for (const [saved, expected] of cases) assert.deepEqual(readGuide(saved), expected, JSON.stringify(saved));
});

// The guard needs only what a button has: disabled and aria-busy.
const button = () => ({
  disabled: false, attributes: {},
  setAttribute(n, v) { this.attributes[n] = v; }, removeAttribute(n) { delete this.attributes[n]; },
});

test("runGuarded: one job per button and per key, released after failure too", async () => {
  const changes = [];
  onRunningChange(() => changes.push(runningKeys()));
  const a = button();
  const b = button();
  let release;
  const first = runGuarded(a, () => new Promise((resolve) => { release = resolve; }), "update-all");
  assert.equal(a.disabled, true);
  assert.equal(a.attributes["aria-busy"], "true");
  assert.equal(isRunning("update-all"), true);
  assert.equal(await runGuarded(a, () => "again"), undefined, "the disabled button does nothing");
  assert.equal(await runGuarded(b, () => "same key", "update-all"), undefined, "the running key does nothing");
  assert.equal(b.disabled, false);
  assert.equal(await runGuarded(b, () => "other key", "catalog|quellis"), "other key");
  release("done");
  assert.equal(await first, "done");
  assert.equal(a.disabled, false);
  assert.deepEqual(a.attributes, {});
  await assert.rejects(runGuarded(a, () => Promise.reject(new Error("failed")), "k"), /failed/);
  assert.equal(a.disabled, false);
  assert.deepEqual(runningKeys(), []);
  assert.deepEqual(changes, [["update-all"], [], []]);
});
