// The set-up step of real starts, with the XDG folders and the resource
// folder in temporary folders: the included Olvo Plugins against the built-in
// manifest digest, the release slot and the leftover update folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { request, startDesktop } from "./harness.mjs";

const APP_ID = "com.olvoplugins.velmora";
const SHIPPED = process.env.VELMORA_OLVO_MANIFEST;
const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// A temporary home: data, config and resources/olvo-plugins/manifest.json.
function makeHome(manifest) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-setup-"));
  const resources = path.join(home, "resources");
  fs.mkdirSync(path.join(resources, "olvo-plugins"), { recursive: true });
  fs.writeFileSync(path.join(resources, "olvo-plugins", "manifest.json"), manifest);
  const env = { XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), VELMORA_TEST_RESOURCES: resources };
  return { home, env, data: path.join(home, "data", APP_ID), config: path.join(home, "config", APP_ID) };
}

// Starts, waits until set-up has returned (the page is answered only then).
async function started(env) {
  const desktop = await startDesktop({ env });
  assert.equal((await request(desktop, { path: "/" })).status, 200);
  return desktop;
}

const problems = (desktop) => desktop.stderr.lines.filter((l) => / (ERROR| WARN) /.test(l));

test("the shipped manifest: its packages are included, a slot is drawn and kept, a leftover update is removed", async () => {
  const shipped = fs.readFileSync(SHIPPED);
  const h = makeHome(shipped);
  fs.mkdirSync(path.join(h.data, "update"), { recursive: true });
  fs.writeFileSync(path.join(h.data, "update", "Velmora-setup-0.1.2.exe"), "MZ");
  const desktop = await started(h.env);
  try {
    const names = JSON.parse(shipped).packages.map((p) => `"${p.name} ${p.version}"`).join(", ");
    assert.ok(desktop.stderr.has(`  INFO velmora_desktop::commands: Olvo Plugins included with the app packages=[${names}]`), desktop.stderr.lines.join("\n"));
    assert.deepEqual(problems(desktop), []);
    assert.ok(!fs.existsSync(path.join(h.data, "update")));
    const slot = fs.readFileSync(path.join(h.config, "release-slot"), "utf8");
    assert.match(slot, /^(0|[1-9]\d?)$/);
    // No cached release list: nothing is said about releases.
    assert.ok(!desktop.stderr.has("release"), desktop.stderr.lines.join("\n"));
    await desktop.stop();
    // The next start keeps the slot.
    const again = await started(h.env);
    await again.stop();
    assert.equal(fs.readFileSync(path.join(h.config, "release-slot"), "utf8"), slot);
  } finally {
    await desktop.stop();
    fs.rmSync(h.home, { recursive: true, force: true });
  }
});

test("a manifest with one byte changed: two error lines and no included packages, the app runs", async () => {
  const shipped = fs.readFileSync(SHIPPED);
  const changed = Buffer.from(shipped);
  changed[changed.indexOf("Quellis")] = "q".charCodeAt(0);
  const h = makeHome(changed);
  const desktop = await started(h.env);
  try {
    const errors = problems(desktop).map((l) => l.slice(l.indexOf(" ERROR ")));
    assert.deepEqual(errors, [
      ` ERROR vorndesk_core::catalog::bundled: the bundled Olvo Plugins manifest was changed expected="${sha256(shipped)}" actual="${sha256(changed)}"`,
      ' ERROR velmora_desktop::commands: the Olvo Plugins included with the app cannot be used code=bad_package error="the Olvo Plugins included with the app are damaged or were replaced; reinstall the app"',
    ]);
    assert.ok(!desktop.stderr.has("Olvo Plugins included with the app packages="));
  } finally {
    await desktop.stop();
    fs.rmSync(h.home, { recursive: true, force: true });
  }
});

test("a settings folder that cannot be made: the drawn slot is used with a warning", async () => {
  const h = makeHome(fs.readFileSync(SHIPPED));
  fs.writeFileSync(path.join(h.home, "config"), "a file where the folder would be");
  const desktop = await started(h.env);
  try {
    const warnings = problems(desktop);
    assert.equal(warnings.length, 1, warnings.join("\n"));
    assert.match(warnings[0], / WARN velmora_desktop::commands: could not keep the place in gradual releases error="cannot write .+release-slot: .+"$/);
  } finally {
    await desktop.stop();
    fs.rmSync(h.home, { recursive: true, force: true });
  }
});
