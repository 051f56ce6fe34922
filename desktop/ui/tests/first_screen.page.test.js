// The first-screen choice on the real backend: settings.json written
// first, the drives from a fake system tree, the device plugin in mpchost
// on 127.0.0.1, nothing listening on 127.0.0.2. Then files dropped on the
// start screen.
import assert from "node:assert/strict";
import net from "node:net";
import { test as nodeTest } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { needsDevice, pairFromPage, startDevice } from "./device_host.js";
import { ownNetwork } from "./device_own_network.js";
import { makeFakeSystem } from "./fake_system.js";
import { openPage, testDoor, waitInPage, withDesktop } from "./harness.js";

// The device plugin answers on 127.0.0.1 here, which other page files count
// on staying silent: this file runs in a loopback network of its own.
const test = ownNetwork(import.meta.url, "the first screen, in a network of its own") ? nodeTest : () => {};

const HOUR = 3600000;
const ago = (ms) => Date.now() - ms;
// The pairing tokens in memory: the test run has no session bus.
const MEMORY = { VELMORA_TEST_TOKEN_STORE: "memory" };
// Only the update check, which would go out to the internet, is answered.
const answers = () => ({ update_check: NO_UPDATE });

const CASES = [
  { name: "nothing known: start, install first and focused, no banner", settings: () => ({ lastHost: null }),
    expect: { screen: "start", first: "startInstall", focused: "startInstall", unreachable: null, resume: null, route: null } },
  { name: "last host silent, guide at launch 3 h ago: the guide at Add Velmora",
    settings: () => ({ lastHost: "127.0.0.2", guide: { step: "launch", viaCable: true, demoInstalled: false, at: ago(3 * HOUR) } }),
    expect: { screen: "guide", step: "Add Velmora" } },
  { name: "last host silent, guide 169 h old: start with both banners",
    settings: () => ({ lastHost: "127.0.0.2", guide: { step: "launch", viaCable: true, demoInstalled: false, at: ago(169 * HOUR) } }),
    expect: { screen: "start", first: "startConnect", unreachable: "Your MPC at 127.0.0.2 does not answer over Wi-Fi.",
      resume: "You were in the middle of the install guide (step: Add Velmora)." } },
  { name: "a guide at connect: the banner, no automatic resume",
    settings: () => ({ lastHost: "127.0.0.2", guide: { step: "connect", viaCable: true, demoInstalled: false, at: ago(HOUR) } }),
    expect: { screen: "start", resume: "You were in the middle of the install guide (step: Connect the MPC)." } },
  { name: "a guide 2 min ahead: the banner, no automatic resume",
    settings: () => ({ lastHost: "127.0.0.2", guide: { step: "launch", viaCable: true, demoInstalled: false, at: Date.now() + 2 * 60000 } }),
    expect: { screen: "start", resume: "You were in the middle of the install guide (step: Add Velmora)." } },
  { name: "last host paired: the manager over Wi-Fi, and settings.json keeps no guide", device: "paired",
    settings: () => ({ lastHost: "127.0.0.1", guide: { step: "launch", viaCable: true, demoInstalled: false, at: ago(HOUR) } }),
    expect: { screen: "manager", route: "first screen: the manager over Wi-Fi with 127.0.0.1" }, savedGuide: null },
  { name: "last host not paired, an MPC drive with Velmora: the manager by cable", device: "unpaired",
    settings: () => ({ lastHost: "127.0.0.1" }), vornDrive: true,
    expect: { screen: "manager", route: "first screen: the manager by cable" } },
];

const seen = (page) => page.evaluate(async () => {
  const { uiState } = await import("/state.js");
  const shown = (id) => (document.getElementById(id).hidden ? null : document.getElementById(id + "Text").textContent);
  return {
    screen: uiState.screen,
    checking: !document.getElementById("startChecking").hidden,
    first: document.getElementById("startChoices").firstElementChild.id,
    focused: document.activeElement && document.activeElement.id,
    unreachable: shown("startUnreachable"),
    resume: shown("startResume"),
    step: document.querySelector("#stepper li.current span:last-child")?.textContent ?? null,
    route: window.__rec.calls.filter((c) => c.cmd === "log_ui" && c.args.message.startsWith("first screen:")).map((c) => c.args.message).join("; ") || null,
  };
});

