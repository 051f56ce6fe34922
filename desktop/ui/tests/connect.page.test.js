// The connect screen: pairing with the real device plugin in mpchost found
// by the scan as the last host; typed addresses, the PIN boxes and the found
// list with the recorder answering the scan, the hello and the pairing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { EN } from "../i18n/i18n.js";
import { NO_UPDATE } from "./answers.js";
import { withDevice } from "./device.js";
import { openPage, withDesktop } from "./harness.js";
import { CODES, hasTable, loadTable } from "./languages.js";

const APP = { value: { version: "0.1.1", vornPackage: { version: "0.3.7", size: 2345678 }, olvoPlugins: [], os: "linux" } };
const NONE = { value: { found: [], localNetworkDenied: false } };
const OFFLINE = (host) => ({ error: { code: "offline", message: "no answer", params: { host } } });
const fill = (text, params) => text.replace(/\{(\w+)\}/g, (_, k) => String(params[k]));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const boxValues = (page) => page.$$eval("#pinBoxes .pin-box", (boxes) => boxes.map((b) => b.value));
const focusedBox = (page) => page.evaluate(() => document.activeElement.dataset.index ?? null);
const wrongOf = (pin) => String((Number(pin[0]) + 1) % 10) + pin.slice(1);

// Stand-ins for the screens this one opens: each records the options it was entered with.
async function recordScreens(page, ids) {
  await page.evaluate(async (names) => {
    const { registerScreen } = await import("/routing.js");
    window.entered = [];
    for (const id of names) registerScreen(id, { enter: (o) => window.entered.push([id, o]) });
  }, ids);
}
const entered = (page) => page.evaluate(() => window.entered);
const waitEntered = (page, id) => page.waitForFunction((s) => window.entered.some(([i]) => i === s), id);

async function show(page, options = {}) {
  await page.evaluate(async (o) => (await import("/routing.js")).showScreen("connect", o), options);
}

// Waits for the nth pairing call to have its answer.
const pairingAnswered = (page, n) => page.waitForFunction(
  (k) => { const c = window.__rec.calls.filter((x) => x.cmd === "vorn_pair")[k - 1]; return c && (c.answered || "error" in c || "result" in c) && !document.getElementById("pinBtn").disabled; }, n);

async function typePin(page, pin) {
  await page.focus("#pinBoxes .pin-box[data-index='0']");
  await page.keyboard.type(pin);
}

test("pairing end to end: the found card, a wrong PIN, six typed digits, then the lock", async () => {
  await withDevice(async (device) => {
    await withDesktop({ settings: { lastHost: "127.0.0.1", language: "en" }, env: { VELMORA_TEST_TOKEN_STORE: "memory" }, netns: device.netns }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE } });
      await recorder.waitCall("list_drives");
      await page.waitForFunction(() => !document.getElementById("startChecking") || document.getElementById("startChecking").hidden);
      await recordScreens(page, ["manager"]);
      await page.click("#startConnect");
      const card = "#scanList .host-card[data-host='127.0.0.1']";
      await page.waitForSelector(card);
      assert.deepEqual(await page.$$eval(`${card} strong, ${card} .muted, ${card} .badge`, (n) => n.map((e) => e.textContent)),
        ["MPC", "127.0.0.1 · Velmora 0.3.7", EN["connect.needsPin"]]);
      await page.click(`${card} button`);
      assert.equal(await text(page, "#pinHost"), fill(EN["pin.to"], { host: "127.0.0.1" }));

      await typePin(page, wrongOf(device.pin()));
      await pairingAnswered(page, 1);
      assert.equal(await text(page, "#pinError"), EN["pin.wrong"]);
      assert.deepEqual(await boxValues(page), ["", "", "", "", "", ""]);
      assert.equal(await focusedBox(page), "0");
      assert.equal(await page.getAttribute("#pinBoxes .pin-box[data-index='0']", "aria-invalid"), "true");

      // Six digits typed one by one submit by themselves.
      await typePin(page, device.pin());
      await waitEntered(page, "manager");
      assert.deepEqual(await entered(page), [["manager", { mode: "wifi", host: "127.0.0.1" }]]);
      const hello = await page.evaluate(() => window.velmoraShell.invoke("vorn_hello", { host: "127.0.0.1" }));
      assert.equal(hello.paired, true);
      assert.equal((await recorder.calls("settings_set")).at(-1).args.settings.lastHost, "127.0.0.1");

      // The device takes five wrong PINs, then closes pairing for a while.
      await show(page, { pinHost: "127.0.0.1" });
      const wrong = wrongOf(await device.nextPin(""));
      for (let n = 1; n <= 6; n++) {
        await typePin(page, wrong);
        await pairingAnswered(page, 2 + n);
      }
      const last = (await recorder.calls("vorn_pair")).at(-1).error;
      assert.equal(last.code, "wrong_pin");
      assert.equal(last.params.locked, true);
      assert.equal(await text(page, "#pinError"), fill(EN["pin.locked"].other, { count: Math.ceil(last.params.lockSeconds) }));
    });
  });
});

