// The device's web page in headless Chromium, one scenario per run:
//   node browser.mjs pairing|actions|tampering
// browser_test.cpp starts it inside the namespaces where the device plugin
// serves the page on 127.0.0.1:8770, and answers requests for what only the
// device side knows on fd 3 (requests) and fd 4 (answers), one JSON line each.
import { spawn } from "node:child_process";
import { createHash, createHmac } from "node:crypto";
import fs from "node:fs";
import readline from "node:readline";
import { chromium } from "playwright-core";

const ORIGIN = "http://127.0.0.1:8770";
const KEY_ITEM = "velmora.deviceKey";
const FOLDER = "Acme - VST - Alpha";
const MARKUP = "<img src=x onerror=alert(1)>";

// ---- the device side ----

const answers = readline.createInterface({ input: fs.createReadStream(null, { fd: 4 }) });
const waiting = [];
answers.on("line", (line) => waiting.shift()(JSON.parse(line)));

function rig(op, extra = {}) {
  fs.writeSync(3, JSON.stringify({ op, ...extra }) + "\n");
  return new Promise((resolve) => waiting.push(resolve)).then((reply) => {
    if (reply.error) throw new Error("rig: " + reply.error);
    return reply;
  });
}

const pin = async () => (await rig("pin")).pin;

function readText(path) {
  try {
    return fs.readFileSync(path, "utf8");
  } catch {
    return "";
  }
}

const pairedKeys = () => readText(process.env.PAGE_TOKENS).match(/\b[0-9a-f]{64}\b/g) || [];
const logText = () => readText(process.env.PAGE_LOG);

// The independent Python client, one command per line.
async function pythonClient(commands) {
  const child = spawn(process.env.PAGE_PYTHON, [process.env.PAGE_CLIENT, "8770"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const out = [];
  const replies = lines[Symbol.asyncIterator]();
  for (const command of commands) {
    const cmd = typeof command === "function" ? command(out) : command;
    child.stdin.write(JSON.stringify(cmd) + "\n");
    out.push(JSON.parse((await replies.next()).value));
  }
  child.stdin.end();
  await new Promise((resolve) => child.on("close", resolve));
  return out;
}

const sha = (data) => createHash("sha256").update(data).digest("hex");
const mac = (key, message) => createHmac("sha256", Buffer.from(key, "utf8")).update(message).digest("hex");

// ---- checks ----

let failures = 0;

function check(condition, what) {
  if (condition) {
    console.error("  ok   " + what);
  } else {
    failures++;
    console.error("  FAIL " + what);
  }
  return condition;
}

function step(text) {
  console.error("- " + text);
}

async function eventually(what, probe, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return check(true, what);
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      check(false, what + " (last: " + String(last) + ")");
      throw new Error("gave up waiting: " + what);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the browser ----

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const context = await browser.newContext();
// Which node, driver and browser ran shows in the test's log.
const driver = JSON.parse(fs.readFileSync(new URL("./node_modules/playwright-core/package.json", import.meta.url), "utf8"));
console.error("node " + process.version + ", playwright-core " + driver.version + ", chromium " + browser.version());

// What every page did: console errors, page errors, policy violations,
// dialogs, requests with their times, and the most API calls in flight.
const record = { errors: [], pageErrors: [], violations: [], dialogs: [], requests: [], inFlight: 0, maxInFlight: 0, console: [] };
let dialogAnswer = true;

function watch(page, name) {
  page.on("console", (message) => {
    record.console.push(message.text());
    if (message.type() === "error") record.errors.push(name + ": " + message.text());
  });
  page.on("pageerror", (error) => record.pageErrors.push(name + ": " + error.message));
  page.on("dialog", async (dialog) => {
    record.dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === "confirm" && dialogAnswer) await dialog.accept();
    else await dialog.dismiss();
  });
  const isApi = (request) => new URL(request.url()).pathname.startsWith("/api/");
  page.on("request", (request) => {
    record.requests.push({ page: name, url: request.url(), method: request.method(), time: Date.now(), body: request.postData() || "" });
    if (isApi(request)) {
      record.inFlight++;
      record.maxInFlight = Math.max(record.maxInFlight, record.inFlight);
    }
  });
  const done = (request) => {
    if (isApi(request)) record.inFlight--;
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
}

await context.addInitScript(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(event.violatedDirective + " " + event.blockedURI);
  });
});

async function openPage(name) {
  const page = await context.newPage();
  watch(page, name);
  return page;
}

