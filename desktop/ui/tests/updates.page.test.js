// The update notes. update_check and app_info are not in this backend yet:
// the recorder answers them ("0.2.0" offered; os as named per case).
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, waitInPage, withDesktop } from "./harness.js";

// The screens' own notes: one on the start screen, one in the manager
// (added here where the screen has none of its own yet).
const addNotes = (page) => page.evaluate(async () => {
  for (const id of ["screen-start", "screen-manager"]) {
    if (document.querySelector(`#${id} .update-note`)) continue;
    const box = document.createElement("div");
    box.className = "update-note";
    document.getElementById(id).append(box);
  }
  (await import("/updates.js")).renderUpdateNotes();
});
const notes = (page) => page.evaluate(() => [...document.querySelectorAll(".update-note")].map((n) => ({
  text: n.querySelector("p")?.textContent,
  buttons: [...n.querySelectorAll("button")].map((b) => b.textContent + (b.disabled ? " (disabled)" : "")),
})));

for (const c of [
  { os: "windows", buttons: ["Update now"] },
  { os: "linux", buttons: ["Get the new version"] },
]) {
  test(`with a newer version, os "${c.os}" offers ${c.buttons.join(", ")}`, async () => {
    await withDesktop({}, async (desktop) => {
      const answers = { ...startAnswers({ os: c.os, update: { value: "0.2.0" } }), app_update: { value: null } };
      const { page, recorder } = await openPage(desktop, { answers });
      await recorder.waitCall("app_info", 2);
      await waitInPage(page, async () => (await import("/updates.js")).updateState.latest === "0.2.0");
      await addNotes(page);
      const expected = { text: "Velmora 0.2.0 is out. Your settings stay.", buttons: c.buttons };
      assert.deepEqual(await notes(page), [expected, expected]);
      if (c.os !== "windows") {
        // The maker's page opens through the shell's opener.
        await page.click("#screen-start .update-note button");
        await desktop.stdout.wait("opened https://www.olvoplugins.com/velmora");
        return;
      }
      await page.click("#screen-start .update-note button");
      await recorder.waitCall("app_update");
      await recorder.deliver("app-update-progress", { done: 42, total: 100 });
      const working = { text: expected.text, buttons: ["Downloading… 42% (disabled)"] };
      assert.deepEqual(await notes(page), [working, working]);
      // A total of 0 tells nothing.
      await recorder.deliver("app-update-progress", { done: 50, total: 0 });
      assert.deepEqual(await notes(page), [working, working]);
    });
  });
}

test("a failed update start offers the other way too, and says why", async () => {
  await withDesktop({}, async (desktop) => {
    const answers = { ...startAnswers({ os: "windows", update: { value: "0.2.0" } }), app_update: { error: { code: "download", message: "x", params: { host: "dl.example" } } } };
    const { page, recorder } = await openPage(desktop, { answers });
    await recorder.waitCall("app_info", 2);
    await waitInPage(page, async () => (await import("/updates.js")).updateState.latest === "0.2.0");
    await addNotes(page);
    await page.click("#screen-start .update-note button");
    await page.waitForSelector("#toasts .toast.err");
    assert.equal(await page.textContent("#toasts .toast.err"), "The download from dl.example failed.");
    const expected = { text: "Velmora 0.2.0 is out. Your settings stay.", buttons: ["Get the new version", "Update now"] };
    assert.deepEqual(await notes(page), [expected, expected]);
  });
});

test("no newer version hides the notes", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("app_info", 2);
    await addNotes(page);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".update-note")].map((n) => n.hidden)), [true, true]);
  });
});
