// A catalog host's site for the page tests: plugin package zips (made by
// packages.js) and the maker's catalog that lists them, as routes for
// withCatalogHost. Each package's files live on down.example.
import crypto from "node:crypto";
import fs from "node:fs";
import { makePackage } from "./packages.js";

export const SITE_NAMES = ["cat.example", "down.example"];

// served: [{id, name, version ("1.2.0"), split (one file per CPU kind, so an
// install must say which), route (more route options for its files, such as
// delayMs, or a status), corrupt (its files are served as other bytes of
// the listed size)}].
export function catalogSite(dir, served) {
  const routes = {};
  const packages = served.map(({ id, name, version = "1.2.0", split = false, route = {}, corrupt = false }) => {
    const folder = "Maker - VST - " + name;
    const assets = {};
    for (const [kind, builds] of split ? [["arm32", ["arm32"]], ["arm64", ["arm64"]]] : [["universal", ["arm32", "arm64"]]]) {
      const file = `${id}-${kind}.zip`;
      const body = fs.readFileSync(makePackage(dir, file, { name, folder, builds, version }));
      routes["/" + file] = { body: corrupt ? Buffer.alloc(body.length, 0x55) : body, ...route };
      assets[kind] = { url: "https://down.example/" + file, sha256: crypto.createHash("sha256").update(body).digest("hex"), size: body.length };
    }
    return { id, name, manufacturer: "Maker", kind: "effect", folder, tags: [], versions: [{ version, channel: "stable", date: "2026-03-01", assets }] };
  });
  routes["/main.json"] = { body: { schema: 1, packages } };
  return routes;
}

export const SITE_SOURCES = [{ name: "Main", type: "vorn", url: "https://cat.example/main.json", enabled: true }];
