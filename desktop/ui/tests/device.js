// The real device for page tests: Velmora's plugin in mpchost, answering on
// 127.0.0.1:8770 of a network namespace of its own (loopback only), so the
// other page tests, whose last hosts on loopback must stay silent, never
// see it. The desktop and the browser join that namespace (withDesktop's
// netns). mpchost runs in a private mount namespace: its state folder is a
// temporary folder kept across restarts (pairings survive a stop and a
// start) and /media is an empty tmpfs (no drives) unless `setup` (shell
// commands run there before the plugin starts) mounts some. Its PIN is
// read off the plugin's screen texts, which mpchost prints a few times a
// second.
//   await withDevice(async (device) => {
//     await withDesktop({ netns: device.netns, ... }, async (desktop) => { ... device.pin() ... });
//   });
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const MPCHOST = process.env.VELMORA_MPCHOST;
const PLUGIN = process.env.VELMORA_PLUGIN;
const PIN_LINE = /^param \d+ "PIN" = "(\d{6})"/;
export const DEVICE_PORT = 8770;

// Ten minutes of screen reads, then the plugin just runs on.
const STEPS = ["resume", "realtime 1", ...Array.from({ length: 2400 }, () => ["params", "realtime 0.25"]).flat(), "realtime 100000"];
const mountsThen = (setup) => "mount --make-rprivate / && mkdir -p /tmp/velmora /media && mount --bind \"$1\" /tmp/velmora && "
  + "mount -t tmpfs tmpfs /media && " + (setup ? "{ " + setup + "\n} && " : "") + "shift && exec \"$@\"";

// Asked from inside the device's namespace, where the port lives.
const PROBE = `const s = require("net").connect(${DEVICE_PORT}, "127.0.0.1");`
  + "s.on(\"connect\", () => process.exit(0)); s.on(\"error\", () => process.exit(1));";
const portOpen = (netns) => spawnSync("nsenter", ["--net=" + netns, process.execPath, "-e", PROBE]).status === 0;

async function waitFor(check, what, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error("the device did not " + what + " within " + ms + " ms");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A detached child, its lines, and a kill of its whole process group.
function child(command, args) {
  const c = spawn(command, args, { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const run = { c, lines: [], errors: [], ended: false };
  run.exited = new Promise((resolve) => c.once("exit", () => { run.ended = true; resolve(); }));
  readline.createInterface({ input: c.stdout }).on("line", (line) => { run.onLine?.(line); if (run.lines.length < 200) run.lines.push(line); });
  readline.createInterface({ input: c.stderr }).on("line", (line) => { if (run.errors.length < 200) run.errors.push(line); });
  run.kill = () => { try { process.kill(-c.pid, "SIGKILL"); } catch { /* already gone */ } };
  return run;
}

export async function withDevice(fn, { setup = "" } = {}) {
  if (!MPCHOST || !PLUGIN) throw new Error("run through ctest: VELMORA_MPCHOST and VELMORA_PLUGIN are not set");
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-device-"));
  const holder = child("unshare", ["-n", "sh", "-c", "ip link set lo up && echo up && exec sleep infinity"]);
  const netns = `/proc/${holder.c.pid}/ns/net`;
  let host = null;
  let pin = "";
  const device = {
    netns,
    pin: () => pin,
    // The PIN once it differs from the one given (the device renews it after a pairing).
    async nextPin(old) {
      await waitFor(() => pin !== "" && pin !== old, "show a new PIN");
      return pin;
    },
    async start() {
      if (host) return;
      pin = "";
      const run = child("nsenter", ["--net=" + netns, "unshare", "-m", "sh", "-c", mountsThen(setup), "device", state, MPCHOST, PLUGIN, ...STEPS]);
      run.onLine = (line) => { const m = PIN_LINE.exec(line); if (m) pin = m[1]; };
      host = run;
      await waitFor(() => {
        if (run.ended) throw new Error("mpchost ended: " + [...run.lines, ...run.errors].join("\n"));
        return pin !== "";
      }, "show its PIN");
      await waitFor(() => portOpen(netns), "answer on port " + DEVICE_PORT);
    },
    async stop() {
      if (!host) return;
      const run = host;
      host = null;
      run.kill();
      await run.exited;
    },
  };
  const killAll = () => { host?.kill(); holder.kill(); };
  process.once("exit", killAll);
  try {
    await waitFor(() => {
      if (holder.ended) throw new Error("no network namespace: " + holder.errors.join("\n"));
      return holder.lines.includes("up");
    }, "get a network namespace");
    await device.start();
    return await fn(device);
  } finally {
    await device.stop();
    holder.kill();
    await holder.exited;
    process.removeListener("exit", killAll);
    fs.rmSync(state, { recursive: true, force: true });
  }
}
