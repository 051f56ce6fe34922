// The GitHub screen: look at a repository, download one of its release
// packages or build it from source, then hand the package to the manager.
import { callCommand, listenEvent, openExternal, uiLog } from "../bridge.js";
import { confirmDialog } from "../dialogs.js";
import { errorDetail, errorText, isCancelled, toError } from "../errors.js";
import { runGuarded } from "../guard.js";
import { baseName, busyLine, byId, el, errorNote, icon, initials, joinDot, note, progressBar, renderIfChanged, setProgress } from "../helpers.js";
import { formatBytes, formatDate, getLanguage, t } from "../i18n/i18n.js";
import { registerScreen, showScreen } from "../routing.js";
import { uiState } from "../state.js";

// The web host whose repository links the page takes: a setting, compared
// exactly (a host that merely begins with it is another host).
export const GITHUB_WEB_HOST = "github.com";

export const BUILD_PHASES = Object.freeze(["download", "unpack", "toolchain", "compile_arm32", "compile_arm64", "package", "check"]);
const SOURCE_REASONS = ["empty", "no_project", "not_project", "several_projects", "too_large", "bad_plugin_json", "ref_not_found"];
export const MAX_LOG_LINES = 2000;

export const ghState = {
  returnTo: "start", url: "", inspecting: false, error: null, notice: "", repo: null, choice: "",
  working: "", cancelling: false, progress: null, phase: "", logLines: [], logOpen: false, pkg: null, sending: false,
};
// The percent last reported in the running phase and the send bar's state.
let phasePercent = null;
let sendProgress = null;

// The manager's side of the hand-over. Its modules fill these in when they
// load (connectManager); until then the package card offers only the ways
// that open the manager with the package.
const manager = {
  chosenDrive: () => null,
  takeHistoryBaseline: async () => null,
  expectUploadResult: () => {},
  installLocalPackage: null,
  showUploadResult: () => {},
  cableErrorText: (err) => errorText(err),
  onCableChange: () => () => {},
  packageTile: (name) => el("div", { class: "tile ph sm", "aria-hidden": "true" }, el("span", { text: initials(name) })),
  packageFacts: () => null,
  deviceArch: () => null,
};

export function connectManager(hooks) {
  for (const [name, fn] of Object.entries(hooks || {})) if (Object.hasOwn(manager, name) && typeof fn === "function") manager[name] = fn;
  if (hooks && typeof hooks.onCableChange === "function") hooks.onCableChange(() => { if (uiState.screen === "github") renderGithub(); });
}

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" ? v : "");

// ---- the typed link ----