test("pairing while a guide is saved goes back to the guide, at play", async () => {
  await withDevice(async (device) => {
    const guide = { step: "launch", viaCable: true, demoInstalled: false, at: Date.now() };
    await withDesktop({ settings: { lastHost: "127.0.0.1", language: "en", guide }, env: { VELMORA_TEST_TOKEN_STORE: "memory" }, netns: device.netns }, async (desktop) => {
      const { page } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE } });
      // The guide resumes at its last step, finds the unpaired device and hands it over for the PIN.
      await page.waitForFunction((s) => !document.getElementById("connectPin").hidden && document.getElementById("pinHost").textContent === s,
        fill(EN["pin.to"], { host: "127.0.0.1" }));
      await page.evaluate((pin) => {
        const data = new DataTransfer();
        data.setData("text/plain", pin);
        document.querySelector("#pinBoxes .pin-box").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, device.pin());
      await page.waitForFunction(() => !document.getElementById("screen-guide").hidden);
      await page.waitForFunction((s) => document.getElementById("guidePanel").textContent.includes(s), fill(EN["play.paired"], { host: "127.0.0.1" }));
      assert.equal(await page.evaluate(async () => (await import("/state.js")).uiState.settings.lastHost), "127.0.0.1");
    });
  });
});

test("typed addresses: refused ones send nothing, asked ones that do not answer offer the help", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE, scan_network: NONE, vorn_hello: OFFLINE("") } });
    await recorder.waitCall("list_drives");
    await recordScreens(page, ["nethelp"]);
    const cases = [
      ["192.168.1.255", "refused"], ["10.0.0.0", "refused"], ["8.8.8.8", "refused"], ["192.168.01.5", "refused"],
      ["172.32.0.1", "refused"], ["127.0.0.1", "refused"], ["169.254.10.20", "asked"], ["172.31.255.254", "asked"],
    ];
    for (const [host, outcome] of cases) {
      await show(page, {});
      const before = (await recorder.calls("vorn_hello")).length;
      await page.fill("#manualIp", " " + host + " ");
      await page.click("#manualBtn");
      if (outcome === "refused") {
        assert.equal(await text(page, "#manualError"), EN["connect.badIp"], host);
        assert.equal(await page.getAttribute("#manualIp", "aria-invalid"), "true", host);
        assert.equal(await focusedBox(page), null);
        assert.equal(await page.evaluate(() => document.activeElement.id), "manualIp", host);
        assert.equal((await recorder.calls("vorn_hello")).length, before, host);
        continue;
      }
      await page.waitForFunction(() => !document.getElementById("manualHelp").hidden);
      assert.deepEqual((await recorder.calls("vorn_hello")).slice(before).map((c) => c.args), [{ host }]);
      assert.equal(await text(page, "#manualError"), fill(EN["connect.noAnswer"], { host }), host);
      assert.equal(await page.getAttribute("#manualIp", "aria-invalid"), null, host);
      await page.click("#manualHelp");
      assert.deepEqual((await entered(page)).at(-1), ["nethelp", { host, returnTo: "connect" }]);
    }
    // Typing again clears the line and hides the link.
    await show(page, {});
    await page.fill("#manualIp", "172.31.255.254");
    await page.click("#manualBtn");
    await page.waitForFunction(() => !document.getElementById("manualHelp").hidden);
    await page.type("#manualIp", "1");
    assert.equal(await text(page, "#manualError"), "");
    assert.equal(await page.isHidden("#manualHelp"), true);
  });
});

