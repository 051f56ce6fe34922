// The device plugin in mpchost for page tests: in a private mount namespace
// with fresh tmpfs on its log folder and on /media (no drives), on the
// loopback-only network of the test file that starts it (ownNetwork). Its web service answers on
// 127.0.0.1:8770 once the PIN shows on its screen.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import readline from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const MPCHOST = process.env.VELMORA_MPCHOST;
const PLUGIN = process.env.VELMORA_PLUGIN;

const PREPARE = "mount --make-rprivate / && mkdir -p /tmp/velmora /media"
  + " && mount -t tmpfs tmpfs /tmp/velmora && mount -t tmpfs tmpfs /media && exec \"$0\" \"$@\"";

const connects = (port) => new Promise((resolve) => {
  const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
  socket.on("error", () => resolve(false));
});

// The PIN shows before the web service has its socket.
async function listening(port, exited) {
  let ended = false;
  exited.then(() => { ended = true; });
  for (let i = 0; i < 200 && !ended; i++) {
    if (await connects(port)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the device plugin does not listen on port ${port}`);
}

export async function withDevice(fn) {
  if (!MPCHOST || !PLUGIN) throw new Error("run through ctest: VELMORA_MPCHOST and VELMORA_PLUGIN are not set");
  const child = spawn("unshare", ["-m", "sh", "-c", PREPARE, MPCHOST, PLUGIN, "resume", "realtime 1", "params", "realtime 100000"],
    { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  child.stderr.on("data", (d) => lines.push(String(d)));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  try {
    const pin = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).on("line", (line) => {
        lines.push(line);
        const m = /^param \d+ "PIN" = "(\d{6})"/.exec(line);
        if (m) resolve(m[1]);
      });
      exited.then((code) => reject(new Error(`mpchost ended (${code}) before it showed the PIN:\n${lines.join("\n")}`)));
    });
    await listening(8770, exited);
    return await fn({ host: "127.0.0.1", pin });
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}

const INSIDE = "VELMORA_UI_OWN_NETWORK";

// True inside a loopback network made for this test file alone. Outside, it
// adds one test that runs the file once more in such a network (unshare -n)
// and passes when every test in there passed.
export function ownNetwork(fileUrl, name) {
  if (process.env[INSIDE] === "1") return true;
  test(name, () => {
    // The runner's own marker would make the inner run report to it, not as text.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync("unshare", ["-n", "sh", "-c", 'ip link set lo up && exec "$0" --test --test-reporter=tap "$1"',
      process.execPath, fileURLToPath(fileUrl)], { env: { ...env, [INSIDE]: "1" }, encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^# pass [1-9]/m);
    assert.match(run.stdout, /^# fail 0$/m);
  });
  return false;
}
