// The serve door over plain HTTP: its address line, where it listens, the
// wait for set-up, the files and their headers, and the guard.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import zlib from "node:zlib";
import { TEST_PAGE_FOLDER, openStream, request, startDesktop } from "./harness.mjs";

const TAG = '<script src="/__shell/bridge.js"></script>';
const CSP =
  "default-src 'self'; img-src 'self' https:; style-src 'self'; script-src 'self'; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".webp": "image/webp" };

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop.stop(); });

const noCors = (res, what) => {
  for (const name of Object.keys(res.headers)) assert.ok(!name.startsWith("access-control-"), `${what}: ${name}`);
};

function refused(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.on("connect", () => { s.destroy(); resolve(false); });
    s.on("error", () => resolve(true));
  });
}

test("one address line, and only 127.0.0.1 listens", async () => {
  assert.equal(desktop.stdout.lines.length, 1);
  assert.match(desktop.stdout.lines[0], /^http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]{64}$/);
  assert.equal(await refused("127.0.0.2", desktop.port), true);
  assert.equal(await refused("::1", desktop.port), true);
});

test("nothing is answered before set-up has returned", async () => {
  const slow = await startDesktop({ env: { VELMORA_TEST_SETUP_DELAY_MS: "500" } });
  try {
    const asked = Date.now();
    const res = await request(slow, { path: "/" });
    assert.equal(res.status, 200);
    assert.ok(Date.now() - asked >= 450, `answered after ${Date.now() - asked} ms`);
    assert.ok(slow.stderr.has("Velmora for PC started"));
  } finally {
    await slow.stop();
  }
});

test("every file of the folder comes back as it is, HTML with the bridge tag", async () => {
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else files.push("/" + path.relative(TEST_PAGE_FOLDER, p).split(path.sep).join("/"));
    }
  };
  walk(TEST_PAGE_FOLDER);
  assert.ok(files.length >= 35, `${files.length} files`);
  for (const file of files) {
    const res = await request(desktop, { path: file });
    const bytes = fs.readFileSync(path.join(TEST_PAGE_FOLDER, file));
    assert.equal(res.status, 200, file);
    assert.equal(res.headers["content-type"], TYPES[path.extname(file)], file);
    assert.equal(res.headers["content-encoding"], undefined, file);
    noCors(res, file);
    if (file.endsWith(".html")) {
      const text = res.body.toString();
      assert.equal(text.split(TAG).length, 2, `${file} carries the tag once`);
      assert.equal(text.replace(TAG, ""), bytes.toString(), file);
      // Before the page's first script, so the bridge is there when it runs.
      if (bytes.includes("<script")) assert.equal(text.indexOf(TAG), bytes.toString().indexOf("<script"), file);
      assert.equal(res.headers["content-security-policy"], CSP, file);
    } else {
      assert.ok(res.body.equals(bytes), file);
      assert.equal(res.headers["content-security-policy"], undefined, file);
      assert.equal(res.headers.vary, "Accept-Encoding", file);
    }
  }
});

test("a request that takes brotli gets the stored stream; HTML, which gains the tag, goes unpacked", async () => {
  const plain = await request(desktop, { path: "/app.js" });
  const cases = [
    ["gzip, deflate, br", true],
    ["br;q=0.5", true],
    ["BR", true],
    ["gzip", false],
    ["br;q=0", false],
    ["br;q=0.000, gzip", false],
    ["", false],
  ];
  for (const [accept, brotli] of cases) {
    for (const file of ["/app.js", "/img/olvo-mark.svg", "/__shell/bridge.js"]) {
      const res = await request(desktop, { path: file, headers: accept ? { "accept-encoding": accept } : {} });
      assert.equal(res.status, 200, `${file} ${accept}`);
      assert.equal(res.headers["content-encoding"], brotli ? "br" : undefined, `${file} ${accept}`);
      assert.equal(res.headers.vary, "Accept-Encoding", `${file} ${accept}`);
      assert.equal(Number(res.headers["content-length"]), res.body.length, `${file} ${accept}`);
      const body = brotli ? zlib.brotliDecompressSync(res.body) : res.body;
      if (file === "/app.js") assert.ok(body.equals(plain.body), accept);
      else if (file !== "/__shell/bridge.js") assert.ok(body.equals(fs.readFileSync(path.join(TEST_PAGE_FOLDER, file))), file);
      else assert.match(body.toString(), /velmoraShell/);
    }
    const page = await request(desktop, { path: "/", headers: { "accept-encoding": accept } });
    assert.equal(page.headers["content-encoding"], undefined, accept);
    assert.equal(page.headers["content-security-policy"], CSP, accept);
    assert.ok(page.body.toString().includes(TAG), accept);
  }
  // A HEAD has the same head and no body.
  const head = await request(desktop, { method: "HEAD", path: "/app.js", headers: { "accept-encoding": "br" } });
  assert.equal(head.status, 200);
  assert.equal(head.headers["content-encoding"], "br");
  assert.equal(head.body.length, 0);
});