test("PIN boxes: pasting, Backspace and typing over a digit", async () => {
  const host = "192.168.1.20";
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const wrongPin = { error: { code: "wrong_pin", message: "wrong PIN", params: { host } } };
    const { page, recorder } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE, scan_network: NONE, vorn_pair: wrongPin } });
    await recorder.waitCall("list_drives");
    const paste = (index, s) => page.evaluate(([i, t]) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      document.querySelector(`#pinBoxes .pin-box[data-index='${i}']`).dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, [index, s]);
    const cases = [
      { name: "six digits pasted into box 4", act: () => paste(3, "12 34 56"), pin: "123456" },
      { name: "two digits pasted into box 4", act: () => paste(3, "78"), boxes: ["", "", "", "7", "8", ""], focus: "5" },
      { name: "Backspace in an empty box 3", values: ["1", "2"], focusAt: 2, act: () => page.keyboard.press("Backspace"), boxes: ["1", "", "", "", "", ""], focus: "1" },
      { name: "a digit over box 2", values: ["1", "5", "3"], focusAt: 1, act: () => page.keyboard.press("7"), boxes: ["1", "7", "3", "", "", ""], focus: "2" },
      { name: "Left at the first box stays", focusAt: 0, act: () => page.keyboard.press("ArrowLeft"), boxes: ["", "", "", "", "", ""], focus: "0" },
    ];
    for (const c of cases) {
      await show(page, { pinHost: host });
      await page.$$eval("#pinBoxes .pin-box", (boxes, values) => values.forEach((v, i) => { boxes[i].value = v; }), c.values ?? []);
      if (c.focusAt !== undefined) await page.focus(`#pinBoxes .pin-box[data-index='${c.focusAt}']`);
      const before = (await recorder.calls("vorn_pair")).length;
      await c.act();
      if (c.pin) {
        await pairingAnswered(page, before + 1);
        assert.deepEqual((await recorder.calls("vorn_pair")).slice(before).map((x) => x.args), [{ host, pin: c.pin }], c.name);
        assert.equal(await text(page, "#pinError"), EN["pin.wrong"], c.name);
        continue;
      }
      assert.deepEqual(await boxValues(page), c.boxes, c.name);
      assert.equal(await focusedBox(page), c.focus, c.name);
      assert.equal((await recorder.calls("vorn_pair")).length, before, c.name);
    }
    // A short PIN asks for the six digits; a lock without seconds waits the default 30.
    await show(page, { pinHost: host });
    await page.fill("#pinBoxes .pin-box[data-index='0']", "4");
    await page.click("#pinBtn");
    assert.equal(await text(page, "#pinError"), EN["pin.lead"]);
    assert.equal(await focusedBox(page), "1");
    await recorder.answer({ vorn_pair: { error: { code: "wrong_pin", message: "closed", params: { host, locked: true } } } });
    const before = (await recorder.calls("vorn_pair")).length;
    await paste(0, "654321");
    await pairingAnswered(page, before + 1);
    assert.equal(await text(page, "#pinError"), fill(EN["pin.locked"].other, { count: 30 }));
  });
});

test("found list: paired first, then by address; an old device goes to the guide; a PIN entry does not scan", async () => {
  const found = [
    { host: "192.168.1.10", paired: true, old: false, version: "0.3.7" },
    { host: "192.168.1.9", paired: false, old: false, version: "" },
    { host: "192.168.1.2", paired: true, old: false, version: "0.3.7" },
    { host: "192.168.1.30", paired: false, old: true, version: "0.2.1" },
  ];
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE, scan_network: { value: { found, localNetworkDenied: false } } } });
    await recorder.waitCall("list_drives");
    await recordScreens(page, ["guide", "manager"]);
    await show(page, {});
    await page.waitForSelector("#scanList .host-card");
    const cards = await page.$$eval("#scanList .host-card", (n) => n.map((c) => [c.dataset.host, c.querySelector(".badge")?.textContent ?? null, c.querySelector("button").textContent]));
    assert.deepEqual(cards, [
      ["192.168.1.2", EN["connect.paired"], EN["connect.connect"]],
      ["192.168.1.10", EN["connect.paired"], EN["connect.connect"]],
      ["192.168.1.9", EN["connect.needsPin"], EN["connect.connect"]],
      ["192.168.1.30", null, EN["start.installBtn"]],
    ]);
    assert.equal(await text(page, "#scanList .host-card[data-host='192.168.1.30'] .muted"), fill(EN["err.vorn_old"], { version: "0.2.1" }));
    assert.equal(await text(page, "#scanList .host-card[data-host='192.168.1.9'] .muted"), "192.168.1.9");
    await page.click("#scanList .host-card[data-host='192.168.1.30'] button");
    await show(page, { hosts: found.slice(0, 1) });
    await page.click("#scanList .host-card[data-host='192.168.1.10'] button");
    assert.deepEqual(await entered(page), [["guide", { returnTo: "start" }], ["manager", { mode: "wifi", host: "192.168.1.10" }]]);

    const scans = (await recorder.calls("scan_network")).length;
    await show(page, { pinHost: "192.168.1.9", message: "pin.expired" });
    assert.equal(await page.isVisible("#connectPin"), true);
    assert.equal(await page.isHidden("#connectFind"), true);
    assert.equal(await text(page, "#pinError"), EN["pin.expired"]);
    assert.equal(await focusedBox(page), "0");
    assert.equal((await recorder.calls("scan_network")).length, scans);
    // "pin.other" goes back to the list found before, without a new scan.
    await page.click("#pinOther");
    assert.equal(await page.$$eval("#scanList .host-card", (n) => n.length), 1);
    assert.equal((await recorder.calls("scan_network")).length, scans);
  });
});

