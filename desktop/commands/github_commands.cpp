// github_inspect answers what a pasted link offers; github_fetch_release
// downloads one release file into the cache and checks it as a package.
#include "desktop/commands/github_commands.h"

#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/github_work.h"
#include "desktop/github/release.h"
#include "desktop/github/repo_survey.h"

namespace velmora::commands {
namespace {

// Shared by both commands for a state that does not exist yet or has no GitHub client. They test
// for this before they dereference the client.
Error not_set_up() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

// Holds no task and no running-work count: it only reads the API.
Answer github_inspect(shell::App& app, const Args& args) {
  VELMORA_TAKE(url, args.text("url"));
  auto state = app.state<AppState>();
  if (!state || !state->github) return not_set_up();
  auto found = github::inspect::inspect_repo(url, *state->github);
  if (!found) return std::move(found.error());
  return ordered_json_text(github::inspect::inspection_to_json(*found));
}

Answer github_fetch_release(shell::App& app, const Args& args) {
  VELMORA_TAKE(url, args.text("url"));
  VELMORA_TAKE(tag, args.text("tag"));
  VELMORA_TAKE(asset, args.text("asset"));
  auto state = app.state<AppState>();
  if (!state || !state->github) return not_set_up();
  // Started only after the arguments and the state are accepted, so a refused call starts no task.
  // Its token is handed to the fetch, which is how a cancel reaches the download.
  const TaskGuard task = state->start_task(TaskKind::GithubFetch);
  progress::SharedEmitter shared{{}, progress::ProgressEmitter(app, "download-progress")};
  // Lives until the command returns, so the cache cannot be cleared while the file is being
  // downloaded and checked.
  const GithubWork work;
  // Holds a reference to shared, which is declared earlier and so outlives the callback.
  const github::release::ProgressCallback report = [&shared](std::uint64_t done, std::optional<std::uint64_t> total) {
    progress::fetch_release_progress(shared, {done, total});
  };
  auto fetched =
      github::release::fetch_release_asset(url, tag, asset, *state->github, state->data_dir, report, task.token());
  if (!fetched) return std::move(fetched.error());
  nlohmann::ordered_json answer;
  // JSON text has to be UTF-8, so the path is converted explicitly instead of relying on the
  // platform's own path encoding.
  answer["path"] = shell::path_utf8(fetched->path);
  answer["package"] = package::check::inspection_to_json(fetched->package);
  return ordered_json_text(answer);
}

const Command table[] = {
    {"github_inspect", false, github_inspect},
    {"github_fetch_release", false, github_fetch_release},
};

}  // namespace

std::span<const Command> github_commands() { return table; }

}  // namespace velmora::commands
