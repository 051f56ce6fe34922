// The daily log file of a real start, and a start whose log folder cannot be made.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { request, startDesktop } from "./harness.mjs";

const APP_ID = "com.olvoplugins.velmora";
const FIRST = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora_desktop::logging: Velmora for PC started version="0\.1\.1" os=(.+)$/;

function prettyName() {
  try {
    const line = fs.readFileSync("/etc/os-release", "utf8").split("\n").find((l) => l.startsWith("PRETTY_NAME="));
    const value = line ? line.slice(12).replace(/^(["'])(.*)\1$/, "$2") : "";
    return value || "linux";
  } catch {
    return "linux";
  }
}

test("a start writes the day's file and a second start the same day appends", async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-log-"));
  try {
    for (let run = 1; run <= 2; run++) {
      const desktop = await startDesktop({ env: { XDG_DATA_HOME: data } });
      await desktop.stderr.wait("Velmora for PC started");
      await desktop.stop();
    }
    const folder = path.join(data, APP_ID, "logs");
    const names = fs.readdirSync(folder);
    assert.equal(names.length, 1);
    assert.match(names[0], /^velmora\.\d{4}-\d\d-\d\d\.log$/);
    const day = new Date().toISOString().slice(0, 10);
    // A start just before midnight may have rolled over; the name follows the first line.
    const lines = fs.readFileSync(path.join(folder, names[0]), "utf8").split("\n").filter((l) => l.includes("Velmora for PC started"));
    assert.equal(lines.length, 2);
    const m = FIRST.exec(lines[0]);
    assert.ok(m, lines[0]);
    assert.equal(m[1], prettyName());
    assert.ok(names[0] === `velmora.${lines[0].slice(0, 10)}.log` || names[0] === `velmora.${day}.log`);
    assert.ok(!/\x1b\[/.test(fs.readFileSync(path.join(folder, names[0]), "utf8")), "no colour codes");
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test("a log folder that cannot be made is said on stderr and the app runs without a log", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-log-"));
  const file = path.join(dir, "a-file");
  fs.writeFileSync(file, "x");
  const desktop = await startDesktop({ env: { XDG_DATA_HOME: file } });
  try {
    const folder = path.join(file, APP_ID, "logs");
    await desktop.stderr.wait(new RegExp(`^Velmora: cannot create the log folder ${folder.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: .+`));
    const res = await request(desktop, { path: "/" });
    assert.equal(res.status, 200);
    assert.ok(!desktop.stderr.has("Velmora for PC started"));
  } finally {
    await desktop.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
