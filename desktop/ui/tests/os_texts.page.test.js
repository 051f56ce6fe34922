// The texts that name the system's own tools: the Linux build speaks of the
// file manager and its firewall, a run posing as the Windows build of File
// Explorer, its scan-and-fix offer and private networks. The system comes
// from the real backend's app_info and network_diagnose answers.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_UPDATE } from "./answers.js";
import { openPage, withDesktop } from "./harness.js";
import { loadTable } from "./languages.js";
import { enterScreen, helpSettled } from "./screens.js";

const BUILDS = [
  {
    os: "linux", env: {},
    help4: "s1.help4Linux", manual: "s3.manualLinux", repair: false,
    firewall: ["help.firewallLinux.title", "help.firewallLinux.text"], firewallPages: [], netPages: [],
  },
  {
    os: "windows", env: { VELMORA_TEST_BUILD_PLATFORM: "windows-x86_64" },
    help4: "s1.help4Win", manual: "s3.manualWin", repair: true,
    firewall: ["help.private.title", "help.private.text"], firewallPages: ["windows_firewall", "windows_network"], netPages: ["windows_network"],
  },
];
const LANGUAGES = ["en", "de", "ru"];

// Every text of the drive help, the cable notes, both eject failures and
// the network help's firewall and net points, as the page shows them.
async function shown(page) {
  const drives = await page.evaluate(async () => {
    const picker = await import("/screens/drive_picker.js");
    const { guideState, goToStep } = await import("/screens/guide.js");
    const { renderDriveView } = await import("/screens/manager_cable.js");
    const { uiState } = await import("/state.js");
    const { showScreen } = await import("/routing.js");
    const box = document.createElement("div");
    box.append(...picker.driveListView([], null, null, "", [], { open: false }));
    const help = [...box.querySelectorAll(".empty-drives li")].map((li) => li.textContent);
    const [found] = picker.cableStateNotes({ supported: true, connected: true }, [{ id: "a", kind: "mpc", path: "/media/MPC" }]);
    showScreen("guide", {});
    Object.assign(guideState, { ejecting: false, ejected: false, ejectError: { inUse: false, detail: "" } });
    goToStep(3);
    const guide = document.getElementById("screen-guide").innerText;
    Object.assign(uiState.cable, { drives: [], ejected: { ok: false, inUse: false, detail: "", name: "MPC" } });
    renderDriveView(() => {});
    const cable = document.getElementById("cableDrives").innerText;
    showScreen("start", {});
    return { help, found: found.innerText, guide, cable };
  });
  await enterScreen(page, "nethelp", {});
  await helpSettled(page);
  const point = (id) => page.$eval(`#helpPoints li[data-point="${id}"]`, (li) => ({
    title: li.querySelector("strong").textContent, text: li.querySelector(".point-text").textContent,
    pages: [...li.querySelectorAll("button[data-page]")].map((b) => b.dataset.page),
  }));
  return { ...drives, firewall: await point("firewall"), net: await point("net") };
}

for (const build of BUILDS) {
  test(`the ${build.os} build's texts in ${LANGUAGES.join(", ")}`, async () => {
    await withDesktop({ settings: { lastHost: null, language: "en" }, env: build.env }, async (desktop) => {
      const { page, recorder } = await openPage(desktop, { answers: { update_check: NO_UPDATE } });
      await page.waitForFunction(() => window.__rec.calls.some((c) => c.cmd === "app_info" && "result" in c));
      const info = (await recorder.calls("app_info")).find((c) => "result" in c).result;
      assert.equal(info.os, build.os);
      for (const code of LANGUAGES) {
        await page.evaluate(async (c) => (await import("/i18n/i18n.js")).setLanguage(c), code);
        const table = await loadTable(code);
        const got = await shown(page);
        assert.equal(got.help.at(-1), table[build.help4], code);
        assert.equal(got.found.includes(table["s1.repairWin"]), build.repair, `${code}: the scan-and-fix note`);
        assert.ok(got.guide.includes(table[build.manual]), `${code}: the guide's eject failure\n${got.guide}`);
        assert.ok(got.cable.includes(table[build.manual]), `${code}: the cable eject failure\n${got.cable}`);
        assert.deepEqual([got.firewall.title, got.firewall.text], build.firewall.map((k) => table[k]), code);
        assert.deepEqual(got.firewall.pages, build.firewallPages, code);
        assert.deepEqual(got.net.pages, build.netPages, code);
        // No text of the other build slips through.
        const other = BUILDS.find((b) => b !== build);
        const all = [...got.help, got.found, got.guide, got.cable, got.firewall.text].join("\n");
        for (const key of [other.help4, other.manual, other.firewall[1]]) assert.ok(!all.includes(table[key]), `${code}: ${key}`);
      }
    });
  });
}
