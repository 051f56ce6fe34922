// The network help: the checklist's order from recorded network facts, a
// diagnosis dropped on leaving, and the settings pages.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startAnswers } from "./answers.js";
import { openPage, withDesktop } from "./harness.js";
import { enterScreen, helpSettled, recordRoutes } from "./screens.js";

// network_diagnose's answer as the backend writes it (os, interfaces, the
// flags, then the facts about the host, category, Wi-Fi, cable, scanTried).
const WIFI = { name: "Wi-Fi", ipv4: "192.168.1.23", prefix: 24, private: true, kind: "wifi", up: true };
const facts = (more) => ({
  os: "windows", interfaces: [WIFI], vpnActive: false, vpnDefaultRoute: false, noLanAddress: false,
  windowsNetworkCategory: "private", scanTried: { hosts: 0, ms: 0 }, ...more,
});

const points = (page) => page.$$eval("#helpPoints > li", (items) => items.map((li) => ({
  id: li.dataset.point, status: li.className.split(" ")[1], number: li.querySelector(".num").textContent,
  fact: li.querySelector(".point-fact")?.textContent ?? "",
})));

const ORDERING = [
  {
    name: "the MPC on the cable and a VPN with the default route come first, both problems",
    facts: facts({ mpcOnCable: true, vpnActive: true, vpnDefaultRoute: true,
      interfaces: [WIFI, { name: "WireGuard", ipv4: "10.6.0.2", prefix: 32, private: true, kind: "vpn", up: true }] }),
    check: (list) => {
      assert.deepEqual(list.slice(0, 2).map((p) => [p.number, p.id, p.status]), [["1", "controller", "problem"], ["2", "vpn", "problem"]]);
      assert.equal(list[1].fact, "A VPN is on: WireGuard.");
    },
  },
  {
    name: "a host outside the only Wi-Fi network makes the net point a problem naming that network",
    host: "192.168.7.40",
    facts: facts({ hostOnLocalSubnet: false, hostProbe: "timeout", helloOk: false }),
    check: (list) => {
      const net = list.find((p) => p.id === "net");
      assert.equal(net.status, "problem");
      assert.equal(net.fact, "192.168.7.40 is not on this computer's local networks (192.168.1.0/24).");
    },
  },
  {
    name: "a refused probe makes the vorn point a problem and the firewall fine",
    host: "192.168.1.40",
    facts: facts({ hostOnLocalSubnet: true, hostProbe: "refused", helloOk: false }),
    check: (list) => {
      assert.deepEqual(list[0].id, "vorn");
      assert.equal(list[0].status, "problem");
      assert.match(list[0].fact, /192\.168\.1\.40 is there/);
      assert.equal(list.find((p) => p.id === "firewall").status, "ok");
    },
  },
  {
    name: "a public network and no answer adds the Public fact to the firewall point",
    host: "192.168.1.40",
    facts: facts({ hostOnLocalSubnet: true, hostProbe: "timeout", helloOk: false, windowsNetworkCategory: "public" }),
    check: (list) => {
      const firewall = list.find((p) => p.id === "firewall");
      assert.deepEqual([firewall.status, firewall.fact], ["check", "This network is marked as public."]);
      assert.match(list.find((p) => p.id === "isolation").fact, /192\.168\.1\.40 is on this network but does not answer/);
    },
  },
  {
    name: "no local address is the net point's problem",
    facts: facts({ noLanAddress: true, interfaces: [] }),
    check: (list) => {
      assert.deepEqual(list.map((p) => p.id), ["net", "vorn", "vpn", "firewall", "isolation", "address"]);
      assert.equal(list[0].fact, "This computer has no local network address. Connect it to your Wi-Fi.");
    },
  },
];

test("network help: the checklist's order follows the facts", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: { ...startAnswers(), network_diagnose: { value: facts({}) } } });
    await recorder.waitCall("update_check");
    for (const row of ORDERING) {
      await recorder.answer({ network_diagnose: { value: row.facts } });
      const before = (await recorder.calls("network_diagnose")).length;
      await enterScreen(page, "nethelp", { host: row.host, returnTo: "start" });
      await recorder.waitCall("network_diagnose", before + 1);
      await helpSettled(page);
      const list = await points(page);
      row.check(list);
      const numbers = list.map((p) => p.number);
      assert.deepEqual(numbers, list.map((_, i) => String(i + 1)), row.name);
      const [call] = (await recorder.calls("network_diagnose")).slice(before);
      assert.deepEqual(call.args, row.host ? { host: row.host } : {}, row.name);
    }
    const logged = (await recorder.calls("log_ui")).map((c) => c.args.message);
    assert.ok(logged.includes("network_diagnose: cable=true vpn=true vpnRoute=true noLan=false probe=- subnet=- category=private"), logged.join("\n"));
  });
});

test("network help: leaving drops a running diagnosis; a settings page button and its failure", async () => {
  await withDesktop({}, async (desktop) => {
    const { page, recorder } = await openPage(desktop, { answers: startAnswers() });
    await recorder.waitCall("update_check");
    await recordRoutes(page, ["connect", "manager", "guide"]);
    // The real diagnosis of an address nobody answers takes its probe's
    // seconds; the user leaves and comes back before it ends.
    await enterScreen(page, "nethelp", { host: "192.168.1.40", returnTo: "guide" });
    await recorder.waitCall("network_diagnose");
    await page.click("#helpBack");
    assert.deepEqual(await page.evaluate(() => window.routes), [{ id: "guide", options: { resume: true } }]);
    await recorder.answer({ network_diagnose: { value: facts({ hostOnLocalSubnet: true, hostProbe: "ok", helloOk: true }) } });
    await enterScreen(page, "nethelp", { host: "192.168.1.40" });
    await page.waitForSelector("#helpConnect");
    await page.waitForFunction(() => window.__rec.calls.find((c) => c.cmd === "network_diagnose" && !c.answered)?.result, null, { timeout: 20000 });
    const late = (await recorder.calls("network_diagnose"))[0].result;
    assert.notEqual(late.helloOk, true, "the first diagnosis really found nobody");
    await page.waitForTimeout(100);
    assert.equal(await page.$$eval("#helpConnect", (b) => b.length), 1, "its late result is not shown");

    await recorder.answer({ open_system_page: { value: { ok: true } } });
    const button = '#helpPoints li[data-point="firewall"] button[data-page="windows_network"]';
    await recorder.answer({ network_diagnose: { value: facts({}) } });
    await enterScreen(page, "nethelp", {});
    await helpSettled(page);
    await page.click(button);
    await recorder.waitCall("open_system_page");
    assert.deepEqual((await recorder.calls("open_system_page"))[0].args, { page: "windows_network" });
    await recorder.answer({ open_system_page: { error: { code: "io", message: "cannot open the system settings: no handler", params: {} } } });
    await page.click(button);
    await page.waitForSelector(".toast.err");
    assert.equal(await page.textContent(".toast.err span"), "Something went wrong.");
    assert.equal(await page.$$eval(".toast.err", (t) => t.length), 1, "the successful opening showed nothing");
    assert.ok((await recorder.calls("log_ui")).some((c) => c.args.level === "warn" && c.args.message.startsWith("open_system_page windows_network failed")));
  });
});
