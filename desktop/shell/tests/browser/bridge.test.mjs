// window.velmoraShell in a browser: what it offers, calls and their
// failures, events, dialogs, the opener and drags.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { DESKTOP, invokeInPage, startDesktop, testDoor, withPage } from "./harness.mjs";

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop.stop(); });

test("the page sees five facilities and no key", async () => {
  await withPage(desktop, async (page) => {
    const shape = await page.evaluate(() => ({
      keys: Object.keys(window.velmoraShell),
      dialog: Object.keys(window.velmoraShell.dialog),
      frozen: Object.isFrozen(window.velmoraShell),
      hash: location.hash,
      receiver: typeof window.__velmoraShellReceive,
    }));
    assert.deepEqual(shape, { keys: ["invoke", "listen", "dialog", "openUrl"], dialog: ["open", "save"], frozen: true, hash: "", receiver: "undefined" });
    // A reload keeps working without the key in the address.
    await page.reload();
    await page.waitForFunction(() => document.getElementById("status").textContent === "ready");
  });
});

test("log_ui: its refusal is the record, argument failures are texts", async () => {
  await withPage(desktop, async (page) => {
    const cases = [
      [{ level: "Warn", message: "x" }, { code: "invalid_input", message: 'unknown log level "Warn"' }],
      [{ level: "info" }, "command log_ui missing required key message"],
      [{ level: 5, message: "x" }, "invalid args `level` for command `log_ui`: invalid type: integer `5`, expected a string"],
    ];
    for (const [args, error] of cases) assert.deepEqual(await invokeInPage(page, "log_ui", args), { ok: false, error });
    assert.deepEqual(await invokeInPage(page, "nope", {}), { ok: false, error: "command nope not found" });
    const long = "é".repeat(2000) + "\t\n\u007f\u0085\u00a0";
    assert.deepEqual(await invokeInPage(page, "log_ui", { level: "warn", message: long }), { ok: true, value: { ok: true } });
    await desktop.stderr.wait(" WARN ui: " + "é".repeat(2000) + "…");
    assert.deepEqual(await invokeInPage(page, "log_ui", { level: "info", message: "a\tb\nc\u007fd\u0085e\u00a0f" }), { ok: true, value: { ok: true } });
    await desktop.stderr.wait(" INFO ui: a b c d e\u00a0f");
  });
});

test("bad calls get exactly one answer", async () => {
  await withPage(desktop, async (page) => {
    const answers = await page.evaluate(async () => {
      const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
      return Promise.all([
        settle(window.velmoraShell.invoke("log_ui", { level: 1n })),
        settle(window.velmoraShell.invoke("log_ui", new Uint8Array([1, 2]))),
        settle(window.velmoraShell.invoke("log_ui", [1, 2])),
        settle(window.velmoraShell.invoke("", {})),
      ]);
    });
    assert.equal(answers[0].ok, false);
    assert.match(answers[0].error, /BigInt/);
    assert.deepEqual(answers[1], { ok: false, error: "command log_ui expected a value for key level but the IPC call used a bytes payload" });
    assert.deepEqual(answers[2], { ok: false, error: "command log_ui missing required key level" });
    assert.deepEqual(answers[3], { ok: false, error: "the call has no command name" });
  });
});

test("a throwing body answers internal error while a slow call goes on", async () => {
  await withPage(desktop, async (page) => {
    const [slow, boom] = await page.evaluate(async () => {
      const shell = window.velmoraShell;
      const order = [];
      const slow = shell.invoke("test_sleep", { ms: 400 }).then((v) => (order.push("slow"), v));
      const boom = shell.invoke("test_throw", { message: "boom" }).catch((e) => (order.push("boom"), e));
      return [await slow, await boom, order];
    }).then(([s, b, order]) => { assert.deepEqual(order, ["boom", "slow"]); return [s, b]; });
    assert.deepEqual(boom, { code: "io", message: "internal error: boom" });
    assert.deepEqual(slow, { slept: 400 });
  });
});

