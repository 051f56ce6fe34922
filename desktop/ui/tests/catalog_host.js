// A catalog host for the page tests: HTTPS on 127.0.0.1 with a certificate
// for every name given, signed by a test CA that openssl makes in a fresh
// folder. The desktop reaches it through its test hooks: every host mapped
// to the server's port, and only the test CA trusted.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";

// routes: path -> {status, body} (an object body goes out as JSON, a Buffer
// as a zip file). With delayMs the body goes out in `pieces` parts (10
// unless told), delayMs apart, so a download is seen under way.
export async function withCatalogHost(names, routes, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-catalog-host-"));
  const at = (f) => path.join(dir, f);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Velmora test CA");
  ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("host.key"), "-out", at("host.csr"), "-subj", "/CN=" + names[0]);
  fs.writeFileSync(at("ext"), "subjectAltName=" + names.map((n) => "DNS:" + n).join(",") + "\n");
  ssl("x509", "-req", "-in", at("host.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial", "-out", at("host.pem"), "-days", "2", "-extfile", at("ext"));
  const asked = [];
  const server = https.createServer({ key: fs.readFileSync(at("host.key")), cert: fs.readFileSync(at("host.pem")) }, (req, res) => {
    asked.push({ host: req.headers.host, path: req.url });
    const route = routes[req.url.split("?")[0]];
    if (!route) return res.writeHead(404).end();
    if (Buffer.isBuffer(route.body)) return sendSlowly(res, route, timers);
    const body = typeof route.body === "string" ? route.body : JSON.stringify(route.body ?? {});
    res.writeHead(route.status ?? 200, { "content-type": "application/json" }).end(body);
  });
  const timers = new Set();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const host = {
    asked,
    env: { VELMORA_TEST_CONNECT_TO: "::127.0.0.1:" + server.address().port, VELMORA_TEST_CA_FILE: at("ca.pem") },
  };
  try {
    return await fn(host);
  } finally {
    for (const timer of timers) clearTimeout(timer);
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A client that goes away (a cancelled download) ends the sending.
function sendSlowly(res, { status = 200, body, delayMs = 0, pieces = 10 }, timers) {
  res.writeHead(status, { "content-type": "application/zip", "content-length": body.length });
  if (!delayMs) return res.end(body);
  const size = Math.ceil(body.length / pieces);
  const send = (at) => {
    if (res.destroyed) return;
    if (at + size >= body.length) return res.end(body.subarray(at));
    res.write(body.subarray(at, at + size));
    const timer = setTimeout(() => { timers.delete(timer); send(at + size); }, delayMs);
    timers.add(timer);
  };
  send(0);
}
