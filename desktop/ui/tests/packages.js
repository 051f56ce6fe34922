// Plugin package zips for the upload pages, written by Python's zipfile
// (which keeps a backslash in a name as it is): a sound package with both
// builds of the ELF fixtures, or with one, and a refused one.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const ELF = process.env.VELMORA_ELF_FIXTURES;

const WRITE = `
import json, sys, zipfile
out, entries = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, source, is_file in entries:
        data = open(source, "rb").read() if is_file else source.encode()
        z.writestr(zipfile.ZipInfo(name), data)
`;

// builds: "arm32", "arm64" or both; badName: one more entry with that name;
// version: the one plugin.json gives.
export function makePackage(dir, file, { name = "Synth", folder = "Maker - VST - Synth", builds = ["arm32", "arm64"], badName = null, version = "1.2" } = {}) {
  if (!ELF) throw new Error("run through ctest: VELMORA_ELF_FIXTURES is not set");
  const manifest = { name, manufacturer: "Maker", version, uid: "0x1234ABCD" };
  const entries = [[folder + "/", "", false]];
  for (const arch of builds) {
    const lib = arch === "arm32" ? "lib/x32.so" : "lib/x64.so";
    manifest[arch === "arm32" ? "file32" : "file64"] = lib;
    entries.push([folder + "/" + lib, path.join(ELF, arch + ".so"), true]);
  }
  entries.push([folder + "/plugin.json", JSON.stringify(manifest), false], [folder + "/Plugin Skins/TUI.json", "{}", false]);
  if (badName) entries.push([badName, "x", false]);
  const out = path.join(dir, file);
  execFileSync("python3", ["-c", WRITE, out, JSON.stringify(entries)]);
  return out;
}

export const writeText = (dir, file, text = "not a package") => {
  const out = path.join(dir, file);
  fs.writeFileSync(out, text);
  return out;
};
