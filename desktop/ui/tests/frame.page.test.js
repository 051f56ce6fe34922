// The frame on the page: toasts on the page's clock, the dialogs, and the
// real log_ui refusing a level.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, withDesktop } from "./harness.js";

const toastState = (page) => page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((e) => e.textContent + (e.classList.contains("leaving") ? " (leaving)" : "")));

test("toasts: a fifth drops the oldest at once; err stays 7000 ms, the others 4000 ms, then 250 ms leaving", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers(), clock: true });
    await recorder.waitCall("update_check");
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate(async () => {
      const { toast } = await import("/dialogs.js");
      for (const [text, kind] of [["one", "ok"], ["two", "err"], ["three", "info"], ["four", "err"], ["five", "ok"]]) toast(text, kind);
    });
    assert.deepEqual(await toastState(page), ["two", "three", "four", "five"]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((e) => e.getAttribute("role"))),
      ["alert", "status", "alert", "status"]);
    const steps = [
      [3999, ["two", "three", "four", "five"]],
      [1, ["two", "three (leaving)", "four", "five (leaving)"]],
      [250, ["two", "four"]],
      [2749, ["two", "four"]],
      [1, ["two (leaving)", "four (leaving)"]],
      [250, []],
    ];
    for (const [ms, expected] of steps) {
      await page.clock.runFor(ms);
      assert.deepEqual(await toastState(page), expected, `after ${ms} more ms`);
    }
    // A click sends one away early.
    await page.evaluate(async () => (await import("/dialogs.js")).toast("clicked", "ok"));
    await page.click("#toasts .toast");
    await page.clock.runFor(250);
    assert.deepEqual(await toastState(page), []);
  });
});

test("confirmDialog: a must-tick box holds the yes button; Escape answers false", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    const ask = (options) => page.evaluate(async (o) => {
      const { confirmDialog } = await import("/dialogs.js");
      window.answer = undefined;
      confirmDialog(o).then((a) => { window.answer = a; });
    }, options);
    const answer = () => page.waitForFunction(() => window.answer !== undefined).then(() => page.evaluate(() => window.answer));

    await ask({ title: "Remove it?", ok: "Remove", danger: true, check: "I know" });
    assert.equal(await page.isDisabled("#confirmYes"), true);
    assert.equal(await page.isHidden("#confirmText"), true);
    assert.equal(await page.textContent("#confirmNo"), "Cancel");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirmNo");
    assert.equal(await page.getAttribute("#confirmYes", "class"), "btn danger");
    await page.click("#confirmCheck");
    assert.equal(await page.isDisabled("#confirmYes"), false);
    await page.keyboard.press("Escape");
    assert.equal(await answer(), false);

    await ask({ title: "Go?", text: "Really.", ok: "Go", cancel: "Stay" });
    assert.equal(await page.isDisabled("#confirmYes"), false);
    assert.equal(await page.textContent("#confirmNo"), "Stay");
    await page.click("#confirmYes");
    assert.equal(await answer(), true);
  });
});

test("askCpuKind: a remembered answer needs no dialog; anything else asks", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    const drive = { label: "MPC", total: 1000 };
    const cases = [
      { stored: "arm64", force: false, expected: "arm64", asks: false },
      { stored: "arm64", force: true, click: "#arch32", expected: "arm32", asks: true },
      { stored: "arm65", force: false, click: "#arch64", expected: "arm64", asks: true },
      { stored: null, force: false, click: "#archCancel", expected: null, asks: true, keeps: null },
    ];
    for (const c of cases) {
      await page.evaluate(async ([d, c]) => {
        const key = "velmora.driveArch." + d.label + "|" + d.total;
        if (c.stored === null) localStorage.removeItem(key);
        else localStorage.setItem(key, c.stored);
        const { askCpuKind } = await import("/dialogs.js");
        window.answer = undefined;
        askCpuKind(d, c.force).then((a) => { window.answer = a; });
      }, [drive, c]);
      if (c.asks) {
        await page.waitForFunction(() => document.getElementById("archDialog").open);
        assert.equal(await page.evaluate(() => document.activeElement.id), "arch64");
        await page.click(c.click);
      }
      await page.waitForFunction(() => window.answer !== undefined);
      const [answer, open, stored] = await page.evaluate((d) => [window.answer, document.getElementById("archDialog").open,
        localStorage.getItem("velmora.driveArch." + d.label + "|" + d.total)], drive);
      assert.equal(answer, c.expected, JSON.stringify(c));
      assert.equal(open, false);
      assert.equal(stored, "keeps" in c ? c.keeps : c.expected ?? c.stored, JSON.stringify(c));
    }
  });
});

