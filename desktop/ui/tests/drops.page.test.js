// Files dragged onto the window (the test door's drag events) and the
// diagnostics export through the save dialog's queued answer.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, testDoor, withDesktop } from "./harness.js";

test("a drag marks the body; a drop hands every path to the screen; an empty drop does nothing", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    await page.evaluate(async () => {
      const { registerScreen, showScreen } = await import("/routing.js");
      window.seenDrops = [];
      window.seenOver = [];
      registerScreen("start", { drop: (paths) => window.seenDrops.push(paths), dragOver: (on) => window.seenOver.push(on) });
      showScreen("start");
    });
    const bodyDrag = () => page.evaluate(() => document.body.classList.contains("drag"));
    const paths = ["/home/me/a.zip", "/home/me/b c.zip", "C:\\Users\\me\\d.zip"];
    await testDoor(desktop, "drag", { event: "drag-enter", paths });
    await page.waitForFunction(() => window.seenOver.length === 1);
    assert.equal(await bodyDrag(), true);
    await testDoor(desktop, "drag", { event: "drop", paths });
    await page.waitForFunction(() => window.seenDrops.length === 1);
    assert.equal(await bodyDrag(), false);
    assert.deepEqual(await page.evaluate(() => window.seenDrops), [paths]);
    await testDoor(desktop, "drag", { event: "drag-enter", paths: [] });
    await testDoor(desktop, "drag", { event: "drop", paths: [] });
    await page.waitForFunction(() => window.seenOver.length === 4);
    assert.deepEqual(await page.evaluate(() => [window.seenDrops.length, window.seenOver]), [1, [true, false, true, false]]);
    assert.equal(await bodyDrag(), false);
  });
});

test("a queued save answer without .zip exports to that name plus .zip", async () => {
  await withDesktop({}, async (desktop) => {
    // export_diagnostics is not in this backend yet: the recorder answers it.
    const answers = { ...startAnswers(), export_diagnostics: { value: "/tmp/velmora-test/out.zip" } };
    const { page, recorder } = await openPage(desktop, { answers });
    await recorder.waitCall("update_check");
    await testDoor(desktop, "dialog", { answer: "/tmp/velmora-test/out" });
    await page.evaluate(() => { import("/frame.js").then((m) => m.askExportDiagnostics()); });
    await page.waitForFunction(() => document.getElementById("confirm").open);
    assert.equal(await page.textContent("#confirmTitle"), "Export diagnostics?");
    await page.click("#confirmYes");
    await recorder.waitCall("export_diagnostics");
    const [save] = await recorder.calls("shell|dialog_save");
    assert.equal(save.args.options.defaultPath, "velmora-diagnostics.zip");
    assert.deepEqual(save.args.options.filters, [{ name: "Plugin package", extensions: ["zip"] }]);
    assert.deepEqual((await recorder.calls("export_diagnostics")).map((c) => c.args), [{ path: "/tmp/velmora-test/out.zip" }]);
    await page.waitForSelector("#toasts .toast.ok");
    assert.equal(await page.textContent("#toasts .toast.ok"), "The diagnostics are saved in /tmp/velmora-test/out.zip.");
  });
});