export function normalizeRepoUrl(typed) {
  let s = String(typed ?? "").trim();
  if (s === "") return "";
  if (!/^[A-Za-z0-9+.-]+:\/\//.test(s)) s = "https://" + s.replace(/^\/+/, "");
  s = s.replace(/^http:\/\//i, "https://").replace(/^https:\/\//i, "https://");
  s = s.replace(/^([A-Za-z0-9+.-]+:\/\/)www\./i, "$1");
  s = s.replace(/[?#].*$/s, "").replace(/\/+$/, "");
  s = s.replace(/\/releases(\/latest)?$/, "").replace(/\.git$/, "");
  return s.replace(/^(https:\/\/)([^/]*)/, (whole, scheme, host) => (host.toLowerCase() === GITHUB_WEB_HOST ? scheme + GITHUB_WEB_HOST : whole));
}

const REPO_PREFIX = "https://" + GITHUB_WEB_HOST + "/";
export const isRepoUrl = (url) => url.startsWith(REPO_PREFIX) && /^\S+$/.test(url.slice(REPO_PREFIX.length));

// ---- the options ----

const SEP = "\u0000";
const releaseKey = (release, file) => ["rel", release.tag, file].join(SEP);
const projectKey = (path) => "build" + SEP + path;
export const isBuildChoice = (key) => key === "build" || String(key).startsWith("build" + SEP);

export function offeredReleases(repo) {
  const releases = isRecord(repo) && Array.isArray(repo.releases) ? repo.releases : [];
  return releases
    .filter((r) => isRecord(r) && typeof r.tag === "string" && Array.isArray(r.mpcAssets) && r.mpcAssets.some((a) => typeof a === "string"))
    .map((r) => ({ ...r, mpcAssets: r.mpcAssets.filter((a) => typeof a === "string") }))
    .sort((a, b) => {
      const x = text(a.publishedAt);
      const y = text(b.publishedAt);
      return x === y ? 0 : x < y ? 1 : -1;
    });
}

const sourceOf = (repo) => (isRecord(repo) && isRecord(repo.source) ? repo.source : {});

export function recommendedChoice(repo) {
  const releases = offeredReleases(repo);
  const linked = isRecord(repo) && typeof repo.linkTag === "string" ? releases.find((r) => r.tag === repo.linkTag) : undefined;
  if (linked) return releaseKey(linked, linked.mpcAssets[0]);
  const full = releases.find((r) => r.prerelease !== true);
  if (full) return releaseKey(full, full.mpcAssets[0]);
  if (sourceOf(repo).buildable === true) return "build";
  if (releases.length > 0) return releaseKey(releases[0], releases[0].mpcAssets[0]);
  return "";
}

const buildRef = (repo) => text(sourceOf(repo).ref) || text(repo && repo.defaultBranch);
const projectsOf = (repo) => {
  const source = sourceOf(repo);
  return source.reason === "several_projects" && Array.isArray(source.projects) ? source.projects.filter((p) => typeof p === "string") : [];
};
const repoWebAddress = (repo) => REPO_PREFIX + encodeURIComponent(text(repo.owner)) + "/" + encodeURIComponent(text(repo.repo));

function optionList(repo) {
  const options = [];
  for (const release of offeredReleases(repo)) {
    const sizes = new Map((Array.isArray(release.assets) ? release.assets : []).filter(isRecord).map((a) => [a.name, a.size]));
    for (const file of release.mpcAssets) {
      const name = text(release.name);
      options.push({
        key: releaseKey(release, file),
        title: name !== "" && name !== release.tag ? release.tag + " · " + name : release.tag,
        line: joinDot(file, formatBytes(sizes.get(file)), formatDate(release.publishedAt)),
        prerelease: release.prerelease === true,
        release, file,
      });
    }
  }
  const source = sourceOf(repo);
  const ref = buildRef(repo);
  if (source.buildable === true) options.push({ key: "build", title: t("gh.build", { ref }), line: t("gh.buildText") });
  for (const path of projectsOf(repo)) {
    options.push({ key: projectKey(path), title: t("gh.buildProject", { path: path === "" ? "/" : path, ref }), line: t("gh.buildText"), path });
  }
  return options;
}

// ---- the work ----

const busy = () => ghState.working !== "" || ghState.sending;
const builtReady = () => Boolean(ghState.pkg && ghState.pkg.built);

function askDiscard() {
  return confirmDialog({ title: t("gh.discardTitle"), text: t("gh.discardText"), ok: t("gh.discardOk"), danger: true });
}

function keepLines(lines) {
  ghState.logLines = lines.length > MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES) : lines;
}

const wordPlaceholder = () => { byId("ghUrl").placeholder = t("gh.urlExample", { host: GITHUB_WEB_HOST }); };

function showUrlError() {
  const line = byId("ghUrlError");
  line.textContent = t("gh.badUrl");
  line.hidden = false;
  byId("ghUrl").setAttribute("aria-invalid", "true");
  byId("ghUrl").focus();
}

function clearUrlError() {
  byId("ghUrlError").hidden = true;
  byId("ghUrlError").textContent = "";
  byId("ghUrl").removeAttribute("aria-invalid");
}

async function lookUp(event) {
  event.preventDefault();
  if (ghState.inspecting || busy()) return;
  const url = normalizeRepoUrl(byId("ghUrl").value);
  if (!isRepoUrl(url)) {
    showUrlError();
    return;
  }
  if (builtReady() && !(await askDiscard())) return;
  byId("ghUrl").value = url;
  clearUrlError();
  Object.assign(ghState, { url, inspecting: true, error: null, notice: "", repo: null, choice: "", pkg: null, logLines: [], phase: "" });
  renderGithub();
  try {
    const repo = await callCommand("github_inspect", { url });
    ghState.repo = isRecord(repo) ? repo : null;
    ghState.choice = recommendedChoice(ghState.repo);
  } catch (err) {
    uiLog.warn("github_inspect " + url + " failed", err);
    if (toError(err).code === "invalid_input") showUrlError();
    else ghState.error = { err, build: false };
  }
  ghState.inspecting = false;
  renderGithub();
}

async function choose(key) {
  if (key === ghState.choice || busy()) return;
  if (builtReady() && !(await askDiscard())) {
    renderGithub(true);
    return;
  }
  ghState.choice = key;
  ghState.pkg = null;
  ghState.notice = "";
  renderGithub();
}

function buildArgs(repo, key) {
  const ref = buildRef(repo);
  if (key === "build") return { url: ghState.url, ref };
  const path = key.slice(("build" + SEP).length);
  const parts = [...ref.split("/"), ...path.split("/")].filter((p) => p !== "").map(encodeURIComponent);
  return { url: repoWebAddress(repo) + "/tree/" + parts.join("/"), ref };
}

function scrollTo(id) {
  const target = byId(id);
  if (target) target.scrollIntoView({ block: "nearest" });
}

async function startWork() {
  const key = ghState.choice;
  const repo = ghState.repo;
  if (!key || !repo || busy()) return;
  const build = isBuildChoice(key);
  const kind = build ? "build" : "download";
  Object.assign(ghState, {
    working: kind, error: null, notice: "", pkg: null, logLines: [], phase: "",
    progress: { percent: null, text: t(build ? "gh.building" : "gh.downloading") },
  });
  phasePercent = null;
  renderGithub();
  scrollTo("ghProgress");
  try {
    let answer;
    if (build) {
      answer = await callCommand("github_build", buildArgs(repo, key));
      if (isRecord(answer) && typeof answer.log === "string") keepLines(answer.log.split(/\r?\n/).filter((l) => l !== ""));
    } else {
      const option = optionList(repo).find((o) => o.key === key);
      answer = await callCommand("github_fetch_release", { url: ghState.url, tag: option.release.tag, asset: option.file });
    }
    if (!isRecord(answer) || typeof answer.path !== "string" || answer.path === "" || !isRecord(answer.package)) {
      throw { code: "io", message: "no package in the answer", params: {} };
    }
    const pkg = { ...answer.package };
    if (Array.isArray(answer.warningCodes) && answer.warningCodes.length > 0) {
      pkg.warningCodes = [...(Array.isArray(pkg.warningCodes) ? pkg.warningCodes : []), ...answer.warningCodes];
    }
    ghState.pkg = { path: answer.path, package: pkg, built: build };
  } catch (err) {
    if (isCancelled(err)) {
      uiLog.info("github " + kind + " cancelled");
      ghState.notice = "task.cancelled";
    } else {
      uiLog.warn("github " + kind + " failed", err);
      ghState.error = { err, build };
      if (build) ghState.logOpen = true;
    }
  }
  ghState.working = "";
  ghState.cancelling = false;
  ghState.progress = null;
  renderGithub();
  scrollTo(ghState.pkg ? "ghPackage" : ghState.error ? "ghError" : "ghNotice");
}

async function cancelWork(button) {
  const kind = ghState.working === "build" ? "github_build" : "github_fetch";
  await runGuarded(button, async () => {
    ghState.cancelling = true;
    renderGithub();
    try {
      await callCommand("cancel_task", { kind });
    } catch (err) {
      uiLog.warn("cancel_task failed", err);
      ghState.cancelling = false;
      renderGithub();
    }
  });
}

// ---- progress ----

function writeProgress() {
  if (ghState.progress) setProgress("ghProgress", ghState.progress.percent, ghState.progress.text);
  if (sendProgress) setProgress("ghSend", sendProgress.percent, sendProgress.text);
}

function onDownload(p) {
  if (ghState.working !== "download" || !isRecord(p) || typeof p.total !== "number" || !(p.total > 0)) return;
  const done = typeof p.done === "number" ? p.done : 0;
  ghState.progress = {
    percent: Math.min(100, (100 * done) / p.total),
    text: t("gh.downloadingBytes", { done: formatBytes(done), total: formatBytes(p.total) }),
  };
  writeProgress();
}

function phaseText(phase) {
  const index = BUILD_PHASES.indexOf(phase);
  return index < 0 ? t("gh.building") : t("gh.phaseStep", { step: index + 1, count: BUILD_PHASES.length, text: t("gh.phase." + phase) });
}

function onBuild(p) {
  if (ghState.working !== "build" || !isRecord(p)) return;
  const phase = typeof p.phase === "string" && p.phase !== "" ? p.phase : ghState.phase;
  if (phase !== ghState.phase) {
    ghState.phase = phase;
    phasePercent = null;
  }
  if (typeof p.percent === "number" && Number.isFinite(p.percent)) phasePercent = p.percent;
  ghState.progress = { percent: phasePercent, text: phaseText(phase) };
  if (typeof p.line === "string") {
    ghState.logLines.push(p.line);
    if (ghState.logLines.length > MAX_LOG_LINES) ghState.logLines.splice(0, ghState.logLines.length - MAX_LOG_LINES);
    // The first line makes the output box appear; later ones only fill it.
    if (ghState.logLines.length === 1) renderGithub();
    scheduleLog();
  }
  writeProgress();
}

// A compiler writes lines faster than the page can lay them out: the box is
// written at most once a frame, with every line that came meanwhile.
let logQueued = false;
function scheduleLog() {
  if (logQueued) return;
  logQueued = true;
  requestAnimationFrame(() => {
    logQueued = false;
    writeLog();
  });
}

function writeLog() {
  const summary = byId("ghLogSummary");
  const box = byId("ghLogText");
  if (!summary || !box) return;
  summary.textContent = t("gh.log", { count: ghState.logLines.length });
  box.textContent = ghState.logLines.join("\n");
  box.scrollTop = box.scrollHeight;
}

function onUpload(p) {
  if (!ghState.sending || !isRecord(p) || typeof p.total !== "number" || !(p.total > 0)) return;
  const sent = typeof p.sent === "number" ? p.sent : 0;
  const percent = Math.min(100, Math.round((100 * sent) / p.total));
  sendProgress = { percent, text: t("upload.progressBytes", { percent, sent: formatBytes(sent), total: formatBytes(p.total) }) };
  writeProgress();
}

// ---- the hand-over ----

function cableDrive() {
  const drive = manager.chosenDrive();
  return uiState.mode === "cable" && isRecord(drive) ? drive : null;
}

function sendTarget() {
  if (cableDrive()) return "cable";
  if (uiState.mode === "wifi" && uiState.host) return "wifi";
  return "none";
}

function openManagerWith(mode) {
  uiState.pendingPackage = ghState.pkg.path;
  showScreen("manager", { mode });
}

async function send() {
  const pkg = ghState.pkg;
  if (!pkg || ghState.sending) return;
  const target = sendTarget();
  ghState.sending = true;
  ghState.error = null;
  sendProgress = { percent: null, text: "" };
  renderGithub();
  const name = text(pkg.package.name);
  let stopMirror = () => {};
  try {
    if (target === "wifi") {
      const baseline = await manager.takeHistoryBaseline();
      try {
        await callCommand("vorn_upload", { host: uiState.host, path: pkg.path });
      } catch (err) {
        uiLog.error("vorn_upload from GitHub failed", err);
        ghState.error = { err, build: false };
        return;
      }
      manager.expectUploadResult(pkg.package, pkg.path, baseline);
      showScreen("manager", { mode: "wifi", view: "upload" });
    } else if (target === "cable" && manager.installLocalPackage) {
      stopMirror = manager.onCableChange(() => {
        const job = uiState.cable && uiState.cable.job;
        if (!ghState.sending || !isRecord(job)) return;
        sendProgress = { percent: typeof job.percent === "number" ? job.percent : null, text: text(job.text) };
        writeProgress();
      });
      const outcome = await manager.installLocalPackage(pkg.path, name, { quiet: true });
      if (isRecord(outcome) && outcome.ok === true) {
        manager.showUploadResult(pkg.package, outcome.res ?? null);
        showScreen("manager", { mode: "cable", view: "upload" });
      } else if (isRecord(outcome) && outcome.error && !isCancelled(outcome.error)) {
        ghState.error = { err: outcome.error, build: false, cable: true };
      }
    }
  } finally {
    stopMirror();
    ghState.sending = false;
    sendProgress = null;
    renderGithub();
  }
}

function sendButtons() {
  const disabled = ghState.sending;
  const target = sendTarget();
  const button = (id, label, iconName, onclick, extra = {}) => el("button", {
    type: "button", id, class: extra.primary ? "btn primary" : "btn secondary", disabled: disabled || extra.disabled, onclick,
  }, iconName ? icon(iconName) : null, el("span", { text: label }));
  if (target === "wifi") {
    return [
      button("ghSendWifi", t("gh.sendWifi"), "upload", () => send(), { primary: true }),
      button("ghToCable", t("upload.cable"), "usb", () => openManagerWith("cable")),
    ];
  }
  if (target === "cable") {
    const drive = cableDrive();
    const jobRuns = Boolean(uiState.cable && uiState.cable.job);
    return [
      button("ghSendCable", t("gh.sendCable", { drive: text(drive.label) || text(drive.path) }), "drive", () => send(), { primary: true, disabled: jobRuns }),
      uiState.host || uiState.settings.lastHost ? button("ghToWifi", t("upload.wifi"), "wifi", () => openManagerWith("wifi")) : null,
    ];
  }
  return [
    el("p", { text: t("gh.howToSend") }),
    button("ghViaWifi", t("gh.viaWifi"), "wifi", () => openManagerWith("wifi")),
    button("ghViaCable", t("gh.viaCable"), "usb", () => openManagerWith("cable")),
  ];
}

// ---- the body ----

function repoCard(repo) {
  const owner = text(repo.owner);
  const name = text(repo.repo);
  const web = repoWebAddress(repo);
  return el("div", { class: "gh-repo" },
    el("div", { class: "tile ph sm", "aria-hidden": "true" }, el("span", { text: initials(name || owner) })),
    el("div", {},
      el("h3", { text: owner + " / " + name }),
      el("button", { type: "button", class: "link", id: "ghRepoLink", onclick: () => openExternal(web) }, web.replace(/^https:\/\//, "")),
      repo.description ? el("p", { class: "muted", text: text(repo.description) }) : null,
      el("dl", { class: "facts" },
        el("dt", { text: t("catalog.license") }), el("dd", { text: text(repo.license) || t("gh.noLicense") }),
        repo.defaultBranch ? [el("dt", { text: t("gh.branch") }), el("dd", { text: text(repo.defaultBranch) })] : null)));
}

function optionsView(repo) {
  const options = optionList(repo);
  const source = sourceOf(repo);
  const recommended = recommendedChoice(repo);
  const projects = projectsOf(repo);
  const parts = [];
  if (options.length === 0) parts.push(note("warn", t("gh.nothing")));
  else {
    parts.push(el("fieldset", { id: "ghOptions", class: "gh-options" },
      el("legend", { text: t("gh.choose") }),
      options.map((o, i) => el("label", { class: "gh-option", "data-key": o.key },
        el("input", {
          type: "radio", name: "ghChoice", value: String(i), checked: o.key === ghState.choice, disabled: busy(),
          onchange: () => choose(o.key),
        }),
        el("span", { class: "gh-option-body" },
          el("strong", { text: o.title }),
          o.key === recommended ? el("span", { class: "badge accent", text: t("gh.recommended") }) : null,
          o.prerelease ? el("span", { class: "badge muted", text: t("gh.prerelease") }) : null,
          el("span", { class: "muted gh-option-line", text: o.line }))))));
  }
  if (projects.length > 0) parts.push(el("p", { class: "muted", text: t("gh.severalProjects", { count: projects.length }) }));
  else if (source.buildable !== true) {
    parts.push(el("p", {
      id: "ghNotBuildable", class: "muted",
      text: SOURCE_REASONS.includes(source.reason) ? t("gh.notBuildable", { reason: t("gh.reason." + source.reason) }) : t("gh.notBuildableNoReason"),
    }));
  }
  return parts;
}

// This copy of the app cannot build at all (it lacks the compiler's
// checksum): the build is not offered again after it said so.
const cannotBuild = () => Boolean(ghState.error) && ghState.error.build === true &&
  toError(ghState.error.err).code === "toolchain" && toError(ghState.error.err).params.reason === "no_checksum";

function workView() {
  const key = ghState.choice;
  const build = isBuildChoice(key);
  const working = ghState.working !== "";
  const showLog = build && (ghState.working === "build" || ghState.logLines.length > 0);
  const log = showLog ? el("details", {
    id: "ghLog", class: "gh-log", open: ghState.logOpen,
    ontoggle: (e) => { ghState.logOpen = e.currentTarget.open; },
  }, el("summary", { id: "ghLogSummary", text: t("gh.log", { count: ghState.logLines.length }) }),
  el("pre", { id: "ghLogText", class: "mono", text: ghState.logLines.join("\n") })) : null;
  return [
    el("div", { class: "buttons" },
      el("button", {
        type: "button", id: "ghStart", class: "btn primary", disabled: !key || busy() || (build && cannotBuild()), onclick: () => startWork(),
      }, icon(build ? "refresh" : "download"), el("span", { text: t(build ? "gh.buildBtn" : "gh.downloadBtn") })),
      working ? el("button", {
        type: "button", id: "ghCancel", class: "btn secondary", disabled: ghState.cancelling, onclick: (e) => cancelWork(e.currentTarget),
      }, t(ghState.cancelling ? "gh.cancelling" : "common.cancel")) : null),
    progressBar("ghProgress", { big: true, hidden: !working }),
    log,
  ];
}

function errorView() {
  if (!ghState.error) return null;
  const { err, cable } = ghState.error;
  const box = toError(err).code === "build"
    ? note("warn", t("err.build"), el("pre", { class: "mono build-error", text: toError(err).message }))
    : errorNote({ text: cable ? manager.cableErrorText(err) : errorText(err), detail: errorDetail(err) });
  box.id = "ghError";
  return box;
}

function packageCard() {
  const pkg = ghState.pkg;
  if (!pkg) return null;
  const info = pkg.package;
  const name = text(info.name);
  const arch = uiState.mode === "wifi" ? manager.deviceArch() : null;
  return el("div", { id: "ghPackage", class: "gh-package" },
    el("div", { class: "gh-package-head" },
      manager.packageTile(name, "", "sm"),
      el("div", {},
        el("strong", { text: t("common.nameVersion", { name, version: text(info.version) }) }),
        el("p", { class: "muted mono", text: baseName(pkg.path) }))),
    manager.packageFacts(info, arch),
    progressBar("ghSend", { hidden: !ghState.sending }),
    el("div", { class: "buttons" }, sendButtons()));
}

function githubBody() {
  const repo = ghState.repo;
  return [
    ghState.inspecting ? busyLine(t("gh.inspecting")) : null,
    repo ? repoCard(repo) : null,
    repo ? note("warn", t("gh.trust")) : null,
    repo ? optionsView(repo) : null,
    repo ? workView() : null,
    errorView(),
    ghState.notice ? Object.assign(note("info", t(ghState.notice)), { id: "ghNotice" }) : null,
    packageCard(),
  ];
}

function syncControls() {
  byId("ghBack").disabled = busy();
  byId("ghLook").disabled = ghState.inspecting || busy();
}

// Returns whether the body was built anew.
export function renderGithub(force = false) {
  const drive = manager.chosenDrive();
  const sig = JSON.stringify([
    getLanguage(), ghState.inspecting, ghState.error ? [toError(ghState.error.err), ghState.error.build] : null, ghState.notice,
    ghState.repo, ghState.choice, ghState.working, ghState.cancelling, ghState.logLines.length > 0, ghState.pkg,
    ghState.sending, uiState.mode, uiState.host, isRecord(drive) ? drive.id ?? drive.path ?? "" : null, uiState.cable && Boolean(uiState.cable.job),
  ]);
  const body = byId("ghBody");
  if (force) delete body.dataset.sig;
  syncControls();
  const rebuilt = renderIfChanged(body, sig, githubBody);
  if (rebuilt) {
    writeProgress();
    writeLog();
  }
  return rebuilt;
}

function enterGithub(options = {}) {
  ghState.returnTo = options.returnTo === "manager" ? "manager" : "start";
  if (!ghState.inspecting && !busy()) clearUrlError();
  renderGithub();
  byId("ghUrl").focus();
}

function back() {
  if (busy()) return;
  if (ghState.returnTo === "manager") showScreen("manager", { view: "upload" });
  else showScreen("start", {});
}

export function setupGithub() {
  wordPlaceholder();
  byId("ghUrl").addEventListener("input", clearUrlError);
  byId("ghForm").addEventListener("submit", lookUp);
  byId("ghBack").addEventListener("click", back);
  listenEvent("download-progress", onDownload);
  listenEvent("build-progress", onBuild);
  listenEvent("upload-progress", onUpload);
  registerScreen("github", { enter: enterGithub, relang: () => { wordPlaceholder(); renderGithub(); } });
}
