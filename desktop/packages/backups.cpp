// Numbered backup entries of replaced plugin versions: moving a folder in,
// pruning to the newest three, and finding the entry the page names.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "desktop/drives/drive_list.h"
#include "desktop/packages/install.h"
#include "desktop/packages/install_hooks.h"
#include "desktop/packages/text.h"
#include "desktop/shell/log.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t highest_number = 999999;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYYMMDD-HHMMSS" of the time in UTC; zeros when it cannot be formatted.
std::string entry_time(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  if (!::gmtime_r(&t, &utc) || utc.tm_year + 1900 > 9999 || utc.tm_year + 1900 < 0) return "00000000-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::size_t count_parts(std::string_view name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '_')) + 1; }

}  // namespace

std::optional<std::uint32_t> backup_entry_number(std::string_view name) {
  if (name.size() < 7 || name[6] != '_') return std::nullopt;
  std::uint32_t number = 0;
  for (char c : name.substr(0, 6)) {
    if (!is_ascii_digit(c)) return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

std::string backup_version_piece(std::string_view version) {
  std::string piece;
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.';
    if (keep && piece.size() < 32) piece.push_back(c);
  }
  return piece.empty() ? "unknown" : piece;
}

std::error_code remove_tree(const fs::path& path) {
  std::error_code error = hooks::injected("remove_all", path);
  if (!error) fs::remove_all(path, error);
  return error;
}

Result<fs::path> move_to_backups(const fs::path& state_folder, std::string_view folder, const fs::path& from,
                                 std::string_view version) {
  const fs::path backups = state_folder / "backup" / folder;
  std::error_code error = hooks::injected("create_directories", backups);
  if (!error) fs::create_directories(backups, error);
  if (error) return std::unexpected(io_error("cannot create", backups, error));
  std::uint32_t highest = 0;
  for (const auto& name : files::list_dir(backups))
    if (auto number = backup_entry_number(name)) highest = std::max(highest, *number);
  if (highest >= highest_number)
    return std::unexpected(Error(ErrorCode::Io, fmt::format("too many backups of {}", folder)));
  const fs::path entry =
      backups / fmt::format("{:06}_{}_{}", highest + 1, entry_time(hooks::now()), backup_version_piece(version));
  if ((error = move_path(from, entry)))
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("could not move the old version aside: {}", error.message())));
  logging::info(log_target, "moved the old version to the backups", {logging::text("backup", entry.string())});
  return entry;
}

void prune_backups(const fs::path& backup_folder) {
  std::vector<std::string> entries;
  for (auto& name : files::list_dir(backup_folder))
    if (backup_entry_number(name)) entries.push_back(std::move(name));
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 0; i + backups_kept < entries.size(); ++i) {
    const fs::path entry = backup_folder / entries[i];
    if (auto error = remove_tree(entry)) {
      logging::warn(log_target, "could not prune an old backup",
                    {logging::text("backup", entry.string()), logging::text("error", error.message())});
    } else {
      logging::debug(log_target, "pruned an old backup", {logging::text("backup", entry.string())});
    }
  }
  if (files::list_dir(backup_folder).empty()) {
    std::error_code ignored;
    fs::remove(backup_folder, ignored);
  }
}

Result<FoundBackup> find_backup(const fs::path& root, std::string_view path) {
  const auto refuse = [&] {
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("{} is not a backup on {}", path, root.string())));
  };
  const fs::path backup_root = state_dir(root) / "backup";
  const fs::path given{std::string(path)};
  auto it = given.begin();
  for (const auto& part : backup_root) {
    if (it == given.end() || *it != part) return refuse();
    ++it;
  }
  std::vector<std::string> rest;
  for (; it != given.end(); ++it) rest.push_back(it->string());
  if (rest.size() != 2) return refuse();
  for (const auto& part : rest)
    if (part.empty() || part == "." || part == ".." || !is_valid_utf8(part)) return refuse();
  if (!check_folder_name(rest[0])) return refuse();
  if (!backup_entry_number(rest[1]) || count_parts(rest[1]) != 3) return refuse();
  return FoundBackup{rest[0], rest[1], backup_root / rest[0] / rest[1]};
}

Result<void> check_target_folder(const fs::path& root, std::string_view folder, const fs::path& entry) {
  if (auto refused = drives::path_refusal(root); !refused) return refused;
  if (auto refused = layout(root, folder); !refused) return refused;
  struct stat facts {};
  if (::lstat(entry.c_str(), &facts) != 0)
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("the backup {} is not there (any more)", entry.string())));
  if (!S_ISDIR(facts.st_mode)) return std::unexpected(drives::link_refusal(root.string(), entry));
  return {};
}

}  // namespace velmora::package::install