test("paths outside the table give the start page", async () => {
  const index = fs.readFileSync(path.join(TEST_PAGE_FOLDER, "index.html"), "utf8");
  for (const p of ["/no/such", "/", "/img", "/img/", "/index", "/app.js/x"]) {
    const res = await request(desktop, { path: p });
    assert.equal(res.status, 200, p);
    assert.equal(res.headers["content-type"], "text/html", p);
    assert.equal(res.body.toString().replace(TAG, ""), index, p);
    assert.equal(res.headers["content-security-policy"], CSP, p);
  }
  const bridge = await request(desktop, { path: "/__shell/bridge.js" });
  assert.equal(bridge.status, 200);
  assert.equal(bridge.headers["content-type"], "text/javascript");
  assert.match(bridge.body.toString(), /velmoraShell/);
});

test("the guard refuses a call without the key, with a wrong one, another Host or another Origin", async () => {
  const stream = await openStream(desktop);
  const body = (message) => JSON.stringify({ client: stream.client, id: 1, cmd: "log_ui", args: { level: "info", message } });
  const cases = [
    ["no key", {}],
    ["wrong key", { "x-velmora-key": "0".repeat(64) }],
    ["short key", { "x-velmora-key": desktop.key.slice(0, 63) }],
    ["host", { "x-velmora-key": desktop.key, host: `evil.test:${desktop.port}` }],
    ["origin", { "x-velmora-key": desktop.key, origin: "http://evil.test" }],
    ["localhost", { "x-velmora-key": desktop.key, host: `localhost:${desktop.port}` }],
  ];
  for (const [what, headers] of cases) {
    const res = await request(desktop, { method: "POST", path: "/__shell/invoke", headers, body: body("guarded " + what) });
    assert.equal(res.status, 403, what);
    noCors(res, what);
  }
  for (const headers of [{ host: `evil.test:${desktop.port}` }, { origin: "http://evil.test" }]) {
    assert.equal((await request(desktop, { path: "/", headers })).status, 403);
  }
  assert.equal((await request(desktop, { path: "/__shell/events?k=" + "1".repeat(64) })).status, 403);
  assert.equal((await request(desktop, { path: "/__shell/events" })).status, 403);
  assert.equal((await request(desktop, { method: "POST", path: "/__test/close" })).status, 403);
  // The same origin passes; what the guard refused never ran.
  const ok = await stream.call("log_ui", { level: "info", message: "after the guard" });
  assert.deepEqual(ok.value, { ok: true });
  await desktop.stderr.wait("ui: after the guard");
  assert.ok(!desktop.stderr.has("guarded"));
  const preflight = await request(desktop, { method: "OPTIONS", path: "/__shell/invoke", headers: { origin: desktop.origin } });
  noCors(preflight, "OPTIONS");
  stream.close();
});

test("a malformed call gets one plain answer", async () => {
  const stream = await openStream(desktop);
  const post = (body) =>
    request(desktop, { method: "POST", path: "/__shell/invoke", headers: { "x-velmora-key": desktop.key }, body });
  const cases = [
    ["", 400, "the call is not a JSON object"],
    ["[1]", 400, "the call is not a JSON object"],
    ['{"cmd":"log_ui"}', 400, "the call has no id"],
    [JSON.stringify({ client: stream.client, id: -1, cmd: "x" }), 400, "the call has no id"],
    [JSON.stringify({ client: stream.client, id: 1 }), 400, "the call has no command name"],
    [JSON.stringify({ client: stream.client, id: 1, cmd: "x", bytes: 5 }), 400, "the call's bytes marker is not valid"],
    [JSON.stringify({ client: "nobody", id: 1, cmd: "log_ui" }), 409, "no event stream takes this call's answer"],
  ];
  for (const [body, status, text] of cases) {
    const res = await post(body);
    assert.equal(res.status, status, body);
    assert.equal(res.body.toString(), text, body);
  }
  assert.equal((await post("x".repeat(17 * 1024 * 1024))).status, 413);
  // A bytes payload reaches the command, which names the key it lacked.
  const bytes = await post(JSON.stringify({ client: stream.client, id: 9, cmd: "log_ui", bytes: true }));
  assert.equal(bytes.status, 202);
  const answer = await stream.next((m) => m.id === 9);
  assert.deepEqual(answer, {
    type: "result", id: 9, ok: false,
    error: "command log_ui expected a value for key level but the IPC call used a bytes payload",
  });
  stream.close();
});