for (const c of CASES) {
  test(`first screen: ${c.name}`, c.device ? needsDevice() : {}, async () => {
    const system = makeFakeSystem();
    if (c.vornDrive) system.drive({ name: "sdb", label: "MPC", mpc: true, vorn: "0.3.7" });
    const device = c.device ? await startDevice() : null;
    try {
      await withDesktop({ settings: { language: "en", ...c.settings() }, env: { ...system.env, ...MEMORY } }, async (desktop) => {
        const { page, recorder } = await openPage(desktop, { answers: answers() });
        await recorder.waitCall("list_drives");
        if (c.device === "paired") {
          // The backend keeps the token; the reloaded page starts anew.
          assert.deepEqual(await pairFromPage(page, device.pin), { ok: true });
          await page.reload();
          await recorder.waitCall("list_drives");
        }
        await waitInPage(page, () => import("/state.js").then((m) => m.uiState.screen !== null && (m.uiState.screen !== "start" || document.getElementById("startChecking").hidden)));
        const got = await seen(page);
        for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(got[key], value, key + " " + JSON.stringify(got));
        if ("savedGuide" in c) {
          await page.waitForFunction(() => window.__rec.calls.some((x) => x.cmd === "settings_set" && "result" in x));
          assert.deepEqual(desktop.savedSettings().guide ?? null, c.savedGuide);
        }
      });
    } finally {
      await device?.stop();
      system.remove();
    }
  });
}

test("a dropped .ZIP opens the cable manager's upload with it; a text file does nothing", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" } }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: answers() });
    await recorder.waitCall("list_drives");
    await page.waitForFunction(() => document.getElementById("startChecking").hidden);
    // The manager takes the package over and hands it to its Upload view.
    const state = () => page.evaluate(async () => {
      const { uiState } = await import("/state.js");
      const { managerState } = await import("/screens/manager.js");
      const inspected = window.__rec.calls.filter((c) => c.cmd === "inspect_package").map((c) => c.args);
      return [uiState.screen, uiState.mode, uiState.pendingPackage, managerState.shown === "upload" || managerState.shown === "drive", inspected];
    });
    await testDoor(desktop, "drag", { event: "drop", paths: ["/home/me/notes.txt"] });
    await testDoor(desktop, "drag", { event: "drop", paths: ["/home/me/a.txt", "/home/me/x.ZIP"] });
    await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "inspect_package"));
    assert.deepEqual(await state(), ["manager", "cable", null, true, [{ path: "/home/me/x.ZIP", mode: "cable" }]]);
  });
});

test("the maker line's link opens the maker's page through the shell", async () => {
  await withDesktop({ settings: { lastHost: null, language: "en" }, env: MEMORY }, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: answers() });
    await page.waitForFunction(() => document.getElementById("startChecking").hidden);
    assert.equal(await page.textContent("#screen-start .maker-line"), "© Olvo Plugins olvoplugins.com");
    await page.click("#screen-start [data-maker]");
    await recorder.waitCall("shell|open_url");
    assert.deepEqual((await recorder.calls("shell|open_url")).map((c) => c.args.url), ["https://www.olvoplugins.com/velmora"]);
  });
});

test("clicking Connect before the probes end keeps the connect screen", async () => {
  // The last host takes the connection and says nothing until told to.
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((resolve) => server.listen(8770, "127.0.0.2", resolve));
  try {
    const settings = { lastHost: "127.0.0.2", language: "en", guide: { step: "launch", viaCable: true, demoInstalled: false, at: ago(HOUR) } };
    await withDesktop({ settings, env: MEMORY }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: answers() });
      await recorder.waitCall("vorn_hello");
      await page.click("#startConnect");
      for (const s of sockets) s.destroy();
      server.close();
      await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "vorn_hello" && ("error" in c || "result" in c)));
      await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "log_ui" && c.args.message.includes("not reachable at start")));
      assert.equal(await page.evaluate(() => import("/state.js").then((m) => m.uiState.screen)), "connect");
    });
  } finally {
    server.close();
  }
});
