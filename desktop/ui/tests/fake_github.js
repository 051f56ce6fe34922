// GitHub for page tests: one HTTPS server on 127.0.0.1 answering as all of
// GitHub's hosts, with certificates of a test authority made per run. The
// desktop reaches it by the hosts' own names (VELMORA_TEST_GITHUB_PORT and
// VELMORA_TEST_GITHUB_CA), so links and addresses stay GitHub's.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { DESKTOP } from "../../shell/tests/browser/harness.mjs";

const HOSTS = ["github.com", "api.github.com", "codeload.github.com", "objects.githubusercontent.com",
  "release-assets.githubusercontent.com", "ziglang.org"];

function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"),
    "-days", "2", "-subj", "/CN=Velmora page test CA");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=github.com");
  fs.writeFileSync(file("ext.cnf"), "subjectAltName=" + HOSTS.map((h) => "DNS:" + h).join(",") + "\nbasicConstraints=CA:FALSE\n");
  openssl("x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
    "-out", file("server.pem"), "-days", "2", "-extfile", file("ext.cnf"));
  return { ca: file("ca.pem"), key: fs.readFileSync(file("server.key")), cert: fs.readFileSync(file("server.pem")) };
}

// answers: "host path?query" -> {status, json | body, pace: {chunk, ms}}.
export async function withFakeGithub(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-github-"));
  const { ca, key, cert } = makeCertificates(dir);
  const answers = new Map();
  const seen = [];
  const open = new Set();
  const server = https.createServer({ key, cert }, (req, res) => {
    const host = String(req.headers.host ?? "").replace(/:\d+$/, "");
    seen.push({ host, target: req.url });
    const answer = answers.get(host + " " + req.url);
    if (!answer) {
      res.writeHead(404, { "content-type": "application/json" }).end('{"message":"Not Found"}');
      return;
    }
    const body = answer.json !== undefined ? Buffer.from(JSON.stringify(answer.json)) : answer.body;
    res.writeHead(answer.status ?? 200, { "content-type": answer.json !== undefined ? "application/json" : "application/octet-stream", "content-length": body.length });
    if (!answer.pace) {
      res.end(body);
      return;
    }
    // Slowly, so that a test can act while the download runs.
    let at = 0;
    const timer = setInterval(() => {
      if (at >= body.length || res.destroyed) {
        clearInterval(timer);
        res.end();
        return;
      }
      res.write(body.subarray(at, at + answer.pace.chunk));
      at += answer.pace.chunk;
    }, answer.pace.ms);
    res.on("close", () => clearInterval(timer));
  });
  server.on("connection", (socket) => { open.add(socket); socket.on("close", () => open.delete(socket)); });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const fake = {
    env: { VELMORA_TEST_GITHUB_PORT: String(server.address().port), VELMORA_TEST_GITHUB_CA: ca },
    serve: (host, target, answer) => answers.set(host + " " + target, answer),
    seen,
  };
  try {
    return await fn(fake);
  } finally {
    for (const socket of open) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The ELF fixtures of the package tests, built beside the desktop program.
const ELF = path.resolve(path.dirname(DESKTOP ?? "."), "../packages/tests/elf");

// A sound plugin package: "Maker - VST - Synth" with plugin.json, both
// libraries and the skin, plus `padding` bytes of content.
export function pluginPackage({ name = "Synth", version = "1.2", padding = 0 } = {}) {
  const folder = "Maker - VST - " + name;
  const manifest = JSON.stringify({ name, manufacturer: "Maker", version, uid: "0x1234ABCD", file32: "lib/x32.so", file64: "lib/x64.so" });
  const script = `
import sys, zipfile, io, os
folder, manifest, elf, padding = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(folder + "/plugin.json", manifest)
    z.write(os.path.join(elf, "arm32.so"), folder + "/lib/x32.so")
    z.write(os.path.join(elf, "arm64.so"), folder + "/lib/x64.so")
    z.writestr(folder + "/Plugin Skins/TUI.json", "{}")
    if padding:
        z.writestr(zipfile.ZipInfo(folder + "/Content/noise.bin"), os.urandom(padding), zipfile.ZIP_STORED)
sys.stdout.buffer.write(out.getvalue())
`;
  return execFileSync("python3", ["-c", script, folder, manifest, ELF, String(padding)], { maxBuffer: 64 * 1024 * 1024 });
}

export const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// A folder as GitHub serves a source tarball: gzip, one top folder.
export function sourceTarball(folder, top = "o-r-abc1234") {
  const script = `
import sys, tarfile, io
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as t:
    t.add(sys.argv[1], arcname=sys.argv[2])
sys.stdout.buffer.write(out.getvalue())
`;
  return execFileSync("python3", ["-c", script, folder, top], { maxBuffer: 64 * 1024 * 1024 });
}

// Every file below a folder, "/"-separated, as a tree listing names them.
export function treeOf(folder) {
  const entries = [];
  const walk = (dir, under) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const rel = under + entry.name;
      entries.push({ path: rel, type: entry.isDirectory() ? "tree" : "blob" });
      if (entry.isDirectory()) walk(path.join(dir, entry.name), rel + "/");
    }
  };
  walk(folder, "");
  return entries;
}
