// The program with the resources folder the build put beside it: set-up
// takes the packed manifest against the built-in digest, and app_info names
// the packed device plugin package and the four included plugins.
// Exits 77 when this build packed nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const RESOURCES = process.env.VELMORA_PACKED_RESOURCES;
if (!RESOURCES) {
  if (process.env.VELMORA_REQUIRE_PACKED) throw new Error("this build packed nothing, yet the packed files are required");
  console.log("skipped: this build packed nothing (build the arm32 and arm64 presets, then configure again)");
  process.exit(77);
}
const { DESKTOP, openStream, startDesktop } = await import("../../shell/tests/browser/harness.mjs");

test("set-up includes the packed Olvo Plugins and app_info offers the packed device plugin", async () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(RESOURCES, "olvo-plugins", "manifest.json"), "utf8"));
  const desktop = await startDesktop({ binary: DESKTOP });
  try {
    const names = manifest.packages.map((p) => `"${p.name} ${p.version}"`).join(", ");
    await desktop.stderr.wait(`  INFO velmora_desktop::commands: Olvo Plugins included with the app packages=[${names}]`);
    const stream = await openStream(desktop);
    const answer = await stream.call("app_info");
    stream.close();
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const info = answer.value;
    assert.deepEqual(info.vornPackage, { version: "0.3.7", size: fs.statSync(path.join(RESOURCES, "velmora.zip")).size });
    assert.deepEqual(info.olvoPlugins.map((p) => [p.id, p.folder, p.bundled, p.latest]), [
      ["olvo-quellis", "Olvo Plugins - VST - Quellis", true, "1.0.0"],
      ["olvo-ambrel", "Olvo Plugins - VST - Ambrel", true, "1.0.0"],
      ["olvompc-tessarel", "Olvo Plugins - VST - Tessarel", true, "1.0.0"],
      ["olvompc-grizzet", "Olvo Plugins - VST - Grizzet", true, "1.0.0"],
    ]);
    assert.deepEqual(info.olvoPlugins.map((p) => p.versions[0].size), manifest.packages.map((p) => p.size));
    assert.deepEqual(desktop.stderr.lines.filter((l) => / (ERROR| WARN) /.test(l)), []);
  } finally {
    await desktop.stop();
  }
});
