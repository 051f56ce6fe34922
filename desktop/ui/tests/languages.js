// The language tables as the tests see them: English from the text module,
// every other language from its own file, null while that file is missing.
import fs from "node:fs";
import { fileURLToPath } from "node:url";
import { EN, LANGUAGES } from "../i18n/i18n.js";

export const UI = fileURLToPath(new URL("..", import.meta.url));
export const CODES = LANGUAGES.map((l) => l.code);

const fileOf = (code) => new URL(`../i18n/${code}.js`, import.meta.url);
export const hasTable = (code) => code === "en" || fs.existsSync(fileOf(code));

export async function loadTable(code) {
  if (code === "en") return EN;
  if (!hasTable(code)) return null;
  return (await import(fileOf(code).href)).default;
}

// A test option: skipped, with the reason, while a language's file is missing.
export const needs = (...codes) => {
  const missing = codes.filter((c) => !hasTable(c));
  return missing.length ? { skip: `no i18n/${missing.join(".js, i18n/")}.js yet` } : {};
};

export const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`fixtures/${name}`, import.meta.url), "utf8"));