test("tasks: ids count up, cancel_task stops them, an unknown kind is refused", async () => {
  await withPage(desktop, async (page) => {
    const result = await page.evaluate(async () => {
      const shell = window.velmoraShell;
      const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
      const running = async (n) => {
        while ((await shell.invoke("test_task_count", {})).running !== n) await new Promise((r) => setTimeout(r, 10));
      };
      const first = [];
      for (const kind of ["catalog", "github_build", "catalog"]) first.push(settle(shell.invoke("test_task", { kind })));
      await running(3);
      await shell.invoke("test_release", {});
      const ended = await Promise.all(first);
      await running(0);
      const second = [settle(shell.invoke("test_task", { kind: "catalog" })), settle(shell.invoke("test_task", { kind: "github_fetch" }))];
      await running(2);
      const unknown = await settle(shell.invoke("cancel_task", { kind: "build" }));
      const cancelled = await shell.invoke("cancel_task", { kind: null });
      return { first: ended, unknown, cancelled, second: await Promise.all(second) };
    });
    assert.deepEqual(result.first.map((r) => r.value.id).sort(), [1, 2, 3]);
    assert.deepEqual(result.unknown, { ok: false, error: { code: "invalid_input", message: 'unknown task "build" (catalog, github_fetch or github_build)' } });
    assert.deepEqual(result.cancelled, { ok: true, cancelled: 2 });
    const cancelledRecord = { code: "io", message: "cancelled", params: { cancelled: true } };
    assert.deepEqual(result.second, [{ ok: false, error: cancelledRecord }, { ok: false, error: cancelledRecord }]);
  });
});

test("events reach listeners until they unlisten", async () => {
  await withPage(desktop, async (page) => {
    const got = await page.evaluate(async () => {
      const shell = window.velmoraShell;
      const seen = [];
      const unlisten = await shell.listen("install-progress", (e) => seen.push(e));
      await shell.invoke("test_emit", { event: "install-progress", payload: { done: 1, total: 2, phase: "copy" } });
      await shell.invoke("test_emit", { event: "other", payload: 1 });
      await new Promise((r) => setTimeout(r, 200));
      unlisten();
      await shell.invoke("test_emit", { event: "install-progress", payload: null });
      await new Promise((r) => setTimeout(r, 200));
      const refused = await shell.invoke("test_emit", { event: "bad name!", payload: null }).catch((e) => e);
      return { seen, refused };
    });
    assert.deepEqual(got.seen, [{ event: "install-progress", payload: { done: 1, total: 2, phase: "copy" } }]);
    assert.deepEqual(got.refused, { code: "io", message: 'the event name "bad name!" is not allowed' });
  });
});

test("dialogs take the queued answers; the opener takes only https", async () => {
  await withPage(desktop, async (page) => {
    await testDoor(desktop, "dialog", { answer: "/tmp/Plugin.zip" });
    await testDoor(desktop, "dialog", { answer: "/tmp/out.json" });
    const got = await page.evaluate(async () => {
      const shell = window.velmoraShell;
      const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
      return [
        await settle(shell.dialog.open({ title: "Plugin package", filters: [{ name: "Plugin package", extensions: ["zip"] }] })),
        await settle(shell.dialog.save({ defaultPath: "out.json" })),
        await settle(shell.dialog.open()),
        await settle(shell.dialog.open({ filters: "zip" })),
        await settle(shell.openUrl("https://example.org/a")),
        await settle(shell.openUrl("http://example.org/a")),
        await settle(shell.openUrl("mailto:a@example.org")),
      ];
    });
    assert.deepEqual(got, [
      { ok: true, value: "/tmp/Plugin.zip" },
      { ok: true, value: "/tmp/out.json" },
      { ok: true, value: null },
      { ok: false, error: "invalid dialog options: filters is not a list" },
      { ok: true, value: null },
      { ok: false, error: "only https addresses can be opened" },
      { ok: false, error: "only https addresses can be opened" },
    ]);
    await desktop.stdout.wait("opened https://example.org/a");
    assert.ok(!desktop.stdout.has("opened http://"));
  });
});

test("window drops arrive as drag-enter, drop and drag-leave", async () => {
  await withPage(desktop, async (page) => {
    await page.evaluate(async () => {
      window.drags = [];
      for (const name of ["drag-enter", "drop", "drag-leave"]) await window.velmoraShell.listen(name, (e) => window.drags.push(e));
    });
    await testDoor(desktop, "drag", { event: "drag-enter", paths: ["/tmp/a.zip"] });
    await testDoor(desktop, "drag", { event: "drop", paths: ["/tmp/a.zip", "/tmp/b c.zip"] });
    await testDoor(desktop, "drag", { event: "drag-leave" });
    await page.waitForFunction(() => window.drags.length === 3);
    assert.deepEqual(await page.evaluate(() => window.drags), [
      { event: "drag-enter", payload: { paths: ["/tmp/a.zip"] } },
      { event: "drop", payload: { paths: ["/tmp/a.zip", "/tmp/b c.zip"] } },
      { event: "drag-leave", payload: null },
    ]);
  });
});

test("the front end of desktop/ui comes up and logs its start", async () => {
  const real = await startDesktop({ binary: DESKTOP });
  try {
    await withPage(real, async (page) => {
      await real.stderr.wait("ui: front end started");
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    });
  } finally {
    await real.stop();
  }
});
