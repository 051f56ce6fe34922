// The serve door against a hostile local program: it decides on the head
// before reading a body, refuses heads HTTP/1.1 does not allow at once,
// keeps serving the page while many connections dribble their heads, bounds
// the nesting of a call, and gives an event stream's slot back when its
// connection ends. Memory is read from the door's /proc/<pid>/status.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import { after, before, test } from "node:test";
import { openStream, request, startDesktop } from "./harness.mjs";

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop.stop(); });

// Resets the door's peak, so that what follows is measured alone.
function resetPeak() {
  fs.writeFileSync(`/proc/${desktop.child.pid}/clear_refs`, "5");
}

function memory(what) {
  const status = fs.readFileSync(`/proc/${desktop.child.pid}/status`, "utf8");
  return Number(new RegExp(`^${what}:\\s+(\\d+) kB`, "m").exec(status)[1]) * 1024;
}

const MiB = 1024 * 1024;

// A raw connection: what it is sent and everything that comes back until the
// door closes it (or `ms` pass).
function raw(text, { ms = 3000, keep = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port: desktop.port });
    const chunks = [];
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (!keep) socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString("latin1"), closed, socket });
    };
    const timer = setTimeout(() => finish(false), ms);
    socket.on("data", (c) => chunks.push(c));
    socket.on("end", () => finish(true));
    socket.on("close", () => finish(true));
    socket.on("error", (e) => (e.code === "ECONNRESET" ? finish(true) : reject(e)));
    socket.write(text);
  });
}

const status = (answer) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(answer.text)?.[1]);

test("a call is refused on its head: no key, no body read, and a keyed one too large is refused unread", async () => {
  const head = (headers) =>
    `POST /__shell/invoke HTTP/1.1\r\nHost: 127.0.0.1:${desktop.port}\r\nContent-Length: ${16 * MiB}\r\n` +
    `Content-Type: application/json\r\n${headers}\r\n`;
  resetPeak();
  const before = memory("VmRSS");
  // 100 at once, none sending a byte of its 16 MiB: each is answered and closed.
  const answers = await Promise.all(Array.from({ length: 100 }, () => raw(head(""), { ms: 4000 })));
  for (const a of answers) {
    assert.equal(status(a), 403, a.text);
    assert.equal(a.closed, true);
  }
  const keyed = await raw(head(`x-velmora-key: ${desktop.key}\r\n`));
  assert.equal(status(keyed), 413, keyed.text);
  assert.match(keyed.text, /the call is larger than 1 MiB$/);
  // A body sent whole is dropped as it comes, never kept.
  const sent = await Promise.all(Array.from({ length: 8 }, () =>
    request(desktop, { method: "POST", path: "/__shell/invoke", body: "x".repeat(16 * MiB) })));
  for (const s of sent) assert.equal(s.status, 403);
  assert.ok(memory("VmHWM") - before < 64 * MiB, `peak ${memory("VmHWM")} against ${before} before`);
});

test("heads HTTP/1.1 does not allow are answered at once and the connection closed", async () => {
  const host = `Host: 127.0.0.1:${desktop.port}\r\n`;
  const key = `x-velmora-key: ${desktop.key}\r\n`;
  const post = (lines) => `POST /__shell/invoke HTTP/1.1\r\n${lines}\r\n`;
  const cases = [
    ["two Host headers", post(`${host}Host: evil.example:${desktop.port}\r\n${key}Content-Length: 2\r\n`), 400],
    ["two Host headers on a page", `GET / HTTP/1.1\r\n${host}${host}\r\n`, 400],
    ["two Origin headers", post(`${host}Origin: http://127.0.0.1:${desktop.port}\r\nOrigin: http://evil.example\r\n${key}Content-Length: 2\r\n`), 400],
    ["two Content-Length headers", post(`${host}${key}Content-Length: 2\r\nContent-Length: 40\r\n`), 400],
    ["a bare CR in Content-Length", post(`${host}${key}Content-Length: 2\r5\r\n`), 400],
    ["a Content-Length that is not a number", post(`${host}${key}Content-Length: 0x10\r\n`), 400],
    ["Content-Length and Transfer-Encoding", post(`${host}${key}Content-Length: 2\r\nTransfer-Encoding: chunked\r\n`), 400],
    ["a coding other than chunked", post(`${host}${key}Transfer-Encoding: gzip\r\n`), 501],
    ["chunked after another coding", post(`${host}${key}Transfer-Encoding: gzip, chunked\r\n`), 501],
    ["a chunk beyond the body limit", post(`${host}${key}Transfer-Encoding: chunked\r\n`) + "100001\r\n", 413],
    ["a folded header line", `GET / HTTP/1.1\r\n${host}X-A: 1\r\n  2\r\n\r\n`, 400],
    ["a head beyond 16 KiB", `GET / HTTP/1.1\r\n${host}X-Big: ${"a".repeat(20000)}\r\n\r\n`, 431],
  ];
  // None of them sends the body it announces: an answer at all shows that
  // the door did not wait for it. The limit is below any of its time-outs.
  const answers = await Promise.all(cases.map(([, text]) => raw(text, { ms: 2500 })));
  cases.forEach(([what, , expected], n) => {
    assert.equal(status(answers[n]), expected, `${what}: ${answers[n].text}`);
    assert.equal(answers[n].closed, true, what);
  });
});

