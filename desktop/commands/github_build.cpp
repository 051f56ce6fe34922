/*
 * Builds a plugin package from the source of a repository at a given branch, tag or commit. The
 * command first checks everything it can without fetching the source: application state, SDK,
 * link, ref and compiler archive. It then makes a work folder of its own, downloads and builds in
 * it, and removes it whether or not the build succeeded. Progress, log text, warnings and the
 * cancel token all run through one BuildLog. The toolchain settings are shared and copied under a
 * mutex.
 */
#include "desktop/commands/github_build.h"

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/github_work.h"
#include "desktop/commands/included_packages.h"
#include "desktop/github/api.h"
#include "desktop/github/build_driver.h"
#include "desktop/github/download.h"
#include "desktop/github/link.h"
#include "desktop/github/path_text.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace build = github::build;

constexpr std::string_view build_target = "vorndesk_github::build";
constexpr std::uint64_t max_source_bytes = 314572800;  // 300 MiB
constexpr std::size_t max_ref_bytes = 255;

// Guards toolchain_seams. Each build works on its own copy.
std::mutex seams_mutex;
github::toolchain::PrepareSeams toolchain_seams;

// The limit counts bytes, so a ref with non-ASCII letters may have fewer than 255 characters.
// "feature/x" passes, "v1..2" does not. Control characters are tested on code points because the
// bytes 0x80 to 0x9f also occur inside ordinary UTF-8 letters.
bool is_valid_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > max_ref_bytes || ref.find("..") != std::string_view::npos) return false;
  for (char32_t c : utf8_code_points(ref))
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  return true;
}

// The folder the link names for this ref: its /tree/ path past the branch.
std::optional<std::string> project_folder(const github::link::RepoLink& link, std::string_view ref) {
  // A branch name may contain slashes, so the link alone does not tell where the branch ends and
  // the folder begins. The candidate whose branch equals the ref decides. An empty folder and no
  // match both give nullopt.
  for (const auto& candidate : github::link::tree_ref_candidates(link, 1, link.tree.size()))
    if (candidate.branch == ref) {
      if (candidate.folder.empty()) return std::nullopt;
      return candidate.folder;
    }
  return std::nullopt;
}

// Download failures of the tarball that GitHub's API host gave with a status.
Error source_download_error(Error error, const github::GithubClient& client) {
  if (error.code != ErrorCode::Download || !error.params) return error;
  const nlohmann::json& params = *error.params;
  auto host = params.find("host");
  auto status = params.find("status");
  // Only a status from the API host is reworded. One from another host, such as the target of a
  // redirect, says nothing certain about the ref, so that error goes back unchanged.
  if (host == params.end() || !host->is_string() || *host != client.config->api_host || status == params.end() ||
      !status->is_number_integer())
    return error;
  const auto code = status->get<int>();
  if (code == 404)
    return Error(ErrorCode::Github, "the branch, tag or commit does not exist, or the repository is private")
        .with_number_param("status", 404);
  if (code == 403 || code == 429) return github::http::rate_limit_error(static_cast<std::uint16_t>(code), std::nullopt);
  return error;
}

// Builds in the work folder; the caller removes it.
Result<build::BuiltPackage> download_and_build(AppState& state, const github::link::RepoLink& link,
                                               const std::string& ref, std::optional<std::string> folder,
                                               const build::SdkFiles& sdk, const fs::path& work,
                                               const github::toolchain::PrepareSeams& seams, build::BuildLog& log) {
  const github::GithubClient& client = *state.github;
  logging::info(build_target, "build from source",
                {logging::text("owner", link.owner), logging::text("repo", link.repo), logging::text("git_ref", ref)});
  log.emit(progress::BuildStep::Download, fmt::format("Downloading {}/{} at {}", link.owner, link.repo, ref));
  auto address = github::http::api_url(client.api_base, {"repos", link.owner, link.repo, "tarball", ref});
  auto downloaded = github::http::download(
      {client, address, work / "source.tar.gz", max_source_bytes, std::nullopt,
       [&](std::uint64_t done, std::optional<std::uint64_t> total) {
         // Without a total there is no percentage to report, and a total of 0 would divide by
         // zero.
         if (!total || *total == 0) return;
         // Multiplies before dividing, as whole numbers would otherwise give 0 until the end: 50
         // of 200 bytes is 5000 / 200 = 25. The cap keeps the value at 100 if more arrives than
         // was announced.
         log.send({progress::BuildStep::Download, static_cast<std::uint8_t>(std::min<std::uint64_t>(100, done * 100 / *total)),
                   std::nullopt});
       },
       &log.cancel(), false});
  if (!downloaded) return std::unexpected(source_download_error(std::move(downloaded.error()), client));
  // The toolchain folder is below data_dir and not below work, so it outlives the removal of the
  // work folder.
  return build::build_plugin({link.owner, link.repo, std::move(folder), work, state.data_dir,
                              state.data_dir / "toolchain", state.github, sdk, &log, seams});
}

