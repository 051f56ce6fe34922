// Test harness for the desktop's front end in a browser: starts
// velmora-desktop --serve --test, talks to it over plain HTTP and its event
// stream, and drives Debian's Chromium through playwright-core. Front-end
// tests import it:
//   const desktop = await startDesktop();          // the test pages build
//   const desktop = await startDesktop({ binary: DESKTOP });  // desktop/ui
//   await withPage(desktop, async (page) => { ... });
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const DESKTOP = process.env.VELMORA_DESKTOP;
export const TEST_PAGE = process.env.VELMORA_DESKTOP_TEST_PAGE;
export const TEST_PAGE_FOLDER = process.env.VELMORA_DESKTOP_TEST_PAGE_FOLDER;
export const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";
// A Windows build runs through its runner (wine), which sees this machine's
// "/" as the drive Z:.
const RUNNER = process.env.VELMORA_DESKTOP_RUNNER;

// The desktop's own folders under `home`: the XDG ones, and for a Windows
// build the app data folders of a test run.
function homeEnv(home) {
  const env = { HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config") };
  if (RUNNER) {
    const windows = (p) => "Z:" + p.split("/").join("\\");
    env.VELMORA_TEST_LOCAL_APPDATA = windows(path.join(home, "data"));
    env.VELMORA_TEST_ROAMING_APPDATA = windows(path.join(home, "config"));
  }
  return env;
}

function spawnDesktop(binary, args, options) {
  return RUNNER ? spawn(RUNNER, [binary, ...args], options) : spawn(binary, args, options);
}

if (!DESKTOP || !TEST_PAGE) throw new Error("run through ctest: VELMORA_DESKTOP and VELMORA_DESKTOP_TEST_PAGE are not set");

// Lines of a child's stream, kept, with waiting for one that matches.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: stream }).on("line", (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !(w.test(line) && (w.resolve(line), true)));
    });
  }
  has(pattern) {
    return this.lines.some((l) => (typeof pattern === "string" ? l.includes(pattern) : pattern.test(l)));
  }
  wait(pattern, ms = 15000) {
    const test = (l) => (typeof pattern === "string" ? l.includes(pattern) : pattern.test(l));
    const found = this.lines.find(test);
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { test, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no line matching ${pattern} within ${ms} ms; got:\n${this.lines.join("\n")}`));
      }, ms).unref();
    });
  }
}

export async function startDesktop({ binary = TEST_PAGE, args = ["--serve", "--test"], env = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-desktop-"));
  const child = spawnDesktop(binary, args, {
    env: { ...process.env, ...homeEnv(home), ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const stdout = new Lines(child.stdout);
  const stderr = new Lines(child.stderr);
  // Its last stderr lines may still be in the pipe when it exits: wait for
  // their end (briefly: a child it left behind may hold the pipe open).
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    const done = () => resolve({ code, signal });
    if (child.stderr.readableEnded) return done();
    const late = setTimeout(done, 2000);
    child.stderr.once("end", () => { clearTimeout(late); done(); });
  }));
  const desktop = { child, stdout, stderr, exited, home };
  desktop.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
    fs.rmSync(home, { recursive: true, force: true });
  };
  const url = await Promise.race([
    stdout.wait(/^http:\/\//),
    exited.then((e) => { throw new Error(`the desktop ended (${JSON.stringify(e)}): ${stderr.lines.join("\n")}`); }),
  ]);
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/#k=([0-9a-f]{64})$/.exec(url);
  if (!match) throw new Error("unexpected address line: " + url);
  Object.assign(desktop, { url, port: Number(match[1]), key: match[2], origin: `http://127.0.0.1:${match[1]}` });
  return desktop;
}

// One plain HTTP request to the desktop; resolves with status, headers and body.
export function request(desktop, { method = "GET", path: target = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: desktop.port, method, path: target, headers: { host: `127.0.0.1:${desktop.port}`, ...headers } },
      (res) => {
        const chunks = [];
        res.on("error", () => {});
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    // A server that answers before the whole body is sent may reset the rest.
    req.on("error", (e) => (e.code === "ECONNRESET" || e.code === "EPIPE" ? undefined : reject(e)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The event stream as a plain client: the hello's client id, every message
// kept, and waiting for one.
export async function openStream(desktop) {
  const messages = [];
  let waiters = [];
  const res = await new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: desktop.port, path: "/__shell/events?k=" + desktop.key }, resolve);
    req.on("error", reject);
  });
  if (res.statusCode !== 200) throw new Error("events answered " + res.statusCode);
  readline.createInterface({ input: res }).on("line", (line) => {
    if (!line.startsWith("data: ")) return;
    const message = JSON.parse(line.slice(6));
    messages.push(message);
    waiters = waiters.filter((w) => !(w.test(message) && (w.resolve(message), true)));
  });
  const stream = {
    messages,
    next(test, ms = 15000) {
      const found = messages.find(test);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const waiter = { test, resolve };
        waiters.push(waiter);
        setTimeout(() => reject(new Error("no such message; got " + JSON.stringify(messages))), ms).unref();
      });
    },
    close: () => res.destroy(),
  };
  stream.client = (await stream.next((m) => m.type === "hello")).client;
  let nextId = 0;
  // A call over plain HTTP: its id, and the result message that answers it.
  stream.call = async (cmd, args = {}) => {
    const id = ++nextId;
    const posted = await request(desktop, {
      method: "POST",
      path: "/__shell/invoke",
      headers: { "x-velmora-key": desktop.key, "content-type": "application/json" },
      body: JSON.stringify({ client: stream.client, id, cmd, args }),
    });
    if (posted.status !== 202) throw new Error(`invoke answered ${posted.status}: ${posted.body}`);
    return stream.next((m) => m.type === "result" && m.id === id);
  };
  return stream;
}

