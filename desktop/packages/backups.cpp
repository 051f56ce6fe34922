// Numbered backup entries of replaced plugin versions: moving a folder in,
// pruning to the newest three, and finding the entry the page names.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/install_hooks.h"
#include "desktop/packages/text.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

// Stores replaced plugin versions as numbered entries, with 999999 as the highest number, and
// checks an entry's folder and files. move_to_backups takes a free name from next_backup_entry and
// hands it to move_into_backups; the number comes from the folder listing, not from a stored
// counter. prune_backups passes surplus entries to delete_backup_entry. Several disk steps first
// ask hooks::injected for an error, and one given there takes the place of the real step.
constexpr std::uint32_t highest_number = 999999;

// "YYYYMMDD-HHMMSS" of the time in UTC; zeros when it cannot be formatted.
std::string entry_time(std::chrono::system_clock::time_point time) {
  const auto utc = hooks::utc_time(time);
  // A year outside four digits would break the fixed 15 characters that backup_taken_at expects.
  if (utc.year > 9999 || utc.year < 0) return "00000000-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.year, utc.month, utc.day, utc.hour, utc.minute,
                     utc.second);
}


}  // namespace



std::error_code remove_tree(const fs::path& path) {
  std::error_code error = hooks::injected("remove_all", path);
  if (!error) error = files::remove_tree(path);
  return error;
}

Result<fs::path> next_backup_entry(const fs::path& state_folder, std::string_view folder, std::string_view version) {
  const fs::path backups = state_folder / "backup" / shell::utf8_path(folder);
  std::uint32_t highest = 0;
  // Names without a number prefix are skipped. Entries 3 and 7 lead to 000008: gaps below the
  // highest are not filled, so a new entry sorts after those present.
  for (const auto& name : files::list_dir(backups))
    if (auto number = backup_entry_number(name)) highest = std::max(highest, *number);
  // The number after 999999 would need seven digits, and backup_entry_number could not read such a
  // name back.
  if (highest >= highest_number)
    return std::unexpected(Error(ErrorCode::Io, fmt::format("too many backups of {}", folder)));
  return backups / fmt::format("{:06}_{}_{}", highest + 1, entry_time(hooks::now()), backup_version_piece(version));
}

Result<void> move_into_backups(const fs::path& from, const fs::path& entry) {
  const fs::path backups = entry.parent_path();
  std::error_code error = hooks::injected("create_directories", backups);
  if (!error) error = files::create_folders(backups);
  if (error) return std::unexpected(io_error("cannot create", backups, error));
  if ((error = move_path(from, entry)))
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("could not move the old version aside: {}", error.message())));
  logging::info(log_target, "moved the old version to the backups", {logging::text("backup", shell::path_utf8(entry))});
  return {};
}

Result<fs::path> move_to_backups(const fs::path& state_folder, std::string_view folder, const fs::path& from,
                                 std::string_view version) {
  // Up to here nothing has moved; a full number range ends the call with the old version still in
  // place.
  auto entry = next_backup_entry(state_folder, folder, version);
  if (!entry) return entry;
  if (auto moved = move_into_backups(from, *entry); !moved) return std::unexpected(std::move(moved.error()));
  return entry;
}

std::error_code delete_backup_entry(const fs::path& entry) {
  // One rename takes the entry out of the entries' names first: a cut
  // during the delete then leaves staging leftovers, never an entry that
  // lists and restores with part of its files.
  const fs::path staging = entry.parent_path().parent_path().parent_path() / "desktop-staging";
  std::error_code error = hooks::injected("create_directories", staging);
  if (!error) error = files::create_folders(staging);
  if (error) return error;
  // Entries of different plugin folders share this staging folder, which lies in the state folder,
  // three levels above the entry; a random name keeps them apart.
  const fs::path aside = staging / files::random_u64();
  if ((error = move_path(entry, aside))) return error;
  error = remove_tree(aside);
  std::error_code ignored;
  // Staging goes only when empty, so other leftovers stay. Failing to remove it does not count, as
  // the entry itself is already gone.
  if (!error && files::list_dir(staging).empty()) fs::remove(staging, ignored);
  return error;
}

void prune_backups(const fs::path& backup_folder) {
  std::vector<std::string> entries;
  for (auto& name : files::list_dir(backup_folder))
    if (backup_entry_number(name)) entries.push_back(std::move(name));
  // Zero-padded numbers make text order the number order, 000009 before 000010, so the oldest
  // entries come first.
  std::sort(entries.begin(), entries.end());
  // Adding on the left avoids an unsigned subtraction that would wrap when there are fewer entries
  // than are kept. With five entries and three kept, i takes 0 and 1.
  for (std::size_t i = 0; i + backups_kept < entries.size(); ++i) {
    const fs::path entry = backup_folder / shell::utf8_path(entries[i]);
    // A failed delete is logged and the loop goes on, so one stuck entry does not keep the others
    // from being pruned.
    if (auto error = delete_backup_entry(entry)) {
      logging::warn(log_target, "could not prune an old backup",
                    {logging::text("backup", shell::path_utf8(entry)), logging::text("error", error.message())});
    } else {
      logging::debug(log_target, "pruned an old backup", {logging::text("backup", shell::path_utf8(entry))});
    }
  }
  if (files::list_dir(backup_folder).empty()) {
    std::error_code ignored;
    fs::remove(backup_folder, ignored);
  }
}

Result<void> check_backup_whole(const FoundBackup& backup) {
  const auto missing = [&](std::string_view name) {
    return std::unexpected(Error(ErrorCode::InvalidInput,
                                 fmt::format("the backup {} is incomplete: \"{}\" is missing; nothing was changed",
                                             shell::path_utf8(backup.path), name)));
  };
  if (files::kind_of(backup.path / "plugin.json") != files::Kind::File) return missing("plugin.json");
  auto manifest = manifest::read_plugin_json(backup.path);
  // A plugin.json that is there but cannot be read passes, since it gives no library names to look
  // for.
  if (!manifest) return {};
  std::vector<std::string> libraries;
  // One filled architecture field is enough to set the plain file field aside; the empty one of
  // the pair is skipped in the loop.
  if (!manifest->file32.empty() || !manifest->file64.empty()) {
    libraries = {manifest->file32, manifest->file64};
  } else {
    libraries = {manifest->file};
  }
  for (const auto& name : libraries) {
    if (name.empty()) continue;
    if (files::kind_of(backup.path / shell::utf8_path(name).make_preferred()) != files::Kind::File) return missing(name);
  }
  return {};
}

Result<void> check_target_folder(const fs::path& root, std::string_view folder, const fs::path& entry) {
  // These results are false when they hold an error, so the negated test is the refusing case.
  // Drive and layout are checked before the entry is looked at.
  if (auto refused = drives::path_refusal(root); !refused) return refused;
  if (auto refused = layout(root, folder); !refused) return refused;
  // Links are not followed, so a link in place of the entry is seen as such and refused below,
  // even when it leads to a folder.
  const auto facts = files::path_facts(entry, files::Follow::No);
  if (!facts)
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("the backup {} is not there (any more)", shell::path_utf8(entry))));
  if (facts->kind != files::Kind::Folder)
    return std::unexpected(drives::link_refusal(shell::path_utf8(root), entry));
  return {};
}

}  // namespace velmora::package::install
