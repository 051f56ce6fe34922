// The device plugin in mpchost on 127.0.0.1:8770, for the page tests: in a
// mount namespace of its own with fresh tmpfs on its state folder and on
// /media, one at a time across the test files (they share the loopback
// namespace and the port), its PIN read off its screen texts.
//   const device = await startDevice(); ... device.pin ... await device.stop();
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const MPCHOST = process.env.VELMORA_MPCHOST;
export const DEVICE_PLUGIN = process.env.VELMORA_PLUGIN;
const LOCK = path.join(os.tmpdir(), "velmora-ui-device.lock");
const INSIDE = "mount --make-rprivate / && mkdir -p /tmp/velmora /media && mount -t tmpfs tmpfs /tmp/velmora && " +
  "mount -t tmpfs tmpfs /media && exec \"$0\" \"$1\" resume 'realtime 1' params 'realtime 100000'";
const PIN = /^param \d+ "PIN" = "(\d{6})"/m;

// Pairs the page's backend with the device, as the connect screen does.
export const pairFromPage = (page, pin) =>
  page.evaluate((p) => import("/bridge.js").then((m) => m.callCommand("vorn_pair", { host: "127.0.0.1", pin: p })), pin);

// Skips a test where the build has no mpchost or device plugin.
export const needsDevice = () => ({ skip: MPCHOST && DEVICE_PLUGIN ? false : "the build names no mpchost and device plugin" });

export async function startDevice() {
  const child = spawn("flock", [LOCK, "unshare", "-m", "sh", "-c", INSIDE, MPCHOST, DEVICE_PLUGIN], {
    detached: true, stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const pin = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      const m = PIN.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`mpchost ended (${code}) before it showed the PIN\n${out}\n${err}`)));
  });
  // The web server comes up a little after the screen texts.
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(8770, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (up) break;
    if (i === 200) throw new Error("the device's web server did not come up\n" + out + "\n" + err);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    pin,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = once(child, "exit");
      process.kill(-child.pid, "SIGTERM");
      await ended;
    },
  };
}