test("the real log_ui refuses an unknown level, and the page words it", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    const result = await page.evaluate(async () => {
      const { callCommand } = await import("/bridge.js");
      const { toError, errorText } = await import("/errors.js");
      try {
        await callCommand("log_ui", { level: "Warn", message: "x" });
        return null;
      } catch (err) {
        return { error: toError(err), text: errorText(err) };
      }
    });
    assert.deepEqual(result, {
      error: { code: "invalid_input", message: "unknown log level \"Warn\"", params: {} },
      text: "This value cannot be used.",
    });
  });
});

test("page building: texts stay text; signatures, progress, icons and notes", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    const result = await page.evaluate(async () => {
      const h = await import("/helpers.js");
      const hostile = "<img src=x onerror=\"window.hit=1\">";
      let clicks = 0;
      const item = h.el("button", { class: "btn", text: hostile, onclick: () => { clicks += 1; }, disabled: false, hidden: true, "data-x": 5 },
        [null, [false, "tail"]]);
      document.body.append(item);
      item.click();
      const box = h.el("div");
      let builds = 0;
      const build = () => { builds += 1; return [hostile, h.el("b", { text: "x" })]; };
      const firsts = [h.renderIfChanged(box, "en|1", build), h.renderIfChanged(box, "en|1", build)];
      delete box.dataset.sig;
      firsts.push(h.renderIfChanged(box, "en|1", build));
      document.body.append(h.progressBar("job", {}));
      const progress = [];
      for (const p of [42.25, 150, null]) {
        h.setProgress("job", p, "p " + p);
        const bar = document.querySelector("#job [role=progressbar]");
        progress.push([document.getElementById("jobBar").style.width, bar.getAttribute("aria-valuenow"), bar.classList.contains("indeterminate"),
          document.getElementById("jobText").textContent]);
      }
      h.setProgress("nothing-here", 5, "no error");
      const warn = h.note("warn", hostile, h.errorDetails("the detail"));
      return {
        text: item.textContent, attrs: [item.hasAttribute("disabled"), item.getAttribute("hidden"), item.getAttribute("data-x")],
        clicks, imgs: document.querySelectorAll("img[src=x]").length, boxText: box.textContent, builds, firsts, progress,
        icon: h.icon("nope").querySelector("path").getAttribute("d"), iconClass: h.icon("check", "big").getAttribute("class"),
        paths: Object.values(h.ICON_PATHS).every((d) => /^M[\d .,MLHVCSQTAZmlhvcsqtaz-]+$/.test(d)) && Object.keys(h.ICON_PATHS).length,
        note: [warn.className, warn.getAttribute("role"), warn.querySelector("summary").textContent, warn.querySelector("pre").textContent],
        details: h.errorDetails(""),
        hit: window.hit ?? null,
      };
    });
    assert.deepEqual(result, {
      text: "<img src=x onerror=\"window.hit=1\">tail", attrs: [false, "", "5"], clicks: 1, imgs: 0,
      boxText: "<img src=x onerror=\"window.hit=1\">x", builds: 2, firsts: [true, false, true],
      progress: [["42.3%", "42", false, "p 42.25"], ["100%", "100", false, "p 150"], ["", null, true, "p null"]],
      icon: "", iconClass: "ico big", paths: 15, note: ["note warn", "note", "Details", "the detail"], details: null, hit: null,
    });
  });
});

test("pictures: a thumb per known key opens the viewer, which gives the focus back", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    const thumbs = await page.evaluate(async () => {
      const { pictureThumb, MPC_PICTURES } = await import("/dialogs.js");
      const thumb = pictureThumb("pickVorn5");
      thumb.id = "thumbUnderTest";
      document.getElementById("screen-start").append(thumb);
      const img = thumb.querySelector("img");
      return { count: Object.keys(MPC_PICTURES).length, unknown: pictureThumb("nope"), title: thumb.title, cls: thumb.className,
        src: img.getAttribute("src"), alt: img.alt, decoding: img.decoding };
    });
    assert.deepEqual(thumbs, { count: 18, unknown: null, title: "Show larger", cls: "shot-thumb",
      src: "img/mpc/pick-vorn-5.webp", alt: "The maker OLVOMPC, Velmora and SELECT", decoding: "async" });
    await page.click("#thumbUnderTest");
    await page.waitForFunction(() => document.getElementById("pictureViewer")?.open);
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".viewer-caption").textContent,
      document.activeElement.getAttribute("aria-label")]), ["The maker OLVOMPC, Velmora and SELECT", "Close"]);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("pictureViewer").open);
    assert.equal(await page.evaluate(() => document.activeElement.id), "thumbUnderTest");
  });
});
