// Writing plugin folders onto a drive: the install record installed.json,
// the numbered backups of replaced versions, and the install itself with
// staging on the same drive, read-back and rollback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/base/progress.h"
#include "desktop/packages/files.h"
#include "desktop/packages/manifest.h"
#include "desktop/packages/scan.h"
#include "desktop/packages/zip.h"

namespace velmora::drives {

// not_a_folder when the root is no existing folder (links followed),
// mpc_system_partition when it holds "softwareunlock".
Result<void> path_refusal(const std::filesystem::path& root);

}  // namespace velmora::drives

namespace velmora::package::install {

inline constexpr std::string_view log_target = "vorndesk_core::package::install";
inline constexpr std::size_t record_limit = 4194304;  // installed.json, 4 MiB
inline constexpr std::size_t backups_kept = 3;
inline constexpr std::uint64_t room_margin = 16777216;  // on top of one tenth

// The drive's fixed places, joined onto its root.
std::filesystem::path plugins_dir(const std::filesystem::path& root);  // "VST2 Plugins"
std::filesystem::path state_dir(const std::filesystem::path& root);    // ".velmora"

// ---- names, checks and the record ----

// invalid_input "\"<name>\" is not a plugin folder name".
Result<void> check_folder_name(std::string_view name);

// The link refusal for the first of the six places (state folder, backups,
// staging, plugins folder, plugin folder) that exists and is no plain
// folder. Creates nothing.
Result<void> layout(const std::filesystem::path& root, std::string_view folder);

// installed.json as a map; anything unreadable gives an empty map.
manifest::InstallRecordMap read_install_record(const std::filesystem::path& root);

// Sets (or with none drops) the folder's member and rewrites the file
// whole, sorted and indented by two blanks. A file that exists but cannot be
// read is left alone, so one passing fault never erases the other plugins'
// records. Failures are logged, never returned.
void update_install_record(const std::filesystem::path& state_folder, std::string_view folder,
                           const std::optional<nlohmann::json>& record);

// One member of installed.json set, or with no record dropped.
struct RecordChange {
  std::string folder;
  std::optional<nlohmann::json> record;
};
// All changes in one rewrite of the file; the error it logged, if any.
std::error_code change_install_record(const std::filesystem::path& state_folder,
                                      const std::vector<RecordChange>& changes);

// The record file's object, or none when the text is no JSON object.
std::optional<nlohmann::json> parse_install_record(std::string_view text);
// Indented by two blanks, every object's members in byte order.
std::string install_record_text(const nlohmann::json& record);

// RFC 3339 UTC with the fraction's trailing zeros dropped; empty past 9999.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// ---- backups ----

// The number of a backup entry name (six digits and '_'), or none.
std::optional<std::uint32_t> backup_entry_number(std::string_view name);
// The version text as an entry name keeps it: ASCII letters, digits, '-'
// and '.', "unknown" when nothing is left, at most 32 characters.
std::string backup_version_piece(std::string_view version);
// "YYYY-MM-DDTHH:MM:SSZ" from an entry's "YYYYMMDD-HHMMSS" piece, its
// characters copied as they are; empty for a piece of another shape.
std::string backup_taken_at(std::string_view piece);

Result<std::filesystem::path> move_to_backups(const std::filesystem::path& state_folder, std::string_view folder,
                                              const std::filesystem::path& from, std::string_view version);
// The two halves of it: the next entry's path (nothing is created), and the
// move into that entry.
Result<std::filesystem::path> next_backup_entry(const std::filesystem::path& state_folder, std::string_view folder,
                                                std::string_view version);
Result<void> move_into_backups(const std::filesystem::path& from, const std::filesystem::path& entry);
// Renames the entry into the drive's "desktop-staging" and deletes it there.
std::error_code delete_backup_entry(const std::filesystem::path& entry);

// Keeps the three newest entries; failures are logged.
void prune_backups(const std::filesystem::path& backup_folder);

struct FoundBackup {
  std::string folder;
  std::string entry;
  std::filesystem::path path;
};

// invalid_input "<path> is not a backup on <root>".
Result<FoundBackup> find_backup(const std::filesystem::path& root, std::string_view path);
Result<void> check_target_folder(const std::filesystem::path& root, std::string_view folder,
                                 const std::filesystem::path& entry);
// invalid_input when the entry lacks its plugin.json or a library that the
// plugin.json names (file32 and file64, else file).
Result<void> check_backup_whole(const FoundBackup& backup);

// ---- the install ----

struct InstallSource {
  std::string source;
  std::optional<std::string> id;
  std::optional<std::string> folder;
  std::optional<std::string> version;
};

struct InstallResult {
  std::string folder;
  std::string version;
  std::uint64_t files = 0;
  std::optional<std::string> replaced_version;
  std::optional<std::string> backup;
  std::vector<std::string> replaced_folders;