void add_build_warnings(package::check::PackageInspection& package, const std::vector<build::BuildWarning>& warnings) {
  for (const build::BuildWarning& warning : warnings)
    package.warnings.warn_json(warning.code, warning.params, warning.message);
}

Answer github_build(shell::App& app, const Args& args) {
  VELMORA_TAKE(url, args.text("url"));
  VELMORA_TAKE(ref, args.text("ref"));
  auto state = app.state<AppState>();
  if (!state || !state->github) return Error(ErrorCode::Io, "the application state is not set up yet");
  auto resources = app_resources(*state);
  if (!resources) return std::move(resources.error());
  const fs::path sdk_folder = *resources / "mpc-sdk";
  // With an error code the check does not throw. A folder that cannot be examined counts as
  // missing.
  std::error_code error;
  if (!fs::is_directory(sdk_folder, error))
    return Error(ErrorCode::Toolchain, "the MPC SDK is missing from this installation; reinstall the app")
        .with_param("phase", "sdk");

  TaskGuard task = state->start_task(TaskKind::GithubBuild);
  // The log's callback holds a reference to this emitter, so the emitter must be declared before
  // the log and outlive it.
  progress::BuildEmitter emitter{{}, progress::ProgressEmitter(app, "build-progress"), std::nullopt};
  // Counted before the work folder exists and until after it is removed, so clearing the cache is
  // refused for that whole time.
  GithubWork running;
  build::BuildLog log([&emitter](const progress::BuildProgress& p) { progress::build_progress(emitter, p); },
                      task.token());

  auto link = github::link::parse_repo_link(url, state->github->config->web_host);
  if (!link) return std::move(link.error());
  if (!is_valid_ref(ref)) return Error(ErrorCode::InvalidInput, "invalid branch, tag or commit");
  std::optional<std::string> folder = project_folder(*link, ref);
  auto sdk = build::check_sdk(sdk_folder);
  if (!sdk) return std::move(sdk.error());
  github::toolchain::PrepareSeams seams;
  {
    // Copied once, so the archive check and the build use the same settings even if they are
    // replaced meanwhile.
    std::lock_guard lock(seams_mutex);
    seams = toolchain_seams;
  }
  // A build that could never get its compiler stops before the source comes.
  if (auto archive = github::toolchain::host_archive(seams); !archive) return std::move(archive.error());

  // The random name keeps builds that run at the same time out of each other's files.
  const fs::path work = state->data_dir / "github" / "work" / files::random_u64();
  fs::create_directories(work, error);
  if (auto failed = github::http::io_error_cannot_create(error, work)) return std::move(*failed);

  auto built = download_and_build(*state, *link, ref, std::move(folder), *sdk, work, seams, log);
  // Runs before the result is looked at, so a failed build is cleaned up too. The path in the
  // answer must therefore lie outside work. A failed removal is only logged and does not change
  // the outcome.
  fs::remove_all(work, error);
  if (error)
    logging::warn(build_target, fmt::format("cannot remove the work folder {}: {}", github::path_text(work),
                                            error.message()));
  if (!built) {
    logging::info(build_target, "build failed: " + built.error().message,
                  {logging::text("code", error_code_name(built.error().code))});
    return std::move(built.error());
  }
  // Must come before the package is turned into JSON, or the warnings of the build would be absent
  // from the answer.
  add_build_warnings(built->package, log.warnings());
  nlohmann::ordered_json answer;
  answer["path"] = github::path_text(built->path);
  answer["package"] = package::check::inspection_to_json(built->package);
  answer["log"] = log.text();
  return ordered_json_text(answer);
}

const Command table[] = {
    {"github_build", false, github_build},
};

}  // namespace

std::span<const Command> github_build_commands() { return table; }

void set_build_toolchain_for_tests(github::toolchain::PrepareSeams seams) {
  std::lock_guard lock(seams_mutex);
  toolchain_seams = seams;
}

}  // namespace velmora::commands
