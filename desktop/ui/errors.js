// Every failure is worded here from its code and params; the backend's
// English message is only ever the collapsed detail.
import { formatBytes, formatDate, formatTime, t } from "./i18n/i18n.js";

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (v === null || v === undefined ? "" : String(v));
const joinBlank = (a, b) => (b ? a + " " + b : a);

export function toError(value) {
  if (isRecord(value) && typeof value.code === "string") {
    return { code: value.code, message: text(value.message), params: isRecord(value.params) ? value.params : {} };
  }
  const message = typeof value === "string" ? value : isRecord(value) || value instanceof Error ? text(value.message) : "";
  return { code: "io", message, params: {} };
}

export function isCancelled(value) {
  const e = toError(value);
  return e.code === "io" && e.params.cancelled === true;
}

export const DRIVE_REASON_CODES = Object.freeze([
  "system_drive", "mpc_system_partition", "fixed_disk", "not_connected", "not_a_folder",
  "disk_image", "network_volume", "read_only", "ntfs_read_only", "app_volume",
]);

export const driveReasonText = (code) => (DRIVE_REASON_CODES.includes(code) ? t("drive.reason." + code) : "");

const PACKAGE_REASONS = [
  "not_zip", "empty", "too_large", "damaged", "unsafe_zip", "no_plugin", "several_plugins",
  "bad_manifest", "bad_folder_name", "no_binary", "newer_ui",
];

export function badPackageText(p = {}) {
  if (p.reason === "vorn_only") return t("catalog.vornOnly");
  if (p.reason === "wrong_folder") return t("pkg.reason.wrong_folder");
  return joinBlank(t("err.bad_package"), PACKAGE_REASONS.includes(p.reason) ? t("pkg.reason." + p.reason) : "");
}

const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function githubErrorText(p = {}) {
  if (p.rateLimited) {
    if (typeof p.resetAt === "string" && /^\d{4}-\d{2}-\d{2}T/.test(p.resetAt)) {
      const at = new Date(p.resetAt);
      if (!Number.isNaN(at.getTime())) {
        return t("err.github_rate_at", { time: sameDay(at, new Date()) ? formatTime(at) : formatDate(p.resetAt) });
      }
    }
    return t("err.github_rate");
  }
  if (p.status === 404) return t("err.github_404");
  if (typeof p.status === "number") return t("err.github_status", { status: p.status });
  return t("err.github");
}

const size = (v) => formatBytes(typeof v === "number" ? v : 0);

export const ERROR_WORDINGS = Object.freeze({
  not_paired: () => t("err.not_paired"),
  offline: () => t("err.offline"),
  vorn_old: (p) => t("err.vorn_old", { version: p.version ?? "?" }),
  refused_drive: (p) => joinBlank(t("err.refused_drive"), driveReasonText(p.reason)),
  bad_package: (p) => badPackageText(p),
  no_space: (p) => {
    if (p.where === "computer") return t("err.no_space_pc", { needed: size(p.needed), free: size(p.free) });
    if (typeof p.needed === "number" && typeof p.free === "number") {
      return t("err.no_space_detail", { needed: formatBytes(p.needed), free: formatBytes(p.free) });
    }
    return t("err.no_space");
  },
  busy: (p) => (p.host ? t("err.busy") : t("s2.busy")),
  wrong_pin: (p) => {
    if (!p.locked && !p.lockSeconds) return t("pin.wrong");
    const count = typeof p.lockSeconds === "number" && p.lockSeconds > 0 ? Math.ceil(p.lockSeconds) : 30;
    return t("pin.locked", { count });
  },
  invalid_input: () => t("err.invalid_input"),
  io: (p) => (p.reason === "in_use" ? t("s3.inUse") : p.reason === "no_secret_store" ? t("err.no_secret_store") : t("err.io")),
  download: (p) => (typeof p.status === "number"
    ? t("err.download_status", { host: p.host || "?", status: p.status })
    : t("err.download", { host: p.host || "?" })),
  checksum: () => t("err.checksum"),
  github: (p) => githubErrorText(p),
  build: () => t("err.build"),
  // Without the compiler's checksum a retry cannot help: no "try again".
  toolchain: (p) => (p.reason === "no_checksum" ? t("err.toolchain_no_checksum") : t("err.toolchain")),
});

export function errorText(value) {
  if (isCancelled(value)) return t("task.cancelled");
  const e = toError(value);
  return Object.hasOwn(ERROR_WORDINGS, e.code) ? ERROR_WORDINGS[e.code](e.params) : t("err.io");
}

export const errorDetail = (value) => (isCancelled(value) ? "" : toError(value).message.trim());

const CATALOG_CODES = Object.freeze({
  failed: "catalog.err.failed", not_loaded: "catalog.err.notLoaded",
  invalid: "catalog.err.invalid", unreadable: "catalog.err.unreadable",
});

export function catalogErrorNotes(errors) {
  if (!Array.isArray(errors)) return [];
  return errors.filter(isRecord).map((e) => {
    const p = isRecord(e.params) ? e.params : {};
    const source = text(e.source);
    let worded;
    if (e.code === "download") {
      worded = typeof p.status === "number"
        ? t("catalog.err.downloadStatus", { source, host: p.host || "?", status: p.status })
        : t("catalog.err.download", { source, host: p.host || "?" });
    } else if (Object.hasOwn(CATALOG_CODES, e.code)) {
      worded = t(CATALOG_CODES[e.code], { source });
    } else {
      return { text: source + ": " + text(e.message), detail: "" };
    }
    return { text: p.cached === true ? worded + " " + t("catalog.err.cached") : worded, detail: text(e.message) };
  });
}

export const plainNotes = (texts) => (Array.isArray(texts) ? texts : []).map((s) => ({ text: text(s), detail: "" }));

// Each code with the params its text fills in.
export const WARNING_WORDINGS = Object.freeze({
  legacy_package: [], no_uid: [], only_arm64: [], only_arm32: [], no_skins: [], build_no_skins: [],
  skins_without_tui: [], assets_not_copied: [],
  folder_name_differs: ["expected"], unknown_kind: ["kind"], missing_version: ["assumed"],
  default_library_path: ["key", "path"], version_script_dropped: ["arch"], version_truncated: ["version", "used"],
  content_large: ["limitMb"], format_not_vst2: ["format"], version_format: ["version"],
  library_no_sections: ["key"], library_dynamic_lib: ["key", "lib"], library_new_glibc: ["key", "glibc"],
  tui_tab_without_name: ["tab"], qlinks_tab_count: ["entries", "tabs"],
});

function warningParams(code, p) {
  const out = {};
  for (const name of WARNING_WORDINGS[code]) out[name] = text(p[name]);
  if (code === "tui_tab_without_name") out.tab = p.tab === undefined || p.tab === null || p.tab === "" ? "" : String(Number(p.tab) + 1);
  if (code === "qlinks_tab_count" && out.tabs === "") out.tabs = "0";
  return out;
}

export function warningTexts(result) {
  const warnings = Array.isArray(result && result.warnings) ? result.warnings.map(text) : [];
  const codes = Array.isArray(result && result.warningCodes) ? result.warningCodes : [];
  if (warnings.length !== codes.length) return warnings;
  return warnings.map((english, i) => {
    const c = codes[i];
    if (!isRecord(c) || !Object.hasOwn(WARNING_WORDINGS, c.code)) return english;
    return t("warn." + c.code, warningParams(c.code, isRecord(c.params) ? c.params : {}));
  });
}