const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();
const requestsTo = (path, method, since = 0) => record.requests.filter((r) => new URL(r.url).pathname === path && (!method || r.method === method) && r.time >= since);
// Errors a refused request leaves in the console are expected; anything else is not.
const unexpectedErrors = () => record.errors.filter((e) => !/Failed to load resource/.test(e));

async function typePin(page, value) {
  await page.fill("#pin", value);
  await page.click("#pair-button");
}

function wrongPin(right) {
  return right.slice(0, 5) + String((Number(right[5]) + 1) % 10);
}

async function pairPage(page) {
  await page.goto(ORIGIN + "/");
  await eventually("the page asks for the PIN", () => visible(page, "#pair-view"));
  await typePin(page, await pin());
  await eventually("the paired page shows the state", async () => (await text(page, "#device-line")).includes("MPC Test Rig"));
}

// ---- scenarios ----

async function pairing() {
  step("loading");
  const page = await openPage("tab1");
  const response = await page.goto(ORIGIN + "/");
  check(response.status() === 200, "GET / answers 200");
  check((response.headers()["content-security-policy"] || "").includes("script-src 'self'"), "the page comes with its policy");
  await eventually("the pairing form shows", () => visible(page, "#pair-form"));
  await sleep(500);
  check(record.errors.length === 0, "no console error while loading: " + JSON.stringify(record.errors));
  check(record.pageErrors.length === 0, "no page error while loading: " + JSON.stringify(record.pageErrors));
  check((await page.evaluate(() => window.__violations)).length === 0, "no policy violation while loading");
  check(record.requests.every((r) => r.url.startsWith(ORIGIN + "/")), "every request stays on the origin");

  step("a wrong PIN");
  const first = await pin();
  await typePin(page, wrongPin(first));
  await eventually("the page says wrong PIN", async () => (await text(page, "#pair-message")) === "wrong PIN");
  check(pairedKeys().length === 0, "nothing is paired yet");

  step("the right PIN");
  await typePin(page, first);
  await eventually("the page shows the state", async () => (await text(page, "#device-line")).includes("MPC Test Rig"));
  const key = await page.evaluate((item) => localStorage.getItem(item), KEY_ITEM);
  const keys = pairedKeys();
  check(keys.length === 1 && keys[0] === key, "tokens.json holds one key, the one the page keeps");
  const agent = await page.evaluate(() => navigator.userAgent);
  await eventually("the log names the browser", () => logText().includes("web: paired a device (" + Buffer.from(agent).subarray(0, 60).toString() + ")"));
  check(await page.evaluate(() => localStorage.length === 1 && sessionStorage.length === 0 && document.cookie === ""),
    "the device key is all the page stores");
  check(await pin() !== first, "the MPC shows a new PIN after pairing");

  step("a reload opens a fresh session with the kept key");
  const reloaded = Date.now();
  await page.reload();
  await eventually("the reloaded page shows the state", async () => (await text(page, "#device-line")).includes("MPC Test Rig"));
  check(requestsTo("/api/pair", "POST", reloaded).length === 0, "no pairing after the reload");
  check(requestsTo("/api/session", "POST", reloaded).length === 1, "one new session after the reload");
  check(pairedKeys().length === 1, "still one key in tokens.json");

  step("a second tab has its own session");
  const secondTab = Date.now();
  const tab2 = await openPage("tab2");
  await tab2.goto(ORIGIN + "/");
  await eventually("the second tab shows the state", async () => (await text(tab2, "#device-line")).includes("MPC Test Rig"));
  check(requestsTo("/api/session", "POST", secondTab).filter((r) => r.page === "tab2").length === 1, "the second tab opened one session");
  check(requestsTo("/api/session", "POST", secondTab).filter((r) => r.page === "tab1").length === 0, "the first tab kept its own");
  await tab2.close();

  step("idle polling is slow");
  const idleFrom = Date.now();
  await sleep(11000);
  const idlePolls = requestsTo("/api/state", "GET", idleFrom).filter((r) => r.page === "tab1").length;
  check(idlePolls >= 1 && idlePolls <= 3, "an idle page polls every few seconds (" + idlePolls + " in 11 s)");

  step("after every device is forgotten the page asks for the PIN");
  const replies = await pythonClient([
    { op: "pair_start", pin: await pin() },
    { op: "pair_finish" },
    (out) => ({ op: "session", deviceKey: out[1].deviceKey }),
    { op: "signed", method: "POST", target: "/api/forget-devices", body: "{}" },
  ]);
  check(replies[3].status === 200 && replies[3].signOk, "the Python client forgot every device");
  check(pairedKeys().length === 0, "tokens.json holds no key");
  await eventually("the page asks for the PIN again", () => visible(page, "#pair-view"), 20);
  check(await page.evaluate((item) => localStorage.getItem(item), KEY_ITEM) === null, "the useless key is gone");

  step("five wrong PINs close pairing");
  const now = await pin();
  for (let i = 1; i <= 4; i++) {
    await typePin(page, wrongPin(now));
    await eventually("wrong PIN " + i, async () => (await text(page, "#pair-message")) === "wrong PIN");
    await page.fill("#pin", "");
    await page.evaluate(() => { document.getElementById("pair-message").textContent = ""; });
  }
  await typePin(page, wrongPin(now));
  await eventually("the page says to wait, with the seconds", async () => /^too many wrong PINs, wait a moment \((30|31) s\)$/.test(await text(page, "#pair-message")));
  check(await page.locator("#pair-button").isDisabled(), "the Pair button waits");
  check(logText().includes("web: 5 wrong PINs, new PIN issued, pairing closed for 30 s"), "the MPC logged the lockout");
}

