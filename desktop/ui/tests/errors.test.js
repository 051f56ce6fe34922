// Error wording, in English: every failure is worded from its code and
// params, never from the backend's message.
import assert from "node:assert/strict";
import { test } from "node:test";
import { catalogErrorNotes, errorDetail, errorText, toError, warningTexts } from "../errors.js";
import { setLanguage } from "../i18n/i18n.js";

await setLanguage("en");

const failure = (code, params, message = "the backend's own words") => ({ code, message, params });

const WORDINGS = [
  [failure("wrong_pin", { locked: true }), "Too many wrong PINs. Try again in 30 seconds."],
  [failure("wrong_pin", { lockSeconds: 4.2 }), "Too many wrong PINs. Try again in 5 seconds."],
  [failure("wrong_pin", { lockSeconds: 0.4 }), "Too many wrong PINs. Try again in 1 second."],
  [failure("wrong_pin", {}), "The PIN is not right. Check the MPC's screen and try again."],
  [failure("io", { cancelled: true }), "Cancelled. Nothing was changed."],
  [failure("io", { reason: "in_use" }), "A program is still using the drive. Close it, then try again."],
  [failure("io", { reason: "no_secret_store" }),
    "This computer has no secret store to keep the pairing in. A keyring such as GNOME Keyring or KWallet provides it: install or start one, then pair again."],
  ["plain text from somewhere", "Something went wrong."],
  [failure("refused_drive", { reason: "read_only" }), "This drive cannot be used. The drive is read-only. Is the SD card's lock switch on?"],
  [failure("refused_drive", { reason: "moon_base" }), "This drive cannot be used."],
  [failure("download", { host: "h", status: 503 }), "The download from h failed (HTTP 503)."],
  [failure("download", {}), "The download from ? failed."],
  [failure("no_such_code", {}), "Something went wrong."],
  [failure("vorn_old", {}), "This MPC has an older Velmora (?) that this app does not connect to over Wi-Fi, for security. Update it by cable: on the start screen, choose “Install Velmora on the MPC”."],
  [failure("bad_package", { reason: "no_binary" }), "This is not a valid plugin package. The plugin's program file is missing or not made for the MPC."],
  [failure("bad_package", { reason: "wrong_folder" }), "The downloaded package contains a different plugin than the catalog says. Nothing was installed."],
  [failure("bad_package", { reason: "vorn_only" }), "This package can only be installed by Velmora on the MPC, over Wi-Fi."],
  [failure("no_space", { needed: 3 * 1024 ** 2, free: 1536 }), "There is not enough free space on the drive: 3 MB needed, 1.5 kB free."],
  [failure("no_space", { where: "computer" }), "There is not enough free space on this computer: 0 B needed, 0 B free. Delete files you do not need, then try again."],
  [failure("no_space", { needed: "3" }), "There is not enough free space on the drive."],
  [failure("busy", { host: "192.168.1.20" }), "Velmora is busy."],
  [failure("busy", {}), "Another install is running on this computer. Wait until it has finished."],
  [failure("toolchain", { phase: "download" }), "The compiler could not be prepared. Check the internet connection and try again."],
  [failure("toolchain", { phase: "download", reason: "no_checksum" }),
    "This copy of Velmora cannot build from source: it does not know the compiler's published checksum. Ready packages from a repository's releases can still be downloaded."],
  [failure("github", { status: 404 }), "This repository does not exist, or it is private."],
  [failure("github", { status: 500 }), "GitHub answered with an error (HTTP 500)."],
  [failure("github", { rateLimited: true, resetAt: "soon" }), "GitHub allows 60 lookups per hour without a login. Try again later."],
  [failure("github", { rateLimited: true, resetAt: "2020-01-02T03:04:05Z" }),
    "GitHub allows 60 lookups per hour without a login. Try again after " +
    new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date("2020-01-02T03:04:05Z")) + "."],
];

test("errorText words each code from its params", () => {
  for (const [value, text] of WORDINGS) assert.equal(errorText(value), text, JSON.stringify(value));
});

test("toError and errorDetail: the record, plain text as io, nothing for a cancel", () => {
  assert.deepEqual(toError("plain"), { code: "io", message: "plain", params: {} });
  assert.deepEqual(toError(new Error("thrown")), { code: "io", message: "thrown", params: {} });
  assert.deepEqual(toError({ code: "busy", params: [1] }), { code: "busy", message: "", params: {} });
  assert.deepEqual(toError(42), { code: "io", message: "", params: {} });
  assert.equal(errorDetail(failure("io", { cancelled: true }, "cancelled")), "");
  assert.equal(errorDetail(failure("io", {}, "  cannot read x  ")), "cannot read x");
});

test("warningTexts words the codes, or keeps the English when the lists differ", () => {
  const english = ["first", "second", "third"];
  const codes = [{ code: "no_uid" }, { code: "tui_tab_without_name", params: { tab: 0 } }];
  assert.deepEqual(warningTexts({ warnings: english, warningCodes: codes }), english);
  assert.deepEqual(warningTexts({ warnings: english, warningCodes: [...codes, { code: "from_the_future" }] }), [
    "plugin.json has no valid ID (uid): saved projects may not find this plugin again.",
    "Tab 1 of the screen design (TUI.json) has no name.",
    "third",
  ]);
  assert.deepEqual(warningTexts({ warnings: ["q"], warningCodes: [{ code: "qlinks_tab_count", params: { entries: 3 } }] }),
    ["Q-Links.json has 3 tab entries but the screen design has 0 tabs."]);
  assert.deepEqual(warningTexts(null), []);
});

test("catalog errors become notes with the message as detail", () => {
  assert.deepEqual(catalogErrorNotes([
    { source: "Main", code: "download", message: "timed out", params: { host: "cat.example", status: 502, cached: true } },
    { source: "Main", code: "not_loaded", message: "m" },
    { source: "Odd", code: "strange", message: "what happened" },
    "not a record",
  ]), [
    { text: "Main: cat.example answered with an error (HTTP 502). The last downloaded copy is shown.", detail: "timed out" },
    { text: "Main: not loaded yet.", detail: "m" },
    { text: "Odd: what happened", detail: "" },
  ]);
  assert.deepEqual(catalogErrorNotes("nope"), []);
});
