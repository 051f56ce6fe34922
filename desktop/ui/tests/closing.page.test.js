// Closing the window while work runs, through the test door's close.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, testDoor, waitInPage, withDesktop } from "./harness.js";

const runningCount = (page, field, n) => waitInPage(page, async ([f, k]) => {
  const { callCommand } = await import("/bridge.js");
  return (await callCommand("test_task_count"))[f] === k;
}, [field, n]);

const startInPage = (page, cmd, args) => page.evaluate(([c, a]) => {
  import("/bridge.js").then(({ callCommand }) => callCommand(c, a).catch(() => {}));
}, [cmd, args]);

test("during a drive write the close is refused with the err toast", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    await startInPage(page, "test_drive_write", {});
    await runningCount(page, "driveWriting", 1);
    assert.deepEqual(await testDoor(desktop, "close"), { kept: true });
    await page.waitForSelector("#toasts .toast.err");
    assert.equal(await page.textContent("#toasts .toast.err"),
      "Wait until the installation finishes. Closing now could leave a half-copied plugin on the drive.");
    assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false);
    await startInPage(page, "test_release", {});
  });
});

test("a running build asks once; cancel and close cancels everything and exits 0", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    await startInPage(page, "test_task", { kind: "github_build" });
    await runningCount(page, "running", 1);
    for (let i = 0; i < 2; i++) assert.deepEqual(await testDoor(desktop, "close"), { kept: true });
    await page.waitForFunction(() => window.__rec.events.filter((e) => e.event === "close-confirm-download").length === 2);
    assert.deepEqual(await page.evaluate(() => window.__rec.events.filter((e) => e.event === "close-confirm-download").map((e) => e.payload)),
      [{ task: "github_build" }, { task: "github_build" }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("dialog[open]").length), 1);
    assert.equal(await page.textContent("#confirmTitle"), "Cancel the build and close?");
    assert.equal(await page.textContent("#confirmText"), "A build is still running. If you close now, it has to start from the beginning next time.");
    assert.equal(await page.textContent("#confirmNo"), "Keep it running");
    assert.equal(await page.textContent("#confirmYes"), "Cancel and close");
    await page.click("#confirmYes");
    assert.deepEqual(await desktop.exited, { code: 0, signal: null });
    // The page outlives the backend in its own browser: its record shows the order.
    const calls = (await recorder.calls()).filter((c) => c.cmd === "cancel_task" || c.cmd === "app_exit");
    assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [["cancel_task", {}], ["app_exit", {}]]);
    assert.ok(desktop.stderr.has("closing: the user cancels the running task"));
  });
});
