/*
 * Runs a plugin build from the source tarball in the work folder to a checked package.
 * build_plugin unpacks, finds the project, scans its sources, prepares the compiler, compiles for
 * both CPU kinds, assembles the staging folder, checks it, zips it and checks the zip. One
 * BuildPlan is filled along the way and read by the later steps, and progress goes through the
 * request's BuildLog. The order matters: sources are scanned before the compiler is prepared or
 * sees them, and version.xml needs the result of the file copy. The first failure ends the build,
 * and the work folder is left in place.
 */
#include "desktop/github/build_driver.h"
#include "desktop/github/file_open.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "desktop/github/archive.h"
#include "desktop/github/assemble.h"
#include "desktop/github/compile_arch.h"
#include "desktop/github/download.h"
#include "desktop/github/elf_check.h"
#include "desktop/github/guard/guard.h"
#include "desktop/github/package_zip.h"
#include "desktop/github/project.h"
#include "desktop/github/release.h"
#include "desktop/github/review.h"
#include "desktop/packages/files.h"
#include "desktop/packages/package_check.h"

namespace velmora::github::build {

namespace fs = std::filesystem;

namespace {

// Also used for a project that cannot be found and for one the source guard refuses, since those
// belong to the same phase for the user.
Error unpack_error(std::string message) {
  return Error(ErrorCode::Build, std::move(message)).with_param("phase", "unpack");
}

// A step that touches many files; an escaped exception is its failure's text.
template <class Body>
auto blocking(Body&& body) -> decltype(body()) {
  // std::unexpected converts to whichever Result type the body returns, so one wrapper serves all
  // the steps. An Error the body returns passes through untouched; a thrown exception becomes an
  // Io error.
  try {
    return body();
  } catch (const std::exception& failure) {
    return std::unexpected(Error(ErrorCode::Io, failure.what()));
  } catch (...) {
    return std::unexpected(Error(ErrorCode::Io, "the step failed"));
  }
}

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// An entry whose status cannot be read counts as a link, so the search skips it instead of
// following it. Skipping links keeps the search inside the repository and free of cycles.
bool is_symlink_like(const fs::directory_entry& entry) {
  std::error_code error;
  return file_open::link_status(entry.path(), error).type() == fs::file_type::symlink || error;
}

}  // namespace

// Child folders worth searching, each with its '/'-separated path from the root: "synth" under
// "plugins" gives "plugins/synth", and under the root just "synth". A folder that cannot be read
// gives an empty list, and an error midway keeps what was found so far. The order is the file
// system's, so callers must sort if it matters.
std::vector<std::pair<fs::path, std::string>> folder_listing(const fs::path& folder, std::string_view relative) {
  static constexpr std::string_view left_out[] = {"build", "node_modules", "dist", "target"};
  std::vector<std::pair<fs::path, std::string>> listed;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return listed;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (is_symlink_like(*it)) continue;
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || kind_error) continue;
    std::string name = it->path().filename().string();
    // Names are compared exactly, so "Build" is still searched. This list does not apply to a
    // folder named in the link, which find_project opens directly.
    if (name.starts_with('.') || std::ranges::find(left_out, name) != std::end(left_out)) continue;
    listed.emplace_back(it->path(), relative.empty() ? name : std::string(relative) + "/" + name);
  }
  return listed;
}