async function actions() {
  const page = await openPage("tab");
  await pairPage(page);
  const server = process.env.PAGE_SERVER;
  await rig("catalog", {
    offers: [
      { id: "acme.alpha", name: "Alpha", version: "1.4.0", held: true, summary: "Warm pads " + MARKUP,
        homepage: "https://alpha.example/", screenshot: server + "/files/alpha.png", tags: ["synth", MARKUP] },
      { id: "acme.beta", name: MARKUP, plugin: "Beta", uid: "0x42657461", version: "2.0.0",
        summary: "Beta " + MARKUP, homepage: "http://beta.example/", screenshot: "http://127.0.0.1:9/beta.png" },
      { id: "acme.gamma", name: "Gamma", plugin: "Gamma", uid: "0x47616d6d", version: "1.0.0",
        homepage: "javascript:alert(1)", screenshot: "data:image/png;base64,iVBORw0KGgo=" },
    ],
  });

  step("check shows the catalog");
  await page.click("#check-button");
  await eventually("the catalog lists Alpha", async () => (await page.locator('li[data-id="acme.alpha"] .package-name').count()) === 1);
  const beta = page.locator('li[data-id="acme.beta"]');
  check(await beta.locator(".package-name").innerText() === MARKUP, "a name with markup shows as text");
  check((await page.locator('li[data-id="acme.alpha"] .package-summary').innerText()) === "Warm pads " + MARKUP, "a summary with markup shows as text");
  check(await page.locator('img[src="x"]').count() === 0, "no picture was made of the markup");
  check(await beta.locator("img").count() === 0, "the http screenshot is not shown");
  check(requestsTo("/beta.png").length === 0, "the http screenshot is not loaded");
  check(await page.locator('li[data-id="acme.alpha"] img.package-screenshot').getAttribute("src") === server + "/files/alpha.png", "the https screenshot is shown");
  const gamma = page.locator('li[data-id="acme.gamma"]');
  check(await gamma.count() === 1 && await gamma.locator("a, img").count() === 0, "a javascript: homepage and a data: screenshot become no link and no picture");
  const rels = await page.locator("a.homepage").evaluateAll((links) => links.map((a) => a.rel));
  check(rels.length === 2 && rels.every((r) => r === "noopener noreferrer"), "homepage links carry noopener noreferrer");

  step("install shows its progress and result");
  await page.click('li[data-id="acme.alpha"] .install-button');
  await eventually("the job reads Downloading Alpha 1.4.0", async () => (await text(page, "#job-label")) === "Downloading Alpha 1.4.0");
  await eventually("with its percentage", async () => /^\d+%$/.test(await text(page, "#job-percent")));
  const busyFrom = Date.now();
  await sleep(5000);
  const busyPolls = requestsTo("/api/state", "GET", busyFrom);
  check(busyPolls.length >= 3, "a busy job is polled about every second (" + busyPolls.length + " in 5 s)");
  await rig("release", { file: "acme.alpha-1.4.0.zip" });
  await eventually("the result reads Alpha 1.4.0 installed on a", async () => (await text(page, "#last-result")) === "Alpha 1.4.0 installed on a");
  await eventually("the restart notice shows", async () => (await visible(page, "#restart-notice")) && (await text(page, "#restart-notice")) === "Restart MPC to load changes");
  check((await page.locator(`tr[data-folder="${FOLDER}"]`).innerText()).includes("1.4.0"), "the installed list shows Alpha 1.4.0");

  step("update all");
  await rig("catalog", { offers: [{ id: "acme.alpha", name: "Alpha", version: "1.5.0" }] });
  await page.click("#check-button");
  await eventually("Update all offers one update", async () => (await text(page, "#update-all-button")) === "Update all (1)");
  await page.click("#update-all-button");
  await eventually("Alpha is at 1.5.0", async () => (await page.locator(`tr[data-folder="${FOLDER}"] td`).nth(1).innerText()) === "1.5.0");
  await eventually("no update is left", async () => page.locator("#update-all-button").isDisabled());

  step("remove after a confirmation");
  dialogAnswer = false;
  await page.click(`tr[data-folder="${FOLDER}"] .remove-button`);
  await eventually("removing asks first", () => record.dialogs.length === 1);
  await sleep(500);
  check(requestsTo("/api/remove").length === 0, "a refused confirmation removes nothing");
  dialogAnswer = true;
  const dialogsBefore = record.dialogs.length;
  await page.click(`tr[data-folder="${FOLDER}"] .remove-button`);
  await eventually("the result reads removed, a backup kept", async () => (await text(page, "#last-result")) === FOLDER + " removed (a backup is kept)");
  check(record.dialogs.length === dialogsBefore + 1 && record.dialogs.at(-1).type === "confirm", "removing asked first");
  await eventually("the installed list is empty", () => visible(page, "#installed-empty"));

  step("restore and delete backups");
  await eventually("both backups are listed", async () => (await page.locator("#backups-list tr").count()) === 2);
  const backupRow = (version) => page.locator("#backups-list tr").filter({ has: page.locator("td:nth-child(2)", { hasText: new RegExp("^" + version.replace(/\./g, "\\.") + "$") }) });
  await backupRow("1.5.0").locator(".restore-button").click();
  await eventually("the result reads restored", async () => (await text(page, "#last-result")) === FOLDER + " 1.5.0 restored");
  await eventually("Alpha 1.5.0 is installed again", async () => (await page.locator(`tr[data-folder="${FOLDER}"]`).count()) === 1);
  await backupRow("1.4.0").locator(".delete-backup-button").click();
  await eventually("the result reads deleted", async () => (await text(page, "#last-result")) === "backup of " + FOLDER + " 1.4.0 deleted");
  await eventually("the deleted backup is gone", async () => (await backupRow("1.4.0").count()) === 0);

  step("restart");
  await page.click("#restart-button");
  await eventually("the fake systemd-run recorded its argv", () => /^systemd-run \[/m.test(readText(process.env.PAGE_CALLS)));
  await rig("idle");

  step("settings");
  await page.check("#beta-box");
  await page.click("#save-settings-button");
  await eventually("the settings are saved", async () => (await text(page, "#settings-message")) === "Settings saved");
  const config = JSON.parse(readText("/media/a/.velmora/config.json"));
  check(config.beta === true, "config.json has beta on");
  await page.click("#add-source-button");
  const added = page.locator("#sources-list tr.source").last();
  await added.locator(".source-name").fill("Plain");
  await added.locator(".source-url").fill("http://plain.example/catalog.json");
  await page.click("#save-settings-button");
  await eventually("an invalid source is refused with the MPC's text", async () => (await text(page, "#settings-message")) === "a source is invalid (name, type vorn/openmpc, https URL)");
  check(JSON.parse(readText("/media/a/.velmora/config.json")).sources.length === 1, "config.json kept its one source");
  await page.click("#reset-settings-button");

  step("the log view");
  await page.click("#log-button");
  await eventually("the log shows the MPC's lines", async () => (await text(page, "#log-lines")).includes("web: paired a device ("));

  step("forget this browser");
  await page.click("#forget-button");
  await eventually("the page asks for the PIN again", () => visible(page, "#pair-view"));
  check(requestsTo("/api/forget-device", "POST").length === 1, "the page called /api/forget-device");
  check(await page.evaluate((item) => localStorage.getItem(item), KEY_ITEM) === null, "the key is gone from the browser");
  check(pairedKeys().length === 0, "and from tokens.json");
  check(record.dialogs.every((d) => d.type === "confirm"), "no alert ever ran: " + JSON.stringify(record.dialogs.map((d) => d.type)));
}

// One hex digit of a member's text changed, the length kept.
const alterMember = (text, member) => text.replace(new RegExp('("' + member + '":")(.)'), (all, head, digit) => head + (digit === "0" ? "1" : "0"));

async function tampering() {
  const page = await openPage("tab");
  step("a device confirmation changed on the way");
  await page.goto(ORIGIN + "/");
  await eventually("the page asks for the PIN", () => visible(page, "#pair-view"));
  await page.route("**/api/pair", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: alterMember((await response.body()).toString(), "confirm") });
  });
  await typePin(page, await pin());
  await eventually("the pairing is refused", async () => (await text(page, "#pair-message")).includes("did not pass its check"), 15);
  check(await page.evaluate(() => localStorage.length === 0), "no key is kept from it");
  await page.unroute("**/api/pair");

  await pairPage(page);
  const key = await page.evaluate((item) => localStorage.getItem(item), KEY_ITEM);

  step("a session proof changed on the way");
  await page.route("**/api/session", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: alterMember((await response.body()).toString(), "proof") });
  });
  await page.reload();
  await eventually("the session is refused", async () => (await text(page, "#banner")).includes("did not pass its check"), 15);
  check((await text(page, "#device-line")) === "", "nothing of the MPC is shown on it");
  await page.unroute("**/api/session");
  await eventually("a true session shows the state", async () => (await text(page, "#device-line")).includes("MPC Test Rig"), 15);

  step("one byte of a body changed on the way");
  await page.route("**/api/state", async (route) => {
    const response = await route.fetch();
    const body = (await response.body()).toString("latin1").replace("MPC Test Rig", "MPC Test Rug");
    await route.fulfill({ response, body: Buffer.from(body, "latin1") });
  });
  await eventually("the page shows an error", async () => (await text(page, "#banner")).includes("did not pass its check"), 15);
  check(!(await page.content()).includes("Rug"), "none of the altered answer is shown");
  await page.unroute("**/api/state");
  await eventually("the next true answer clears the error", async () => !(await visible(page, "#banner")), 15);

  step("one byte of X-Vorn-Sign changed on the way");
  await rig("catalog", { offers: [{ id: "acme.alpha", name: "Alpha", version: "1.4.0" }] });
  await page.route("**/api/catalog", async (route) => {
    const response = await route.fetch();
    const headers = response.headers();
    const sign = headers["x-vorn-sign"] || "";
    headers["x-vorn-sign"] = (sign[0] === "0" ? "1" : "0") + sign.slice(1);
    await route.fulfill({ response, headers });
  });
  await page.click("#check-button");
  await eventually("the page shows an error", async () => (await text(page, "#banner")).includes("did not pass its check"), 20);
  check(await page.locator('li[data-id="acme.alpha"]').count() === 0, "the catalog of the altered answer is not shown");
  await page.unroute("**/api/catalog");
  await eventually("the true catalog shows", async () => (await page.locator('li[data-id="acme.alpha"]').count()) === 1, 15);

  step("a 401 on the held session renews it once");
  // The new session's nonces, so the test can sign answers of its own below.
  let sessionKey = "";
  await page.route("**/api/session", async (route) => {
    const response = await route.fetch();
    const asked = JSON.parse(route.request().postData());
    const got = JSON.parse((await response.body()).toString());
    if (got.nonce) sessionKey = mac(key, "session|" + asked.nonce + "|" + got.nonce);
    await route.fulfill({ response });
  });
  const dropped = Date.now();
  await rig("dropSessions");
  await eventually("a new session is opened", () => requestsTo("/api/session", "POST", dropped).length === 1, 15);
  await eventually("and the page goes on polling", () => requestsTo("/api/state", "GET", dropped).length >= 2, 15);
  check(requestsTo("/api/session", "POST", dropped).length === 1, "exactly one renewal");
  check(await visible(page, "#main-view") && !(await visible(page, "#banner")), "without an error or a new pairing");
  await page.unroute("**/api/session");

  // Answers signed right but refusing: the device's text is cleaned and cut.
  // With signedBody, the answer is signed over other bytes than it carries.
  const signedAnswer = (status, body, signedBody = body) => async (route) => {
    const seq = route.request().headers()["x-vorn-seq"];
    const bytes = Buffer.from(body, "utf8");
    await route.fulfill({ status, contentType: "application/json; charset=utf-8", body: bytes,
      headers: { "X-Vorn-Sign": mac(sessionKey, "answer\n" + seq + "\n" + status + "\n" + sha(Buffer.from(signedBody, "utf8"))) } });
  };
  step("a refusal text with control characters, over 500 characters");
  check(sessionKey !== "", "the test knows the new session key");
  await page.route("**/api/refresh", signedAnswer(409, JSON.stringify({ error: "bad\u0001\u001b[31m thing " + "x".repeat(600) })));
  await page.click("#check-button");
  const cleaned = ("bad[31m thing " + "x".repeat(600)).slice(0, 500);
  await eventually("the refusal shows the cleaned text", async () => (await text(page, "#action-message")) === cleaned, 15);
  await page.unroute("**/api/refresh");
  step("a refusal without a text");
  await page.route("**/api/refresh", signedAnswer(500, "{}"));
  await page.click("#check-button");
  await eventually("the refusal reads HTTP 500", async () => (await text(page, "#action-message")) === "HTTP 500", 15);
  await sleep(1500);
  check((await text(page, "#action-message")) === "HTTP 500", "the polls that follow leave it shown");
  await page.unroute("**/api/refresh");
  step("a refusal changed on the way");
  await page.route("**/api/refresh", signedAnswer(409, JSON.stringify({ error: "a changed refusal" }), JSON.stringify({ error: "the refusal" })));
  await page.click("#check-button");
  await eventually("the page says the refusal did not pass its check", async () => (await text(page, "#action-message")).includes("did not pass its check"), 15);
  check(!(await page.content()).includes("a changed refusal"), "none of the changed refusal is shown");
  await page.unroute("**/api/refresh");

  step("a lost connection");
  await page.route("**/api/state", (route) => route.abort("connectionrefused"));
  await eventually("the page says the MPC does not answer", async () => (await text(page, "#banner")).includes("The MPC does not answer"), 15);
  const lost = Date.now();
  await sleep(4000);
  check(requestsTo("/api/state", "GET", lost).length >= 1, "and tries again");
  await page.unroute("**/api/state");
  await eventually("it recovers once the MPC answers", async () => !(await visible(page, "#banner")), 15);

  step("a slow answer holds back the next request");
  let holding = false;
  await page.route("**/api/state", async (route) => {
    holding = true;
    await sleep(1500);
    holding = false;
    await route.continue();
  });
  await eventually("a poll waits on a slow answer", () => holding, 15);
  const held = Date.now();
  await page.click("#check-button");
  await eventually("the refresh goes out", () => requestsTo("/api/refresh", "POST", held).length === 1, 15);
  check(record.maxInFlight <= 1, "the refresh waited for the slow answer (at most " + record.maxInFlight + " in flight)");
  // Waits for a held answer to be let through.
  await page.unrouteAll({ behavior: "wait" });

  check(!record.requests.some((r) => r.url.includes(key) || r.body.includes(key)), "the device key is in no address and no request body");
  check(!record.console.some((line) => line.includes(key)), "the device key is never logged");
  check(!(await page.content()).includes(key), "the device key is never shown");
}

