// The close rules through the test door's simulated close, and app_exit.
import assert from "node:assert/strict";
import { test } from "node:test";
import { invokeInPage, startDesktop, testDoor, withPage } from "./harness.mjs";

async function withDesktop(fn) {
  const desktop = await startDesktop();
  try {
    await fn(desktop);
  } finally {
    await desktop.stop();
  }
}

async function listenTo(page, names) {
  await page.evaluate(async (names) => {
    window.seen = [];
    for (const n of names) await window.velmoraShell.listen(n, (e) => window.seen.push(e));
  }, names);
}

// Polled with evaluate, which awaits the call's answer: waitForFunction would
// take the returned promise itself as a truthy value and not wait at all.
const running = async (page, field, n) => {
  const deadline = Date.now() + 30000;
  while (!(await page.evaluate(async ([f, k]) => (await window.velmoraShell.invoke("test_task_count", {}))[f] === k, [field, n]))) {
    if (Date.now() > deadline) throw new Error(`test_task_count never gave ${field} ${n}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
};

test("nothing running: the window closes, exit 0, no event, no line", async () => {
  await withDesktop(async (desktop) => {
    await withPage(desktop, async (page) => {
      await listenTo(page, ["close-blocked", "close-confirm-download"]);
      assert.deepEqual(await testDoor(desktop, "close"), { kept: false });
      assert.deepEqual(await desktop.exited, { code: 0, signal: null });
      assert.deepEqual(await page.evaluate(() => window.seen), []);
      assert.ok(!desktop.stderr.has("closing the window"));
    });
  });
});

test("a drive write refuses the close, with or without tasks", async () => {
  await withDesktop(async (desktop) => {
    await withPage(desktop, async (page) => {
      await listenTo(page, ["close-blocked", "close-confirm-download"]);
      invokeInPage(page, "test_drive_write", {}).catch(() => {});
      await running(page, "driveWriting", 1);
      assert.deepEqual(await testDoor(desktop, "close"), { kept: true });
      invokeInPage(page, "test_task", { kind: "github_build" }).catch(() => {});
      await running(page, "running", 1);
      assert.deepEqual(await testDoor(desktop, "close"), { kept: true });
      await page.waitForFunction(() => window.seen.length === 2);
      assert.deepEqual(await page.evaluate(() => window.seen), [
        { event: "close-blocked", payload: null },
        { event: "close-blocked", payload: null },
      ]);
      const refusal = "INFO velmora_desktop::main: closing the window was refused: a change is being written onto a drive";
      assert.equal(desktop.stderr.lines.filter((l) => l.includes(refusal)).length, 2);
      // app_exit is refused too, and nothing was cancelled.
      assert.deepEqual(await invokeInPage(page, "app_exit"), {
        ok: false, error: { code: "busy", message: "a change is being written onto the drive; wait until it has finished" },
      });
      assert.equal(desktop.child.exitCode, null);
      assert.ok(!desktop.stderr.has("cancelling"));
    });
  });
});

test("running tasks ask first, naming the oldest, once per request", async () => {
  await withDesktop(async (desktop) => {
    await withPage(desktop, async (page) => {
      await listenTo(page, ["close-blocked", "close-confirm-download"]);
      invokeInPage(page, "test_task", { kind: "catalog" }).catch(() => {});
      await running(page, "running", 1);
      invokeInPage(page, "test_task", { kind: "github_build" }).catch(() => {});
      await running(page, "running", 2);
      for (let i = 0; i < 3; i++) assert.deepEqual(await testDoor(desktop, "close"), { kept: true });
      await page.waitForFunction(() => window.seen.length === 3);
      assert.deepEqual(await page.evaluate(() => window.seen), Array(3).fill({ event: "close-confirm-download", payload: { task: "catalog" } }));
      await desktop.stderr.wait("INFO velmora_desktop::main: closing the window: asking first, a task runs task=catalog");
      // The page's answer when the person agrees: cancel everything, leave.
      const cancelled = await invokeInPage(page, "cancel_task", {});
      assert.deepEqual(cancelled, { ok: true, value: { ok: true, cancelled: 2 } });
      await running(page, "running", 0);
      assert.deepEqual(await invokeInPage(page, "app_exit"), { ok: true, value: { ok: true } });
      assert.deepEqual(await desktop.exited, { code: 0, signal: null });
      await desktop.stderr.wait("INFO velmora_desktop::commands: the app closes at the user's request cancelled=0");
    });
  });
});

test("app_exit cancels what runs and its answer reaches the page", async () => {
  await withDesktop(async (desktop) => {
    await withPage(desktop, async (page) => {
      invokeInPage(page, "test_task", { kind: "github_fetch" }).catch(() => {});
      await running(page, "running", 1);
      assert.deepEqual(await invokeInPage(page, "app_exit"), { ok: true, value: { ok: true } });
      assert.deepEqual(await desktop.exited, { code: 0, signal: null });
      await desktop.stderr.wait("INFO velmora_desktop::commands: the app closes at the user's request cancelled=1");
    });
  });
});

test("SIGTERM leaves after the drive write has ended", async () => {
  await withDesktop(async (desktop) => {
    await withPage(desktop, async (page) => {
      invokeInPage(page, "test_drive_write", {}).catch(() => {});
      await running(page, "driveWriting", 1);
      desktop.child.kill("SIGTERM");
      await desktop.stderr.wait("leaving waits for a change being written onto a drive");
      assert.equal(desktop.child.exitCode, null);
      await invokeInPage(page, "test_release", {});
      assert.deepEqual(await desktop.exited, { code: 0, signal: null });
    });
  });
});