// A folder in the link decides alone: if it is not a project the call fails, with no search
// elsewhere. Without one, the root is tried first and then the folders below it, and exactly one
// project must turn up.
Result<FoundProject> find_project(const fs::path& root, const std::optional<std::string>& link_folder) {
  if (link_folder && !link_folder->empty()) {
    // The folder comes from a pasted link, so it is split and judged before it is joined to the
    // root; a refused one is cleaned before it appears in the message.
    auto parts = split_relative_path(*link_folder, 400);
    if (!parts) {
      std::string shown;
      push_clean_text(shown, *link_folder, 200);
      return std::unexpected(Error(ErrorCode::InvalidInput, "invalid folder in the link: " + shown));
    }
    fs::path folder = root;
    std::string relative;
    // Both forms are rebuilt from the accepted parts, so "a/./b/" is reported as "a/b".
    for (const std::string& part : *parts) {
      folder /= part;
      relative += (relative.empty() ? "" : "/") + part;
    }
    if (!is_project(folder))
      return std::unexpected(unpack_error(
          fmt::format("{} is not an MPC plugin project (it needs plugin.json and src/*.cpp)", *link_folder)));
    return FoundProject{folder, relative};
  }
  // A project at the root wins even when folders below it hold others.
  if (is_project(root)) return FoundProject{root, ""};

  struct Pending {
    fs::path folder;
    std::string relative;
    std::size_t depth;
  };
  // An explicit stack of folders still to list, starting with the root at depth 0; it replaces
  // recursion.
  std::vector<Pending> stack{{root, "", 0}};
  std::vector<std::string> found;
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    // A folder at depth search_depth is still listed, so the deepest project that can be found
    // lies search_depth + 1 levels below the root.
    if (next.depth > search_depth) continue;
    for (auto& [child, relative] : folder_listing(next.folder, next.relative)) {
      // A project is not searched further, so one nested inside another does not make the
      // repository ambiguous.
      if (is_project(child))
        found.push_back(relative);
      else
        stack.push_back({child, relative, next.depth + 1});
    }
  }
  // Directory order differs between systems; sorting makes the message below the same everywhere.
  std::ranges::sort(found);
  if (found.empty())
    return std::unexpected(
        unpack_error("no MPC plugin project in this repository (a folder with plugin.json and src/*.cpp)"));
  if (found.size() > 1) {
    std::string listed;
    for (std::size_t i = 0; i < found.size() && i < listed_projects; ++i)
      listed += (i ? ", " : "") + (found[i].empty() ? std::string("/") : found[i]);
    return std::unexpected(unpack_error(fmt::format(
        "this repository holds several plugin projects ({}); paste the link of one folder (\u2026/tree/<branch>/<folder>)",
        listed)));
  }
  fs::path folder = root;
  for (const std::string& part : split_relative_path(found[0], 400).value_or(std::vector<std::string>{}))
    folder /= part;
  return FoundProject{folder, found[0]};
}

std::string version_xml_version(std::string_view version, BuildLog& log) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    std::size_t dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    pieces.emplace_back(digits ? std::string(piece.substr(0, digits)) : std::string("0"));
    // Tested after the piece is stored, so the last piece counts and a trailing dot adds a "0".
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() > 4) {
    // "1.2.3.4.5" becomes 1.2.3.4. The cut is reported because the package then shows another
    // version than plugin.json does.
    pieces.resize(4);
    std::string shown;
    push_clean_text(shown, version, 200);
    std::string used = fmt::format("{}", fmt::join(pieces, "."));
    log.warn(BuildStep::Package,
             {"version_truncated",
              fmt::format("plugin.json version '{}' has more than 4 components; using the first 4 in version.xml", shown),
              {{"version", shown}, {"used", used}}});
  }
  while (pieces.size() < 4) pieces.emplace_back("0");
  return fmt::format("{}", fmt::join(pieces, "."));
}

// The version goes in unescaped, which holds because version_xml_version yields digits and dots
// alone.
std::string version_xml_text(std::string_view four_part, bool has_tui) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugincontent version=\"1.0\">\n";
  text += fmt::format("    <version>{}</version>\n", four_part);
  if (has_tui) text += "    <uiversion>0.1.0.0</uiversion>\n";
  text += "</plugincontent>\n";
  return text;
}

// Returns the four-part version so that the caller can log what was really written.
Result<std::string> write_version_xml(const fs::path& staging, std::string_view version, bool has_tui,
                                      BuildLog& log) {
  std::string four = version_xml_version(version, log);
  const fs::path path = staging / "version.xml";
  auto written = files::write_file_atomic(path, version_xml_text(four, has_tui));
  if (!written)
    if (auto failed = http::io_error_cannot_write(written.error(), path)) return std::unexpected(std::move(*failed));
  return four;
}