// ---- run ----

const scenarios = { pairing, actions, tampering };
const scenario = scenarios[process.argv[2]];
let status = 0;
try {
  if (!scenario) throw new Error("unknown scenario " + process.argv[2]);
  await scenario();
  check(record.pageErrors.length === 0, "no page error: " + JSON.stringify(record.pageErrors));
  check(unexpectedErrors().length === 0, "no console error but refused requests: " + JSON.stringify(unexpectedErrors()));
  check(record.maxInFlight <= 1, "never two API requests at once (at most " + record.maxInFlight + ")");
  // Only the catalog's https screenshot may be asked of another host.
  const away = record.requests.filter((r) => !r.url.startsWith(ORIGIN + "/") && !r.url.endsWith("/files/alpha.png"));
  check(away.length === 0, "no request leaves the origin: " + JSON.stringify(away.map((r) => r.url)));
  for (const page of context.pages()) {
    check((await page.evaluate(() => window.__violations)).length === 0, "no policy violation");
  }
} catch (error) {
  failures++;
  console.error("FAIL " + (error && error.stack ? error.stack : error));
  for (const page of context.pages()) {
    console.error("--- page text:\n" + (await page.locator("body").innerText().catch(() => "")));
  }
}
if (failures > 0) status = 1;
console.error(status === 0 ? "browser " + process.argv[2] + ": passed" : "browser " + process.argv[2] + ": " + failures + " failed");
await browser.close();
answers.close();
fs.closeSync(3);
process.exit(status);