test("scan: progress of both passes, then an empty, a failed and a refused scan", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: { app_info: APP, update_check: NO_UPDATE, scan_network: { pending: true } } });
    await recorder.waitCall("list_drives");
    await recordScreens(page, ["nethelp"]);
    await show(page, {});
    assert.equal(await page.isDisabled("#rescanBtn"), true);
    for (const [payload, wording] of [[{ pass: 1, done: 5, total: 10 }, fill(EN["connect.scanning"], { percent: 50 })],
      [{ pass: 2, done: 1, total: 3 }, fill(EN["connect.scanningSlow"], { percent: 33 })],
      [{ pass: 2, done: 4, total: 0 }, fill(EN["connect.scanningSlow"], { percent: 33 })]]) {
      await recorder.deliver("scan-progress", payload);
      assert.equal(await text(page, "#scanText"), wording, JSON.stringify(payload));
    }
    assert.equal(await page.isHidden("#scanTips"), true);
    const endings = [
      [{ value: { found: [], localNetworkDenied: false } }, null],
      [{ error: { code: "io", message: "no runtime", params: {} } }, null],
      [{ value: { found: [], localNetworkDenied: true } }, ["nethelp", { host: "", returnTo: "connect", localNetworkDenied: true }]],
    ];
    for (const [i, [answer, opened]] of endings.entries()) {
      await recorder.answer({ scan_network: answer });
      // The first ending replaces the scan still waiting; the others are the rescan button's.
      if (i === 0) await show(page, {});
      else await page.click("#rescanBtn");
      if (opened) {
        await waitEntered(page, "nethelp");
        assert.deepEqual((await entered(page)).at(-1), opened);
        continue;
      }
      await page.waitForFunction(() => !document.getElementById("scanTips").hidden);
      assert.equal(await page.isHidden("#scan"), true);
      assert.equal(await page.$$eval("#scanList .host-card", (n) => n.length), 0);
    }
  });
});

test("connect texts in every language, worded again on a language change", async () => {
  const KEY = /\b(connect|pin|help|common|err|start)\.[A-Za-z0-9_]+\b/;
  const found = [{ host: "192.168.1.2", paired: true, version: "0.3.7" }, { host: "192.168.1.3", old: true, version: "0.2.1" }];
  const relang = (page, code) => page.evaluate(async (c) => (await import("/state.js")).changeLanguage(c), code);
  const shown = (page) => page.$eval("#screen-connect", (e) => e.innerText);
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, {
      answers: { app_info: APP, update_check: NO_UPDATE, scan_network: { value: { found, localNetworkDenied: false } }, vorn_hello: OFFLINE("") },
    });
    await recorder.waitCall("list_drives");
    await show(page, {});
    await page.waitForSelector("#scanList .host-card");
    await page.fill("#manualIp", "192.168.1.77");
    await page.click("#manualBtn");
    await page.waitForFunction(() => !document.getElementById("manualHelp").hidden);
    for (const code of CODES.filter(hasTable)) {
      const table = await loadTable(code);
      await relang(page, code);
      assert.equal(await text(page, "#manualError"), fill(table["connect.noAnswer"], { host: "192.168.1.77" }), code);
      assert.equal(await text(page, "#scanList .host-card .badge"), table["connect.paired"], code);
      assert.doesNotMatch(await shown(page), KEY, code);
    }
    await show(page, { pinHost: "192.168.1.2", message: "pin.expired" });
    await page.$eval("#pinBoxes .pin-box", (box) => { box.value = "4"; });
    for (const code of CODES.filter(hasTable)) {
      const table = await loadTable(code);
      await relang(page, code);
      assert.equal(await text(page, "#pinError"), table["pin.expired"], code);
      assert.equal(await text(page, "#pinHost"), fill(table["pin.to"], { host: "192.168.1.2" }), code);
      assert.equal(await page.getAttribute("#pinBoxes .pin-box[data-index='5']", "aria-label"), fill(table["pin.digit"], { position: 6 }), code);
      assert.equal(await text(page, "#pinBtn"), table["pin.pair"], code);
      assert.doesNotMatch(await shown(page), KEY, code);
    }
    assert.deepEqual(await boxValues(page), ["4", "", "", "", "", ""]);
  });
});