test("requests sent back to back on one connection are answered in order", async () => {
  const get = (path, last) =>
    `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${desktop.port}\r\n${last ? "Connection: close\r\n" : ""}\r\n`;
  const answer = await raw(get("/app.js") + get("/__shell/bridge.js") + get("/no/such", true));
  assert.equal(answer.closed, true);
  const statuses = [...answer.text.matchAll(/^HTTP\/1\.1 (\d{3}) /gm)].map((m) => Number(m[1]));
  assert.deepEqual(statuses, [200, 200, 200]);
  const types = [...answer.text.matchAll(/^Content-Type: (.*)\r$/gm)].map((m) => m[1]);
  assert.deepEqual(types, ["text/javascript", "text/javascript", "text/html"]);
});

test("a chunked call within the limit is taken", async () => {
  const stream = await openStream(desktop);
  try {
    const body = JSON.stringify({ client: stream.client, id: 41, cmd: "log_ui", args: { level: "info", message: "in chunks" } });
    const half = Math.floor(body.length / 2);
    const chunk = (s) => `${Buffer.byteLength(s).toString(16)}\r\n${s}\r\n`;
    const answer = await raw(
      `POST /__shell/invoke HTTP/1.1\r\nHost: 127.0.0.1:${desktop.port}\r\nx-velmora-key: ${desktop.key}\r\n` +
        `Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n${chunk(body.slice(0, half))}${chunk(body.slice(half))}0\r\n\r\n`,
    );
    assert.equal(status(answer), 202, answer.text);
    assert.deepEqual((await stream.next((m) => m.id === 41)).value, { ok: true });
    await desktop.stderr.wait("ui: in chunks");
  } finally {
    stream.close();
  }
});

test("200 connections dribbling their heads do not keep the page or a call waiting", async () => {
  const slow = [];
  let closedByDoor = 0;
  for (let n = 0; n < 200; n++) {
    const socket = net.connect({ host: "127.0.0.1", port: desktop.port });
    socket.on("error", () => {});
    socket.on("close", () => { closedByDoor += 1; });
    socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${desktop.port}\r\n`);
    slow.push(socket);
  }
  let line = 0;
  const dribble = setInterval(() => {
    line += 1;
    for (const s of slow) if (!s.destroyed) s.write(`X-Slow-${line}: ${line}\r\n`);
  }, 4000);
  const stream = await openStream(desktop);
  try {
    // Within 1 s each, while the slow heads hold: the door's own figure is
    // a few milliseconds; the bound leaves room for a loaded machine.
    const until = Date.now() + 4500;
    let rounds = 0;
    while (Date.now() < until) {
      const asked = Date.now();
      const page = await request(desktop, { path: "/" });
      assert.equal(page.status, 200);
      const answer = await stream.call("log_ui", { level: "info", message: `under load ${rounds}` });
      assert.deepEqual(answer.value, { ok: true });
      const took = Date.now() - asked;
      assert.ok(took < 1000, `the page and a call took ${took} ms`);
      rounds += 1;
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(rounds >= 5, `${rounds} rounds`);
    // A head is due within its deadline: the door closes every slow one.
    const closeBy = Date.now() + 8000;
    while (closedByDoor < slow.length && Date.now() < closeBy) await new Promise((r) => setTimeout(r, 100));
    assert.equal(closedByDoor, slow.length);
  } finally {
    clearInterval(dribble);
    for (const s of slow) s.destroy();
    stream.close();
  }
});

test("a call nested deeper than any arguments is refused as invalid_input without building it", async () => {
  const stream = await openStream(desktop);
  try {
    const depth = 400000;  // within the size limit
    const deep = (id) =>
      `{"client":"${stream.client}","id":${id},"cmd":"log_ui","args":{"level":"info","message":"deep","x":` +
      "[".repeat(depth) + "]".repeat(depth) + "}}";
    resetPeak();
    const before = memory("VmRSS");
    const posted = await Promise.all([51, 52, 53, 54].map((id) =>
      request(desktop, { method: "POST", path: "/__shell/invoke", headers: { "x-velmora-key": desktop.key }, body: deep(id) })));
    for (const p of posted) assert.equal(p.status, 202, p.body.toString());
    for (const id of [51, 52, 53, 54]) {
      const answer = await stream.next((m) => m.id === id);
      assert.equal(answer.ok, false);
      assert.equal(answer.error.code, "invalid_input");
      assert.equal(answer.error.message, "the arguments of log_ui nest deeper than 63 levels");
    }
    // Built as trees, these would take many times their size; what is left
    // is their bodies, and what a sanitizer build keeps of freed memory.
    assert.ok(memory("VmHWM") - before < 48 * MiB, `peak ${memory("VmHWM")} against ${before} before`);
    // As deep as a command's arguments go, the call runs.
    const nested = JSON.parse("[".repeat(60) + "]".repeat(60));
    const ok = await stream.call("log_ui", { level: "info", message: "nested enough", x: nested });
    assert.deepEqual(ok.value, { ok: true });
    assert.ok(!desktop.stderr.has("ui: deep"));
  } finally {
    stream.close();
  }
});

test("a closed event stream gives its slot back at once", async () => {
  // Streams take a slot until it is free: within 1 s of their close.
  const take = async () => {
    const until = Date.now() + 1000;
    for (;;) {
      try {
        return await openStream(desktop);
      } catch (e) {
        assert.match(String(e), /events answered 503/);
        assert.ok(Date.now() < until, "no slot came free within 1 s");
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  };
  const held = [];
  for (let n = 0; n < 31; n++) held.push(await take());
  try {
    let current = await take();
    await assert.rejects(openStream(desktop), /events answered 503/);
    // Reloads: each page closes its stream and the next one gets the slot.
    for (let n = 0; n < 5; n++) {
      current.close();
      current = await take();
    }
    current.close();
  } finally {
    for (const s of held) s.close();
  }
});
