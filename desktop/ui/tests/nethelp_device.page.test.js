// The network help against the real backend and the device plugin in
// mpchost, in a loopback network of their own so that the device on
// 127.0.0.1 is seen by no other page test.
import assert from "node:assert/strict";
import { test } from "node:test";
import { APP_INFO, NO_UPDATE } from "./answers.js";
import { ownNetwork, withDevice } from "./device_own_network.js";
import { openPage, withDesktop } from "./harness.js";
import { enterScreen, helpSettled, recordRoutes } from "./screens.js";


if (ownNetwork(import.meta.url, "network help with the device in mpchost")) {
  // Pairing tokens stay in the desktop's memory, not in the system's store.
  const MEMORY_TOKENS = { VELMORA_TEST_TOKEN_STORE: "memory" };

  test("network help, real: the device in mpchost answers; connect opens the PIN panel or the manager", async () => {
    await withDesktop({ settings: { lastHost: null, language: null, guide: { step: "launch", viaCable: true, at: 1 } }, env: MEMORY_TOKENS }, async (desktop) => {
      await withDevice(async ({ host, pin }) => {
        const { page, recorder } = await openPage(desktop, { answers: { app_info: APP_INFO(), update_check: NO_UPDATE } });
        await recorder.waitCall("update_check");
        await recordRoutes(page, ["connect", "manager", "guide"]);
        await enterScreen(page, "nethelp", { host, returnTo: "connect" });
        await page.waitForSelector("#helpConnect");
        assert.equal(await page.textContent("#helpBody .note.ok p"), "The MPC at 127.0.0.1 answers. You can connect now.");
        const [diag] = await recorder.calls("network_diagnose");
        assert.deepEqual([diag.args, diag.result.hostProbe, diag.result.helloOk], [{ host }, "ok", true]);
        assert.match(await page.textContent(".help-facts"), /MPC at 127\.0\.0\.1answers/);

        // Not paired yet: the PIN panel of the connect screen.
        await page.click("#helpConnect");
        await page.waitForFunction(() => window.routes.length === 1);
        assert.deepEqual(await page.evaluate(() => window.routes), [{ id: "connect", options: { pinHost: host } }]);
        assert.equal((await recorder.calls("vorn_hello")).at(-1).result.paired, false);
        assert.equal((await recorder.calls("settings_set")).length, 0);

        // Paired for real with the PIN off the device's screen: the manager
        // over Wi-Fi, the host saved and no guide kept.
        assert.deepEqual(await page.evaluate((a) => window.velmoraShell.invoke("vorn_pair", a), { host, pin }), { ok: true });
        await enterScreen(page, "nethelp", { host });
        await page.waitForSelector("#helpConnect");
        await page.click("#helpConnect");
        await page.waitForFunction(() => window.routes.length === 2);
        assert.deepEqual((await page.evaluate(() => window.routes))[1], { id: "manager", options: { mode: "wifi", host } });
        await recorder.waitCall("settings_set");
        const saved = (await recorder.calls("settings_set")).at(-1);
        assert.equal(saved.args.settings.lastHost, host);
        assert.equal(saved.args.settings.guide, null);
        assert.ok(saved.result, JSON.stringify(saved));
      });
    });
  });

  test("network help, real: without a host the retry scans first and the device found opens connect", async () => {
    await withDesktop({ settings: { lastHost: "127.0.0.1", language: null }, env: MEMORY_TOKENS }, async (desktop) => {
      await withDevice(async ({ host }) => {
        const { page, recorder } = await openPage(desktop, { answers: { app_info: APP_INFO(), update_check: NO_UPDATE } });
        await recorder.waitCall("update_check");
        await recordRoutes(page, ["connect", "manager", "guide"]);
        await enterScreen(page, "nethelp", { returnTo: "start" });
        await helpSettled(page);
        assert.equal(await page.textContent("#helpBody .lead-text"), "Velmora checks this computer's network step by step. The points with a problem come first.");
        assert.equal(await page.$$eval(".help-facts dt", (dts) => dts.length), 1, "no MPC line");
        assert.deepEqual((await recorder.calls("network_diagnose"))[0].args, {});

        await page.click("#helpRetry");
        await page.waitForFunction(() => window.routes.length === 1, null, { timeout: 30000 });
        const [route] = await page.evaluate(() => window.routes);
        assert.equal(route.id, "connect");
        assert.deepEqual(route.options.hosts.map((h) => h.host), [host]);
        assert.equal((await recorder.calls("network_diagnose")).length, 1, "the scan found the device: no second diagnosis");
      });
    });
  });
}
