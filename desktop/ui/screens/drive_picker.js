// Reaching an MPC drive by cable: the drive list with the USB state, the
// automatic choice, the drive cards and the notes on the cable. Shared by
// the guide and the cable manager; nothing here keeps state but one flag.
import { callCommand, uiLog } from "../bridge.js";
import { driveReasonText } from "../errors.js";
import { bulletList, el, icon, joinDot, note, versionCompare } from "../helpers.js";
import { formatBytes, t } from "../i18n/i18n.js";
import { uiState } from "../state.js";

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

let usbFailureLogged = false;

export async function listDrivesWithUsb() {
  try {
    const answer = await callCommand("usb_mpc_status");
    if (isRecord(answer) && Array.isArray(answer.drives)) {
      return {
        usb: { supported: Boolean(answer.supported), connected: Boolean(answer.connected), model: typeof answer.model === "string" ? answer.model : "" },
        drives: answer.drives,
      };
    }
  } catch (err) {
    // Once per run: a computer without USB detection would fill the log.
    if (!usbFailureLogged) {
      usbFailureLogged = true;
      uiLog.warn("usb_mpc_status failed, listing the drives only", err);
    }
  }
  const drives = await callCommand("list_drives");
  return { usb: null, drives: Array.isArray(drives) ? drives : [] };
}

export const driveName = (d) => (d && d.label ? String(d.label) : d && d.path ? String(d.path) : "");

export function usbModel(usb) {
  if (!isRecord(usb)) return "";
  const model = String(usb.model ?? "").trim();
  // eslint-disable-next-line no-control-regex
  if (model.length > 64 || /[\u0000-\u001f\u007f]/.test(model)) return "";
  return model;
}

export function usbCableState(usb, drives) {
  if ((drives || []).some((d) => d && d.kind === "mpc")) return "found";
  if (!isRecord(usb) || !usb.supported) return "unknown";
  return usb.connected ? "noDrive" : "notSeen";
}

export function pickMpcDrive(drives, passOver) {
  const mpc = (drives || []).filter((d) => d && d.kind === "mpc" && d.id !== passOver);
  const only = (list) => (list.length === 1 ? list[0].id : null);
  return only(mpc) ?? only(mpc.filter((d) => d.vornInstalled)) ?? only(mpc.filter((d) => d.mpcMedia === "card"));
}

export const isUsable = (d) => Boolean(d) && d.kind !== "refused";

export function driveCard(drive, selected, onPick) {
  const refused = drive.kind === "refused";
  const name = driveName(drive);
  const classes = ["drive-card", selected ? "selected" : "", refused ? "refused" : ""].filter(Boolean).join(" ");
  const badges = [
    el("span", { class: "badge " + (drive.kind === "mpc" ? "accent" : refused ? "muted" : ""), text: t(drive.kind === "mpc" && drive.mpcMedia === "card" ? "kind.mpcCard" : "kind." + drive.kind) }),
    drive.fs ? el("span", { class: "badge muted", text: String(drive.fs) }) : null,
    drive.vornInstalled ? el("span", { class: "badge ok", text: t("drive.vorn", { version: String(drive.vornInstalled) }) }) : null,
    !refused && Array.isArray(drive.plugins) && drive.plugins.length > 0
      ? el("span", { class: "badge muted", text: t("drive.plugins", { count: drive.plugins.length }) }) : null,
  ];
  let reason = null;
  if (refused) {
    const text = driveReasonText(drive.reasonCode) || (drive.reason ? String(drive.reason) : "");
    if (text) reason = el("p", { class: "drive-reason", text });
  }
  let meter = null;
  if (!refused && typeof drive.total === "number" && drive.total > 0) {
    const used = Math.min(100, Math.max(0, 100 * (1 - Number(drive.free) / drive.total)));
    const fill = el("div", { class: "fill" });
    fill.style.width = (Number.isFinite(used) ? used : 0).toFixed(1) + "%";
    meter = el("div", { class: "space" }, el("div", { class: "meter" }, fill),
      el("span", { class: "muted", text: t("common.freeOf", { free: formatBytes(drive.free), total: formatBytes(drive.total) }) }));
  }
  const button = el("button", {
    type: "button", class: classes, role: "radio", "aria-checked": selected && !refused ? "true" : "false",
    "aria-disabled": refused ? "true" : null, "data-drive": String(drive.id ?? ""),
    "aria-label": joinDot(name, drive.path, t("kind." + drive.kind)),
  },
  icon(drive.kind === "mpc" ? "drive" : "usb"),
  el("span", { class: "drive-title" }, el("strong", { text: name }), " ", el("span", { class: "mono muted", text: String(drive.path ?? "") })),
  el("span", { class: "badges" }, badges), reason, meter, selected ? icon("check", "picked") : null);
  button.addEventListener("click", () => { if (!refused && onPick) onPick(drive.id); });
  return button;
}

// The Linux build has its own texts where the Windows ones name File
// Explorer; without a Linux text the Windows one serves.
export function pickByOs(winKey, macKey, linuxKey = winKey) {
  const os = hostOs();
  return os === "macos" ? macKey : os === "linux" ? linuxKey : winKey;
}