  // folder, version, files, then replacedVersion, backup, replacedFolders
  // when present.
  nlohmann::ordered_json to_json() const;
};

struct UserFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const UserFile&) const = default;
};

struct OldFolder {
  std::string name;
  std::filesystem::path path;
  std::optional<manifest::PluginManifest> manifest;
  std::vector<UserFile> user_files;
};

struct StagedFile {
  std::string path;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

struct BackupMove {
  std::filesystem::path from;
  std::filesystem::path to;
};

struct RollbackPlan {
  std::filesystem::path failed;
  std::filesystem::path target;
  std::vector<BackupMove> moves;
};

using ProgressCallback = std::function<void(const progress::InstallProgress&)>;

Result<InstallResult> install(const std::filesystem::path& package, const std::filesystem::path& root,
                              const InstallSource& source, const ProgressCallback& progress);

// The steps, in the order the install runs them.
void clean_staging(const std::filesystem::path& root);
Result<std::vector<UserFile>> gather_user_files(const std::filesystem::path& old_folder,
                                                const std::vector<std::string>& user_data_paths);
Result<std::vector<StagedFile>> extract_to_staging(const zip::ZipLayout& package,
                                                   const std::filesystem::path& staging_plugin,
                                                   const ProgressCallback& progress);
Result<std::set<std::string>> keep_user_files(const std::filesystem::path& staging_plugin,
                                              const std::vector<zip::PluginFile>& package_files,
                                              const std::vector<OldFolder>& old_folders);
Result<void> check_binary(const std::filesystem::path& staging_plugin, const manifest::PluginManifest& manifest);
std::string roll_back(const RollbackPlan& plan, bool move_new_away);
std::optional<std::string> verify_read_back(const std::filesystem::path& target, const std::vector<StagedFile>& staged,
                                            const std::set<std::string>& kept, std::uint64_t total,
                                            const ProgressCallback& progress);

// ---- interrupted installs ----

// What an install is about to swap, kept as "swap.json" in its staging
// folder from before the first move until installed.json names the new
// version: the next time the drive is seen, it finishes or undoes the swap.
struct SwapRecord {
  std::string folder;                    // the plugin folder installed
  std::filesystem::path staging;         // this install's staging folder
  std::vector<BackupMove> moves;         // each old folder and the entry it goes to
  std::vector<StagedFile> files;         // what the new version must read back as
  nlohmann::json record;                 // the folder's record once the new version stays
  std::vector<RecordChange> old_records;  // installed.json's members before, for an undo
};
inline constexpr std::string_view swap_record_name = "swap.json";

// The record's text, and the record read from text: its folder, the moves'
// folders and entries and the files' paths are checked as names, and the
// paths are rebuilt below `root` (so a drive mounted elsewhere still
// works); the reason when the text is no such record.
std::string swap_record_text(const SwapRecord& swap);
std::optional<std::string> parse_swap_record(const std::filesystem::path& root, const std::filesystem::path& staging,
                                             std::string_view text, SwapRecord& swap);
// Written atomically and flushed, so that no move reaches the drive first.
std::error_code write_swap_record(const SwapRecord& swap);
std::error_code drop_swap_record(const std::filesystem::path& staging);
// Every swap recorded in "desktop-staging": the new version stays when it
// left staging and reads back whole, otherwise the old folders go back;
// installed.json is made to agree, one line logs which. A swap that could
// not be settled keeps its record for the next time.
void finish_interrupted_swaps(const std::filesystem::path& root);
// What the desktop does when it sees a drive: interrupted swaps settled,
// then the leftovers of installs and deleted backups removed. Only while
// no other write of this program runs on the drive. True when the drive
// had leftovers to look at.
bool settle_drive(const std::filesystem::path& root);

// Deletes a tree without following any link in it (a link goes itself).
std::error_code remove_tree(const std::filesystem::path& path);
// Renames with `rename_with_retry`; every move of a plugin folder goes here.
std::error_code move_path(const std::filesystem::path& from, const std::filesystem::path& to);

#if VELMORA_DESKTOP_TEST_HOOKS
namespace testing {
// Process-wide stand-ins for test builds; an empty function restores the
// system's own. The fault injector is asked before every mutating call of
// the install and its helpers (and before each read of a zip entry) and
// answers the error that call is to fail with, or none.
using FaultInjector = std::function<std::error_code(std::string_view call, const std::filesystem::path& path)>;
void set_fault_injector(FaultInjector injector);
void set_free_space(std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)> free);
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
// Called with each file written into staging once it is flushed and closed.
void set_written_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing
#endif

}  // namespace velmora::package::install
