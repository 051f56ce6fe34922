// The front end's page tests: the real backend (velmora-desktop --serve
// --test) with a temporary home and a settings.json fixture, Debian's
// Chromium through playwright-core, and a recorder around the shell's
// global object that keeps every call and event. The recorder answers a
// command itself only where a test names it.
//   await withDesktop({ settings }, async (desktop) => {
//     const { page, recorder } = await openPage(desktop, { answers: { app_info: { value: {...} } } });
//   });
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { CHROMIUM, DESKTOP, request, startDesktop, testDoor } from "../../shell/tests/browser/harness.mjs";
import { chromium } from "../../shell/tests/browser/node_modules/playwright-core/index.mjs";
import { UI } from "./languages.js";

export { request, testDoor };

const APP_ID = "com.olvoplugins.velmora";
export const DEFAULT_SETTINGS = { lastHost: "127.0.0.1", language: null };

// With netns (a path such as /proc/<pid>/ns/net) the desktop and the
// browsers of its pages run in that network namespace.
export async function withDesktop({ settings = DEFAULT_SETTINGS, env = {}, netns = null } = {}, fn) {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-config-"));
  fs.mkdirSync(path.join(config, APP_ID));
  fs.writeFileSync(path.join(config, APP_ID, "settings.json"), JSON.stringify(settings, null, 2));
  const inNetns = netns ? { binary: "nsenter", args: ["--net=" + netns, DESKTOP, "--serve", "--test"] } : { binary: DESKTOP };
  const desktop = await startDesktop({ ...inNetns, env: { XDG_CONFIG_HOME: config, ...env } });
  if (netns) {
    desktop.chromium = path.join(config, "chromium-in-netns");
    fs.writeFileSync(desktop.chromium, `#!/bin/sh\nexec nsenter --net=${netns} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  }
  const browsers = [];
  desktop.browsers = browsers;
  // settings.json as the backend keeps it.
  desktop.settingsFile = path.join(config, APP_ID, "settings.json");
  desktop.savedSettings = () => JSON.parse(fs.readFileSync(desktop.settingsFile, "utf8"));
  try {
    return await fn(desktop);
  } finally {
    await Promise.all(browsers.map((b) => b.close().catch(() => {})));
    await desktop.stop();
    fs.rmSync(config, { recursive: true, force: true });
  }
}

// Chromium resolves no name at all: pages reach only the loopback address.
export function launch(args = [], executablePath = CHROMIUM) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", ...args],
  });
}

// The system's languages as the page sees them: one is the browser's
// locale; a list goes to Chromium's own list, which adds its defaults
// (en-US, en) after the given ones.
function languageOptions(languages) {
  if (!languages) return { args: [], context: {} };
  if (languages.length === 1) return { args: [], context: { locale: languages[0] } };
  return { args: ["--accept-lang=" + languages.join(",")], context: {} };
}

// Runs in the page before any of its scripts: wraps the shell's object as
// the bridge defines it, so the page's own calls pass through the recorder.
function recorderScript(answers) {
  const rec = { calls: [], events: [], handlers: new Map(), answers, violations: [], deferred: [] };
  window.__rec = rec;
  document.addEventListener("securitypolicyviolation", (e) => rec.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
  const define = Object.defineProperty;
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  Object.defineProperty = function (target, name, descriptor) {
    if (target === window && name === "velmoraShell" && descriptor && descriptor.value) {
      Object.defineProperty = define;
      const real = descriptor.value;
      const invoke = (cmd, args) => {
        // at: the page's time of the call (the test's clock when it runs one).
        const call = { cmd, args: copy(args === undefined ? {} : args), at: Date.now() };
        rec.calls.push(call);
        if (Object.hasOwn(rec.answers, cmd)) {
          const answer = rec.answers[cmd];
          call.answered = true;
          if (answer.pending) return new Promise(() => {});
          if (answer.deferred) return new Promise((resolve, reject) => rec.deferred.push({ cmd, resolve, reject }));
          return "error" in answer ? Promise.reject(copy(answer.error)) : Promise.resolve(copy(answer.value));
        }
        // settled: how many calls had been made when the answer came.
        return real.invoke(cmd, args).then(
          (value) => { call.result = copy(value); call.settled = rec.calls.length; return value; },
          (error) => { call.error = copy(error); call.settled = rec.calls.length; throw error; },
        );
      };
      const listen = (event, handler) => {
        if (!rec.handlers.has(event)) rec.handlers.set(event, new Set());
        rec.handlers.get(event).add(handler);
        return real.listen(event, (e) => { rec.events.push(copy(e)); handler(e); });
      };
      rec.deliver = (event, payload) => {
        rec.events.push({ event, payload, delivered: true });
        for (const handler of rec.handlers.get(event) || []) handler({ event, payload });
      };
      descriptor = {
        ...descriptor,
        value: Object.freeze({
          invoke,
          listen,
          dialog: Object.freeze({
            open: (options) => invoke("shell|dialog_open", { options: options || {} }),
            save: (options) => invoke("shell|dialog_save", { options: options || {} }),
          }),
          openUrl: (url) => invoke("shell|open_url", { url }),
        }),
      };
    }
    return define.call(Object, target, name, descriptor);
  };
}

// A page of the desktop in a fresh browser. answers: {command: {value} |
// {error} | {pending: true} | {deferred: true} (settled later by settle)}. With clock, page.clock runs the page's timers.
export async function openPage(desktop, { languages, answers = {}, clock = false, origin = desktop.origin, route } = {}) {
  const options = languageOptions(languages);
  const browser = await launch(options.args, desktop.chromium);
  (desktop.browsers || []).push(browser);
  const context = await browser.newContext(options.context);
  const page = await context.newPage();
  const seen = { console: [], errors: [], foreign: [] };
  page.on("console", (m) => {
    seen.console.push(m.text());
    if (m.type() === "error") seen.errors.push(m.text());
  });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  context.on("request", (r) => { if (!r.url().startsWith(origin + "/")) seen.foreign.push(r.url()); });
  if (route) await route(page);
  await page.addInitScript(recorderScript, answers);
  if (clock) await page.clock.install();
  await page.goto(desktop.key ? `${origin}/#k=${desktop.key}` : origin + "/");
  const recorder = makeRecorder(page);
  return { page, browser, context, seen, recorder };
}

function makeRecorder(page) {
  return {
    calls: (cmd) => page.evaluate((c) => window.__rec.calls.filter((x) => c === undefined || x.cmd === c), cmd),
    waitCall: (cmd, n = 1) => page.waitForFunction(([c, k]) => window.__rec.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]),
    answer: (answers) => page.evaluate((a) => Object.assign(window.__rec.answers, a), answers),
    deliver: (event, payload) => page.evaluate(([e, p]) => window.__rec.deliver(e, p), [event, payload]),
    violations: () => page.evaluate(() => window.__rec.violations),
    // Settles the oldest call still waiting on a {deferred: true} answer of cmd.
    settle: (cmd, outcome) => page.evaluate(([c, o]) => {
      const i = window.__rec.deferred.findIndex((d) => d.cmd === c);
      if (i < 0) throw new Error("no deferred call of " + c);
      const [d] = window.__rec.deferred.splice(i, 1);
      if ("error" in o) d.reject(o.error);
      else d.resolve(o.value);
    }, [cmd, outcome]),
  };
}

// desktop/ui as plain files, as a browser would open them outside the app.
export async function withStaticServer(fn) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(UI, rel);
    if (!file.startsWith(UI) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : file.endsWith(".svg") ? "image/svg+xml" : "text/html";
    res.writeHead(200, { "content-type": type }).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const site = { origin: `http://127.0.0.1:${server.address().port}`, browsers: [] };
  try {
    return await fn(site);
  } finally {
    await Promise.all(site.browsers.map((b) => b.close().catch(() => {})));
    await new Promise((resolve) => server.close(resolve));
  }
}

// The page's own modules, as the page loaded them.
export const inPage = (page, fn, arg) => page.evaluate(fn, arg);

// Polls fn in the page until it gives a truthy value, awaiting a promise it
// returns: page.waitForFunction takes a returned promise itself as truthy,
// so it would not wait for an answer that comes from a module or a call.
export async function waitInPage(page, fn, arg, { interval = 50, timeout = 30000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error("waited " + timeout + " ms in the page for: " + fn.toString());
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
