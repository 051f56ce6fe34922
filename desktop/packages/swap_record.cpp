// The swap record of an install, and what the next look at the drive does
// with it. An install cut off between moving the old version aside and
// reading the new one back would otherwise leave the MPC without the plugin
// or with installed.json naming the wrong version.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/install_hooks.h"
#include "desktop/packages/text.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

// A record names a few paths and one line per file; anything bigger is not
// one of ours.
constexpr std::size_t swap_record_limit = 16 << 20;

bool is_staging_name(std::string_view name) {
  return name.size() == 12 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> read_swap_record(const fs::path& root, const fs::path& staging, SwapRecord& swap) {
  auto text = read_text_file_capped(staging / std::string(swap_record_name), swap_record_limit);
  if (!text) return "unreadable: " + text.error().message();
  return parse_swap_record(root, staging, *text, swap);
}

void remove_if_empty(const fs::path& folder) {
  std::error_code ignored;
  if (files::list_dir(folder).empty()) fs::remove(folder, ignored);
}

// The new version stays: installed.json gets its record, the other folders'
// records go, and the backups are pruned as the install would have.
void keep_new(const fs::path& root, const SwapRecord& swap) {
  nlohmann::json record = swap.record;
  record["installedAt"] = rfc3339_utc(hooks::now());
  std::vector<RecordChange> changes = {{swap.folder, std::move(record)}};
  for (const auto& move : swap.moves) {
    const std::string name = shell::path_utf8(move.from.filename());
    if (name != swap.folder) changes.push_back({name, std::nullopt});
  }
  // A record that cannot be written is logged; the folders are settled,
  // and a record kept would only be read against later installs.
  (void)change_install_record(state_dir(root), changes);
  for (const auto& move : swap.moves) prune_backups(move.to.parent_path());
  logging::info(log_target, "an interrupted install was finished: the new version is in place",
                {logging::text("folder", swap.folder),
                 logging::text("version", swap.record.value("version", std::string()))});
}

// The old folders go back where they were, the last moved first, and
// installed.json gets back what it held for them.
void put_back_old(const fs::path& root, const SwapRecord& swap) {
  bool all_back = true;
  for (auto move = swap.moves.rbegin(); move != swap.moves.rend(); ++move) {
    // A folder whose move had not happened yet is still where it was.
    if (files::kind_of(move->to) != files::Kind::Folder) continue;
    std::error_code error;
    if (files::kind_of(move->from) != files::Kind::Missing) {
      error = std::make_error_code(std::errc::file_exists);
    } else {
      error = move_path(move->to, move->from);
    }
    if (error) {
      logging::warn(log_target, "could not put an old version back after an interrupted install",
                    {logging::text("folder", shell::path_utf8(move->from)),
                     logging::text("backup", shell::path_utf8(move->to)), logging::text("error", error.message())});
      all_back = false;
      continue;
    }
    // As an undone install leaves them: no backup folders it made.
    remove_if_empty(move->to.parent_path());
    remove_if_empty(move->to.parent_path().parent_path());
  }
  (void)change_install_record(state_dir(root), swap.old_records);
  if (swap.moves.empty()) {
    logging::info(log_target, "an interrupted install was undone: the plugin was not installed before",
                  {logging::text("folder", swap.folder)});
  } else if (all_back) {
    logging::info(log_target, "an interrupted install was undone: the old version is back",
                  {logging::text("folder", swap.folder)});
  }
}

// True when the swap is settled and its record may go: false only while
// the new version that failed cannot be moved out of the plugin's place.
bool finish_swap(const fs::path& root, const SwapRecord& swap) {
  const fs::path target = plugins_dir(root) / shell::utf8_path(swap.folder);
  const fs::path failed = swap.staging / "failed";
  // The new folder left staging only by its move into place; one that a
  // rollback moved on to "failed" is done with.
  const bool new_in_place = files::kind_of(swap.staging / shell::utf8_path(swap.folder)) == files::Kind::Missing &&
                            files::kind_of(failed) == files::Kind::Missing &&
                            files::kind_of(target) == files::Kind::Folder;
  if (new_in_place) {
    std::uint64_t total = 0;
    for (const auto& file : swap.files) total += file.size;
    const auto failure = verify_read_back(target, swap.files, {}, total, [](const progress::InstallProgress&) {});
    if (!failure) {
      keep_new(root, swap);
      return true;
    }
    logging::warn(log_target, "the new version of an interrupted install does not read back whole",
                  {logging::text("folder", swap.folder), logging::text("error", *failure)});
    // Into the backups, not deleted: the record comes from the drive, and
    // whatever it says, no plugin folder is lost by it.
    auto manifest = manifest::read_plugin_json(target);
    if (auto moved = move_to_backups(state_dir(root), swap.folder, target, manifest ? manifest->version : ""); !moved) {
      logging::warn(log_target, "could not move the failed new version away",
                    {logging::text("error", moved.error().message)});
      return false;
    }
  }
  put_back_old(root, swap);
  return true;
}

}  // namespace

std::error_code write_swap_record(const SwapRecord& swap) {
  const fs::path file = swap.staging / std::string(swap_record_name);
  if (auto error = hooks::injected("write_file_atomic", file)) return error;
  auto written = files::write_file_atomic(file, swap_record_text(swap));
  return written ? std::error_code() : written.error();
}

std::error_code drop_swap_record(const fs::path& staging) {
  const fs::path file = staging / std::string(swap_record_name);
  if (files::kind_of(file) == files::Kind::Missing) return {};
  if (auto error = hooks::injected("remove", file)) return error;
  if (auto error = files::remove_file(file)) return error;
  return files::sync_folder(staging);
}

void finish_interrupted_swaps(const fs::path& root) {
  const fs::path staging_root = state_dir(root) / "desktop-staging";
  if (files::kind_of(staging_root) != files::Kind::Folder || files::kind_of(state_dir(root)) != files::Kind::Folder)
    return;
  for (const auto& name : files::list_dir(staging_root)) {
    const fs::path staging = staging_root / shell::utf8_path(name);
    // Only an install's own folders; a link could lead anywhere.
    if (!is_staging_name(name) || files::kind_of(staging) != files::Kind::Folder ||
        files::kind_of(staging / std::string(swap_record_name)) != files::Kind::File)
      continue;
    SwapRecord swap;
    auto why = read_swap_record(root, staging, swap);
    if (!why) {
      // Every folder it names must be a plain folder, as for an install.
      std::vector<std::string> folders = {swap.folder};
      for (const auto& move : swap.moves) folders.push_back(shell::path_utf8(move.from.filename()));
      for (const auto& folder : folders)
        if (auto refused = layout(root, folder); !refused && !why) why = refused.error().message;
    }
    if (why) {
      logging::warn(log_target, "ignored the swap record of an interrupted install",
                    {logging::text("path", shell::path_utf8(staging)), logging::text("error", *why)});
      (void)drop_swap_record(staging);
      continue;
    }
    if (finish_swap(root, swap)) (void)drop_swap_record(staging);
  }
}

bool settle_drive(const fs::path& root) {
  const fs::path staging_root = state_dir(root) / "desktop-staging";
  if (files::kind_of(staging_root) != files::Kind::Folder || files::kind_of(state_dir(root)) != files::Kind::Folder)
    return false;
  finish_interrupted_swaps(root);
  clean_staging(root);
  remove_if_empty(staging_root);
  return true;
}

}  // namespace velmora::package::install