// The request's log and client are dereferenced without a test, so both must be set. Steps that
// touch many files run inside blocking, so that what they throw comes back as an Error.
Result<BuiltPackage> build_plugin(const BuildRequest& request) {
  BuildLog& log = *request.log;
  const fs::path& work = request.work;
  const fs::path root = work / "src";
  if (auto stopped = check_cancelled(log.cancel()); !stopped) return std::unexpected(std::move(stopped.error()));
  log.send({BuildStep::Unpack, 0, std::nullopt});
  // Registered before the first line is emitted. The root lies inside the work folder, and since
  // longer paths are replaced first, its files show as "./..." and not as "<build>/src/...".
  log.add_placeholder(root, ".");
  log.add_placeholder(work, "<build>");
  if (request.sdk.framework.has_parent_path()) log.add_placeholder(request.sdk.framework.parent_path(), "<sdk>");

  // Unpack.
  const fs::path archive = work / "source.tar.gz";
  // The destination must not exist yet, so a work folder serves one build.
  auto unpacked = blocking([&] { return archive::unpack_source(archive, root, log.cancel()); });
  if (!unpacked) {
    Error error = std::move(unpacked.error());
    // Here a bad package means the source tarball, not a plugin package, so it is reported as a
    // build failure of the unpack phase. Other codes, such as a cancel, pass unchanged.
    if (error.code == ErrorCode::BadPackage) return std::unexpected(unpack_error(std::move(error.message)));
    return std::unexpected(std::move(error));
  }
  {
    // The unpacked files are all that is needed from here on; failing to delete the tarball does
    // not fail the build.
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  log.emit(BuildStep::Unpack,
           fmt::format("Unpacked {} files ({} KB)", unpacked->files_written, unpacked->bytes_written / 1024));
  for (const std::string& note : unpacked->notes) log.emit(BuildStep::Unpack, "  " + note);

  // The project and its facts.
  auto found = find_project(root, request.link_folder);
  if (!found) return std::unexpected(std::move(found.error()));
  log.emit(BuildStep::Unpack, "Project: " + (found->relative.empty() ? std::string("/") : found->relative));
  auto facts = read_plugin_json(found->folder, log);
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto sources = project_layout(found->folder);
  if (!sources) return std::unexpected(std::move(sources.error()));
  BuildPlan plan;
  plan.work = work;
  plan.repository_root = root;
  plan.project = found->folder;
  plan.project_relative = found->relative;
  plan.facts = std::move(*facts);
  plan.sources = std::move(*sources);
  // From here on the names must come from plan.facts, because facts has been moved from.
  plan.library_base = library_base_name(plan.facts.name);
  plan.plugin_folder = plugin_folder_name(plan.facts.manufacturer, plan.facts.name);
  // The staging folder already bears the plugin's folder name, the same one that is passed on for
  // the zip.
  plan.staging = work / "out" / plan.plugin_folder;
  plan.sdk = request.sdk;
  log.emit(BuildStep::Unpack, fmt::format("Building {} by {}", plan.facts.name, plan.facts.manufacturer));

  // Source guard.
  std::size_t files_read = 0;
  // Runs before the toolchain step, so a refused project costs no compiler setup. An error means
  // the scan itself failed, a finding means the project is refused, and an empty optional lets the
  // build go on.
  auto guarded = blocking([&]() -> Result<std::optional<guard::GuardFinding>> {
    return guard::scan_sources(root, plan.project / "src", plan.sources, &files_read);
  });
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  if (*guarded) {
    std::string text = (*guarded)->display() + "; the app does not build this project";
    log.emit(BuildStep::Unpack, "ERROR: " + text);
    // The "refused" parameter lets the caller tell this from an ordinary unpack failure.
    return std::unexpected(unpack_error(std::move(text)).with_true_param("refused"));
  }
  log.emit(BuildStep::Unpack, fmt::format("  checked {} source and header file{}", files_read, plural(files_read)));
  log.send({BuildStep::Unpack, 100, std::nullopt});
  if (auto stopped = check_cancelled(log.cancel()); !stopped) return std::unexpected(std::move(stopped.error()));

  // Toolchain.
  auto installed = blocking([&] { return toolchain::prepare(*request.client, request.tools, log, request.toolchain_seams); });
  if (!installed) return std::unexpected(std::move(installed.error()));
  plan.toolchain = std::move(*installed);
  std::error_code error;
  // Placeholders match by text, so the root is resolved first; a spelling that goes through a link
  // would not match output that names the real folder.
  plan.toolchain_root = fs::canonical(plan.toolchain.root, error);
  if (error) return std::unexpected(io_error("cannot resolve", plan.toolchain.root, error));
  log.add_placeholder(plan.toolchain_root, "<zig>");
  log.add_placeholder(plan.toolchain.global_cache, "<zig-cache>");
  log.send({BuildStep::Toolchain, 100, std::nullopt});

  // The roots the compiler may read from.
  for (const fs::path& folder : {root, request.sdk.framework, plan.toolchain.lib}) {
    // Resolving removes links and dots, so allowed_roots holds real locations. It also needs the
    // folder to exist, so a missing one stops the build here and not in the middle of a compile.
    fs::path canonical = fs::canonical(folder, error);
    if (error) return std::unexpected(io_error("cannot resolve", folder, error));
    plan.allowed_roots.push_back(std::move(canonical));
  }
  plan.version_script = request.sdk.exports_map;

  for (CpuKind kind : {CpuKind::Arm32, CpuKind::Arm64}) {
    // Asked again before each CPU kind, so a cancel during the arm32 run keeps arm64 from
    // starting. The kinds run one after the other, and a failure in the first ends the build.
    if (auto stopped = check_cancelled(log.cancel()); !stopped) return std::unexpected(std::move(stopped.error()));
    if (auto compiled = compile_arch(kind, plan, log); !compiled) return std::unexpected(std::move(compiled.error()));
  }

  // The plugin folder.
  if (auto stopped = check_cancelled(log.cancel()); !stopped) return std::unexpected(std::move(stopped.error()));
  log.emit(BuildStep::Package, fmt::format("Assembling {}/", plan.plugin_folder));
  // The plugin.json text comes from the facts read earlier; the other files come from the project
  // folder.
  auto copied = blocking([&] { return copy_project_files(plan.staging, plan.facts.raw, plan.project); });
  if (!copied) return std::unexpected(std::move(copied.error()));
  for (const std::string& line : copied->lines) log.emit(BuildStep::Package, line);
  for (BuildWarning& warning : copied->warnings) log.warn(BuildStep::Package, std::move(warning));
  if (copied->content_files > 0)
    log.emit(BuildStep::Package, fmt::format("  copied {} file{} from Content/ into Content/", copied->content_files,
                                             plural(copied->content_files)));
  // Must follow the copy: has_tui tells whether "Plugin Skins/TUI.json" arrived, and that decides
  // whether a uiversion is written.
  auto four = write_version_xml(plan.staging, plan.facts.version, copied->has_tui, log);
  if (!four) return std::unexpected(std::move(four.error()));
  log.emit(BuildStep::Package, fmt::format("  version.xml: version {}{}", *four,
                                           copied->has_tui ? ", uiversion 0.1.0.0"
                                                           : " (no Plugin Skins, so no uiversion)"));
  log.send({BuildStep::Package, 100, std::nullopt});

  // The built plugin check.
  auto report = blocking([&]() -> Result<elf::CheckReport> {
    return elf::check_built_plugin(plan.staging, plan.facts.object);
  });
  // A failed call means the plugin could not be checked; a plugin that was checked and found
  // faulty comes back as a report with errors.
  if (!report) return std::unexpected(std::move(report.error()));
  // Warnings and errors are logged before the build gives up, so the user sees the full list. The
  // returned Error carries the first message and the count: three errors give the first one's text
  // with "errors" set to 3.
  for (BuildWarning& warning : report->warnings) log.warn(BuildStep::Check, std::move(warning));
  for (const std::string& text : report->errors) log.emit(BuildStep::Check, "ERROR: " + text);
  if (!report->errors.empty())
    return std::unexpected(
        report_errors(Error(ErrorCode::Build, report->errors.front()).with_param("phase", "check"),
                      report->errors.size()));
  log.emit(BuildStep::Check, "  validation passed");

  // The package.
  const fs::path folder = request.cache / "github" / "builds" /
                          (release::safe_file_name(request.owner) + "-" + release::safe_file_name(request.repository));
  auto package = package_path(folder, package_name(plan.facts));
  if (!package) return std::unexpected(std::move(package.error()));
  auto entries = blocking([&] {
    return write_package_zip(plan.staging, plan.plugin_folder, plan.facts, plan.project, *package);
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The name is needed for the log line alone, so a failed conversion leaves it blank instead of
  // failing the build.
  auto file_name = http::utf8_text(package->filename().string());
  log.emit(BuildStep::Check, fmt::format("Packaged {} files into {}", *entries, file_name.value_or("")));
  log.send({BuildStep::Check, 60, std::nullopt});

  // Tells two failures apart after blocking has made both an Error: it stays false when
  // check_package throws and turns true once it has returned a verdict.
  bool answered = false;
  auto checked = blocking([&] {
    auto result = package::check::check_package(*package, true);
    answered = true;
    return result;
  });
  if (!checked) {
    std::error_code ignored;
    // Done for either kind of failure, so that a package that did not pass is not left among the
    // finished builds.
    fs::remove(*package, ignored);
    // An exception keeps its Io code, as the package itself was not judged; a verdict against the
    // package becomes a build failure of the check phase.
    if (!answered) return std::unexpected(std::move(checked.error()));
    return std::unexpected(Error(ErrorCode::Build, std::move(checked.error().message)).with_param("phase", "check"));
  }
  log.send({BuildStep::Check, 100, std::nullopt});
  return BuiltPackage{*package, std::move(*checked)};
}

}  // namespace velmora::github::build
