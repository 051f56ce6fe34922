// The text module: the language in use, texts by key with placeholders and
// plural forms, the page's marked elements, and sizes, dates and quotes in
// the language. English lives here; every other language is a module of its
// own beside this one ("<code>.js", `export default { key: text, ... }`),
// loaded the first time it is chosen and kept.

export const LANGUAGES = Object.freeze([
  { code: "cs", name: "Čeština" },
  { code: "de", name: "Deutsch" },
  { code: "en", name: "English" },
  { code: "es", name: "Español" },
  { code: "fr", name: "Français" },
  { code: "it", name: "Italiano" },
  { code: "pl", name: "Polski" },
  { code: "ru", name: "Русский" },
].map(Object.freeze));

const CODES = LANGUAGES.map((l) => l.code);

// Opening and closing marks; French keeps a no-break space on the inside.
export const QUOTES = Object.freeze({
  cs: ["„", "“"], de: ["„", "“"], en: ["“", "”"], es: ["«", "»"],
  fr: ["«\u00a0", "\u00a0»"], it: ["«", "»"], pl: ["„", "”"], ru: ["«", "»"],
});

// The plural categories each table's counted texts carry.
export const PLURAL_CATEGORIES = Object.freeze({
  cs: ["one", "few", "many", "other"], de: ["one", "other"], en: ["one", "other"],
  es: ["one", "many", "other"], fr: ["one", "many", "other"], it: ["one", "many", "other"],
  pl: ["one", "few", "many", "other"], ru: ["one", "few", "many", "other"],
});

const UNITS = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"];

// Texts the user sees, English. A counted text is a record by plural category.
export const EN = {
/*EN-TABLE*/
};

const tables = new Map([["en", EN]]);
let current = makeLanguage("en", EN);

function makeLanguage(code, messages) {
  return { code, messages, plural: new Intl.PluralRules(code), number: new Intl.NumberFormat(code) };
}

function systemLanguages() {
  const nav = globalThis.navigator;
  if (nav && Array.isArray(nav.languages) && nav.languages.length) return [...nav.languages];
  if (nav && nav.language) return [nav.language];
  return ["en"];
}

export function resolveLanguage(code) {
  if (CODES.includes(code)) return code;
  for (const tag of systemLanguages()) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (CODES.includes(base)) return base;
  }
  return "en";
}

async function loadTable(code) {
  if (tables.has(code)) return tables.get(code);
  const module = await import(`./${code}.js`);
  const table = module.default;
  if (!table || typeof table !== "object") throw new Error(`the ${code} texts are not a table`);
  tables.set(code, table);
  return table;
}

export async function setLanguage(code) {
  const chosen = resolveLanguage(code);
  const messages = await loadTable(chosen);
  current = makeLanguage(chosen, messages);
  if (globalThis.document) {
    document.documentElement.lang = chosen;
    applyI18n(document);
  }
  return chosen;
}

export const getLanguage = () => current.code;

function lookup(key) {
  if (Object.hasOwn(current.messages, key)) return [current.messages[key], current];
  if (Object.hasOwn(EN, key)) return [EN[key], current.code === "en" ? current : makeLanguage("en", EN)];
  return [null, current];
}

export function t(key, params) {
  let [text, lang] = lookup(key);
  if (text === null) return key;
  if (typeof text === "object") {
    const n = Number(params && params.count);
    const category = lang.plural.select(Number.isFinite(n) ? n : 0);
    text = Object.hasOwn(text, category) ? text[category] : text.other;
  }
  if (params === undefined || params === null) return text;
  return String(text).replace(/\{(\w+)\}/g, (whole, name) => {
    if (!Object.hasOwn(params, name)) return whole;
    const value = params[name];
    return typeof value === "number" ? current.number.format(value) : String(value);
  });
}

export function applyI18n(root) {
  const scope = root || globalThis.document;
  if (!scope) return;
  const each = (attribute, apply) => {
    for (const element of scope.querySelectorAll(`[${attribute}]`)) apply(element, t(element.getAttribute(attribute)));
  };
  each("data-i18n", (e, text) => { e.textContent = text; });
  each("data-i18n-placeholder", (e, text) => { e.placeholder = text; });
  each("data-i18n-aria", (e, text) => { e.setAttribute("aria-label", text); });
  each("data-i18n-title", (e, text) => { e.title = text; });
}

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return t("size.bytes", { size: Math.round(value) });
  return new Intl.NumberFormat(current.code, {
    style: "unit", unit: UNITS[unit], unitDisplay: "short", maximumFractionDigits: 1,
  }).format(value);
}

const valid = (date) => date instanceof Date && !Number.isNaN(date.getTime());

export function formatTime(date) {
  if (!valid(date)) return "";
  return new Intl.DateTimeFormat(current.code, { timeStyle: "short" }).format(date);
}

export function formatDate(text) {
  if (text === null || text === undefined || text === "") return "";
  const s = String(text);
  const plain = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (plain) {
    const day = new Date(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3]), 12);
    return valid(day) ? new Intl.DateTimeFormat(current.code, { dateStyle: "medium" }).format(day) : "";
  }
  const when = new Date(s);
  if (!valid(when)) return "";
  return new Intl.DateTimeFormat(current.code, { dateStyle: "medium", timeStyle: "short" }).format(when);
}

export function quote(text) {
  const [open, close] = QUOTES[current.code];
  return open + String(text ?? "") + close;
}
