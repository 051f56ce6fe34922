// The drive picker's rules and cards, and the guide's connect step, on the
// real backend's drive list over a fake system tree.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, withDesktop } from "./harness.js";

// Only the update check, which would go out to the internet, is answered.
const ANSWERS = { update_check: NO_UPDATE };
const mpc = (id, extra = {}) => ({ id, kind: "mpc", ...extra });

const RULES = [
  { name: "of two MPC drives, the one with Velmora", fn: "pickMpcDrive", args: [[mpc("a"), mpc("b", { vornInstalled: "0.3.7" })]], expected: "b" },
  { name: "two cards, both with Velmora: none", fn: "pickMpcDrive",
    args: [[mpc("a", { vornInstalled: "1", mpcMedia: "card" }), mpc("b", { vornInstalled: "1", mpcMedia: "card" })]], expected: null },
  { name: "the one passed over does not count", fn: "pickMpcDrive", args: [[mpc("a"), mpc("b")], "a"], expected: "b" },
  { name: "spaceNeeded counts sizes above zero only", fn: "spaceNeeded", args: [[10000000, 0, null]], expected: 36777216 },
  { name: "a model of 65 characters is not shown", fn: "usbModel", args: [{ model: "M".repeat(65) }], expected: "" },
  { name: "a model with a tab is not shown", fn: "usbModel", args: [{ model: "MPC\tOne" }], expected: "" },
  { name: "a model is trimmed", fn: "usbModel", args: [{ model: "  MPC One  " }], expected: "MPC One" },
  { name: "total 0 never gives low_space", fn: "driveWarnings", args: [{ total: 0, free: 1 }, 100], expected: [] },
  { name: "free below needed gives low_space", fn: "driveWarnings", args: [{ total: 10, free: 1, fsWarning: "mpc_cannot_read" }, 100], expected: ["mpc_cannot_read", "low_space"] },
];

test("drive picker rules", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: ANSWERS });
    await recorder.waitCall("update_check");
    for (const c of RULES) {
      const got = await page.evaluate(async ([fn, args]) => (await import("/screens/drive_picker.js"))[fn](...args), [c.fn, c.args]);
      assert.deepEqual(got, c.expected, c.name);
    }
    // A model that is not shown gives "Your MPC" in the cable note.
    const text = await page.evaluate(async () => {
      const m = await import("/screens/drive_picker.js");
      const [n] = m.cableStateNotes({ supported: true, connected: true, model: "MPC\tOne" }, []);
      return n.querySelector("p").textContent;
    });
    assert.equal(text, "Your MPC is connected, but this computer sees none of its drives.");
  });
});

test("cards from the real list: a refused drive has its reason, no meter and cannot be picked; labels stay text", async () => {
  const system = makeFakeSystem();
  try {
    system.drive({ name: "sdb", label: "<b>MPC</b>", mpc: true });
    system.drive({ name: "sdc", label: "LOCKED", readOnly: true });
    await withDesktop({ settings: { lastHost: null }, env: system.env }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: ANSWERS });
      await recorder.waitCall("update_check");
      const cards = await page.evaluate(async () => {
        const m = await import("/screens/drive_picker.js");
        const { callCommand } = await import("/bridge.js");
        const drives = await callCommand("list_drives");
        const picked = [];
        const box = document.createElement("div");
        document.body.append(box);
        box.append(...m.driveListView(drives, null, (id) => picked.push(id), "", null, { open: true }));
        for (const c of box.querySelectorAll(".drive-card")) c.click();
        return { picked, drives, cards: [...box.querySelectorAll(".drive-card")].map((c) => ({
          refused: c.classList.contains("refused"), title: c.querySelector("strong").textContent, bold: c.querySelectorAll("b").length,
          kind: c.querySelector(".badge").textContent, reason: c.querySelector(".drive-reason")?.textContent ?? null,
          meter: c.querySelector(".meter") !== null, disabled: c.getAttribute("aria-disabled") })) };
      });
      assert.equal(cards.cards.length, 2, JSON.stringify(cards.drives));
      const [usable, refused] = cards.cards;
      assert.deepEqual([usable.refused, usable.title, usable.bold, usable.kind, usable.meter], [false, "<b>MPC</b>", 0, "MPC drive", true]);
      assert.deepEqual([refused.refused, refused.kind, refused.meter, refused.disabled], [true, "Cannot be used", false, "true"]);
      assert.ok(refused.reason && refused.reason.length > 0);
      assert.deepEqual(cards.picked, [cards.drives.find((d) => d.kind === "mpc").id]);
    });
  } finally {
    system.remove();
  }
});

test("usb_mpc_status failing on every pass is logged once; list_drives serves", async () => {
  await withDesktop({}, async (desktop) => {
    // A usb_mpc_status that fails on every pass.
    const answers = { ...ANSWERS, usb_mpc_status: { error: { code: "io", message: "no usb", params: {} } } };
    const { page, recorder } = await openPage(desktop, { answers });
    await recorder.waitCall("update_check");
    const results = await page.evaluate(async () => {
      const m = await import("/screens/drive_picker.js");
      return [await m.listDrivesWithUsb(), await m.listDrivesWithUsb(), await m.listDrivesWithUsb()].map((r) => [r.usb, Array.isArray(r.drives)]);
    });
    assert.deepEqual(results, [[null, true], [null, true], [null, true]]);
    const lines = (await recorder.calls("log_ui")).filter((c) => c.args.message.startsWith("usb_mpc_status failed, listing the drives only"));
    assert.equal(lines.length, 1);
    assert.equal((await recorder.calls("list_drives")).filter((c) => "result" in c).length >= 3, true);
  });
});
