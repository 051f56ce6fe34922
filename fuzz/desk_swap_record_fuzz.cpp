// An install's swap record as read back from a drive, which anyone may
// have written: a record that is taken names only plugin folders, backup
// entries below the drive's backups and file paths inside the plugin
// folder, and writes back to text that reads as the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/packages/install.h"
#include "fuzz/check.h"

namespace install = velmora::package::install;
namespace fs = std::filesystem;

namespace {

bool same(const install::SwapRecord& a, const install::SwapRecord& b) {
  if (a.folder != b.folder || a.staging != b.staging || a.record != b.record) return false;
  if (a.moves.size() != b.moves.size() || a.files.size() != b.files.size() ||
      a.old_records.size() != b.old_records.size())
    return false;
  for (std::size_t i = 0; i < a.moves.size(); ++i)
    if (a.moves[i].from != b.moves[i].from || a.moves[i].to != b.moves[i].to) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].size != b.files[i].size || a.files[i].sha256 != b.files[i].sha256)
      return false;
  for (std::size_t i = 0; i < a.old_records.size(); ++i)
    if (a.old_records[i].folder != b.old_records[i].folder || a.old_records[i].record != b.old_records[i].record)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path root = "/media/drive";
  const fs::path staging = root / ".velmora/desktop-staging/0123456789ab";
  install::SwapRecord swap;
  if (install::parse_swap_record(root, staging, text, swap)) return 0;

  fuzz::check(install::check_folder_name(swap.folder).has_value());
  for (const auto& move : swap.moves) {
    const std::string name = move.from.filename().string();
    fuzz::check(install::check_folder_name(name).has_value());
    fuzz::check(move.from == root / "VST2 Plugins" / name);
    fuzz::check(move.to.parent_path() == root / ".velmora/backup" / name);
    fuzz::check(install::backup_entry_number(move.to.filename().string()).has_value());
  }
  for (const auto& file : swap.files) {
    const fs::path inside = fs::path("/plugin") / file.path;
    fuzz::check(!file.path.empty() && inside.lexically_normal() == inside);
    fuzz::check(inside.lexically_normal().string().starts_with("/plugin/"));
  }
  fuzz::check(swap.record.is_object());

  install::SwapRecord again;
  fuzz::check(!install::parse_swap_record(root, staging, install::swap_record_text(swap), again));
  fuzz::check(same(swap, again));
  return 0;
}