// The test door of --test runs.
export async function testDoor(desktop, what, body = {}) {
  const res = await request(desktop, {
    method: "POST",
    path: "/__test/" + what,
    headers: { "x-velmora-key": desktop.key, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  if (res.status !== 200) throw new Error(`/__test/${what} answered ${res.status}: ${res.body}`);
  return JSON.parse(res.body.toString());
}

export async function launchBrowser() {
  // Root runs Chromium without its sandbox.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
}

// Opens the desktop's page in a fresh browser; `page.violations` collects
// every content-policy violation, `page.consoleLines` the console.
export async function withPage(desktop, fn, { path: target = "/", waitUntil = "load" } = {}) {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    page.consoleLines = [];
    page.on("console", (m) => page.consoleLines.push(m.text()));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
      });
    });
    await page.goto(`${desktop.origin}${target}#k=${desktop.key}`, { waitUntil });
    await page.waitForFunction(() => window.velmoraShell !== undefined);
    return await fn(page, browser);
  } finally {
    await browser.close();
  }
}

// invoke in the page: {ok, value} or {ok: false, error}.
export function invokeInPage(page, cmd, args) {
  return page.evaluate(
    ([c, a]) => window.velmoraShell.invoke(c, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
    [cmd, args],
  );
}

// Runs the desktop to its end: exit code, output lines and error lines.
export function runDesktop({ binary = TEST_PAGE, args = ["--serve", "--test"], env = {}, removeEnv = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-desktop-"));
  const childEnv = { ...process.env, ...homeEnv(home), ...env };
  for (const name of removeEnv) delete childEnv[name];
  return new Promise((resolve) => {
    const child = spawnDesktop(binary, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
    const out = [];
    const err = [];
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("close", (code) => {
      fs.rmSync(home, { recursive: true, force: true });
      const lines = (chunks) => Buffer.concat(chunks).toString().split("\n").filter((l) => l !== "");
      resolve({ code, stdout: lines(out), stderr: lines(err) });
    });
  });
}