// A Linux build says so in its app_info answer; until that answer the
// platform text decides between the other two.
export function hostOs() {
  const os = uiState.info && uiState.info.os;
  if (os === "windows" || os === "macos" || os === "linux") return os;
  const nav = globalThis.navigator || {};
  const platform = (nav.userAgentData && nav.userAgentData.platform) || nav.platform || nav.userAgent || "";
  return /mac/i.test(platform) ? "macos" : "windows";
}

export const isMacHost = () => hostOs() === "macos";
export const isWindowsHost = () => hostOs() === "windows";

export function driveListView(drives, selectedId, onPick, errorText, extraHelp, folding = { open: false, onToggle: null }) {
  if (drives === null || drives === undefined) {
    return [el("div", { class: "checking" }, el("span", { class: "spinner", "aria-hidden": "true" }), el("span", { text: t("common.loading") }))];
  }
  const usable = [...drives.filter((d) => d.kind === "mpc"), ...drives.filter((d) => d.kind !== "mpc" && isUsable(d))];
  const refused = drives.filter((d) => !isUsable(d));
  const out = usable.map((d) => driveCard(d, d.id === selectedId, onPick));
  if (usable.length === 0 && extraHelp !== null && extraHelp !== undefined) {
    out.push(el("div", { class: "empty-drives" }, el("p", {}, el("strong", { text: t("s1.none") })), el("p", { text: t("s1.help") }),
      bulletList([t("s1.help1"), t("s1.help2"), t("s1.help3"), t(pickByOs("s1.help4Win", "s1.help4Mac", "s1.help4Linux"))]), extraHelp));
  }
  if (refused.length > 0) {
    const box = el("details", { class: "other-drives", open: Boolean(folding && folding.open) },
      el("summary", { text: t("s1.otherDrives", { count: refused.length }) }), refused.map((d) => driveCard(d, false, onPick)));
    box.addEventListener("toggle", () => { if (folding && folding.onToggle) folding.onToggle(box.open); });
    out.push(box);
  }
  if (errorText) out.push(el("p", { class: "field-error", text: errorText }));
  return out;
}

export const readOnlyRefusals = (drives) => (drives || []).filter((d) => d && d.kind === "refused"
  && (d.reasonCode === "read_only" || d.reasonCode === "ntfs_read_only") && (d.mpcMedia || d.external));

export function readOnlyNote(drive) {
  const name = driveName(drive);
  if (drive.reasonCode === "ntfs_read_only") return note("warn", t("s1.blockedNtfs", { drive: name }), el("p", { text: t("s1.blockedNtfsFix") }));
  return note("warn", t("s1.blockedLocked", { drive: name }), el("p", { text: t(drive.mpcMedia ? "s1.blockedLockedMpc" : "s1.blockedLockedPc") }));
}

export function cableStateNotes(usb, drives, extra = []) {
  const state = usbCableState(usb, drives);
  const device = usbModel(usb) || t("guide.yourMpc");
  const locked = readOnlyRefusals(drives);
  if (locked.length > 0 && state !== "found") return [...locked.map(readOnlyNote), ...extra];
  switch (state) {
    case "found":
      return [note("ok", t(usb && usb.connected ? "s1.stateFound" : "s1.stateFoundCard", { device }),
        isWindowsHost() ? el("p", { class: "muted", text: t("s1.repairWin") }) : null), ...locked.map(readOnlyNote)];
    case "noDrive":
      return [note("warn", t("s1.stateNoDrive", { device }), el("p", { text: t("s1.needMedia") }),
        el("p", { class: "muted", text: t("s1.mediaFormat") }), el("p", { class: "muted", text: t("s1.noFormat") }), extra)];
    case "notSeen":
      return [note("info", t("s1.stateNotSeen"), el("p", { text: t("s1.tipsTitle") }),
        bulletList([t("s1.help1"), t("s1.tipPortMpc"), t("s1.help3"), t("s1.tipReplug"), t("s1.help2")]), extra)];
    default:
      return [];
  }
}

export function vornOnDrive(drive, packageVersion) {
  const installed = drive && typeof drive.vornInstalled === "string" ? drive.vornInstalled.trim() : "";
  if (installed === "") return null;
  if (!packageVersion) return { installed, state: "unknown" };
  const c = versionCompare(installed, packageVersion);
  return { installed, state: c < 0 ? "older" : c > 0 ? "newer" : "same" };
}

const MIB16 = 16777216;

export const spaceNeeded = (sizes) => (sizes || [])
  .filter((s) => typeof s === "number" && Number.isFinite(s) && s > 0)
  .reduce((sum, s) => sum + 2 * s + MIB16, 0);

export function driveWarnings(drive, needed) {
  if (!drive) return [];
  const out = [];
  if (drive.fsWarning === "mpc_cannot_read") out.push("mpc_cannot_read");
  if (drive.total > 0 && typeof drive.free === "number" && Number.isFinite(drive.free) && needed > 0 && drive.free < needed) out.push("low_space");
  return out;
}
