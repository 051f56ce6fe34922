// The real device for page tests: Velmora's plugin in mpchost, answering on
// 127.0.0.1:8770 of the test's loopback-only network namespace. It runs in
// a private mount namespace with fresh tmpfs on its state folder and on
// /media, so every start is a device without drives that knows no
// computer. Its PIN is read off the plugin's screen texts, which mpchost
// prints a few times a second.
//   await withDevice(async (device) => { ... device.pin() ... });
// The page test files run side by side in one network namespace and the
// port is fixed, so one device runs at a time per namespace (a lock file).
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const MPCHOST = process.env.VELMORA_MPCHOST;
const PLUGIN = process.env.VELMORA_PLUGIN;
const PIN_LINE = /^param \d+ "PIN" = "(\d{6})"/;
export const DEVICE_PORT = 8770;

// Ten minutes of screen reads, then the plugin just runs on.
const STEPS = ["resume", "realtime 1", ...Array.from({ length: 2400 }, () => ["params", "realtime 0.25"]).flat(), "realtime 100000"];
const INSIDE = "mount --make-rprivate / && mkdir -p /tmp/velmora /media && "
  + "mount -t tmpfs tmpfs /tmp/velmora && mount -t tmpfs tmpfs /media && exec \"$@\"";

const portOpen = () => new Promise((resolve) => {
  const socket = net.connect(DEVICE_PORT, "127.0.0.1");
  socket.once("connect", () => { socket.destroy(); resolve(true); });
  socket.once("error", () => resolve(false));
});

async function waitFor(check, what, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error("the device did not " + what + " within " + ms + " ms");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function withDevice(fn) {
  if (!MPCHOST || !PLUGIN) throw new Error("run through ctest: VELMORA_MPCHOST and VELMORA_PLUGIN are not set");
  const netns = fs.readlinkSync("/proc/self/ns/net").replace(/\D/g, "");
  const lock = path.join(os.tmpdir(), `velmora-ui-device-${netns}.lock`);
  const child = spawn("flock", [lock, "unshare", "-m", "sh", "-c", INSIDE, "device", MPCHOST, PLUGIN, ...STEPS],
    { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = [];
  const errors = [];
  let pin = "";
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const m = PIN_LINE.exec(line);
    if (m) pin = m[1];
    else if (lines.length < 200) lines.push(line);
  });
  readline.createInterface({ input: child.stderr }).on("line", (line) => { if (errors.length < 200) errors.push(line); });
  const kill = () => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* already gone */ } };
  process.once("exit", kill);
  const device = {
    pin: () => pin,
    // The PIN once it differs from the one given (the device renews it after a pairing).
    async nextPin(old) {
      await waitFor(() => pin !== "" && pin !== old, "show a new PIN");
      return pin;
    },
  };
  try {
    let ended = false;
    exited.then(() => { ended = true; });
    await waitFor(() => {
      if (ended) throw new Error("mpchost ended: " + [...lines, ...errors].join("\n"));
      return pin !== "";
    }, "show its PIN (another test file's device may hold the lock)", 180000);
    await waitFor(portOpen, "answer on port " + DEVICE_PORT);
    return await fn(device);
  } finally {
    kill();
    await exited;
    process.removeListener("exit", kill);
  }
}
