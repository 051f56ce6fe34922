// A resources folder for the page tests: a small velmora.zip and the four
// Olvo Plugins as small zips with their manifest, each zip a sound package
// (plugin.json, both libraries, the skin) that the backend's checks accept.
// The digests go to the backend through its test hooks.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SHIPPED = fileURLToPath(new URL("../../resources/olvo-plugins/manifest.json", import.meta.url));
const ELF = process.env.VELMORA_ELF_FIXTURES;
export const VORN_FOLDER = "OLVOMPC - VST - Velmora";
export const VORN_VERSION = "0.3.7";

// The included packages as the app's manifest lists them.
export const SHIPPED_PACKAGES = JSON.parse(fs.readFileSync(SHIPPED, "utf8")).packages;

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of stored entries: [[name, Buffer | null for a folder]].
export function storedZip(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const bytes = data ?? Buffer.alloc(0);
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(bytes);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(bytes.length, 18);
    local.writeUInt32LE(bytes.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(0x0800, 8);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(bytes.length, 20);
    entry.writeUInt32LE(bytes.length, 24);
    entry.writeUInt16LE(nameBytes.length, 28);
    entry.writeUInt32LE(name.endsWith("/") ? 0x10 : 0, 38);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBytes);
    parts.push(local, nameBytes, bytes);
    offset += local.length + nameBytes.length + bytes.length;
  }
  const size = central.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(size, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, ...central, end]);
}

// padding: bytes of filler, so a package can be made not to fit.
function soundPackage(folder, manifest, uid, padding = 0) {
  const elf = (name) => fs.readFileSync(path.join(ELF, name));
  const plugin = { ...manifest, uid, file32: "lib/x32.so", file64: "lib/x64.so" };
  return storedZip([
    [folder + "/", null],
    [folder + "/plugin.json", Buffer.from(JSON.stringify(plugin))],
    [folder + "/lib/x32.so", elf("arm32.so")],
    [folder + "/lib/x64.so", elf("arm64.so")],
    [folder + "/Plugin Skins/TUI.json", Buffer.from("{}")],
    ...(padding > 0 ? [[folder + "/Samples/fill.bin", crypto.randomBytes(padding)]] : []),
  ]);
}

// The folder, its env for withDesktop, the four plugins as app_info lists
// them, and remove(). padding: {id: bytes} makes that plugin's zip larger.
export function makeIncluded({ padding = {} } = {}) {
  if (!ELF) throw new Error("VELMORA_ELF_FIXTURES names no folder of ELF fixtures");
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-resources-"));
  fs.mkdirSync(path.join(folder, "olvo-plugins"));
  const vorn = soundPackage(VORN_FOLDER, { id: "olvompc-velmora", name: "Velmora", manufacturer: "OLVOMPC", version: VORN_VERSION }, "0x564F524E");
  fs.writeFileSync(path.join(folder, "velmora.zip"), vorn);
  const shipped = JSON.parse(fs.readFileSync(SHIPPED, "utf8"));
  const packages = SHIPPED_PACKAGES.map((p, i) => {
    const zip = soundPackage(p.folder, { name: p.name, manufacturer: p.manufacturer, version: p.version }, "0x4F4C563" + i, padding[p.id] ?? 0);
    const file = p.id + "-fixture.zip";
    fs.writeFileSync(path.join(folder, "olvo-plugins", file), zip);
    return { ...p, file, sha256: sha256(zip), size: zip.length };
  });
  const manifest = Buffer.from(JSON.stringify({ ...shipped, packages }, null, 2));
  fs.writeFileSync(path.join(folder, "olvo-plugins", "manifest.json"), manifest);
  return {
    folder,
    packages,
    env: { VELMORA_TEST_RESOURCES: folder, VELMORA_TEST_VORN_DIGEST: sha256(vorn), VELMORA_TEST_MANIFEST_DIGEST: sha256(manifest) },
    remove: () => fs.rmSync(folder, { recursive: true, force: true }),
  };
}
