// The drive layout's texts from outside: installed.json as read from a
// drive, and the backup paths and entry names the page sends. A record that
// parses writes back to text that parses to the same record; a backup that
// is found names a path below the drive's backups that is found again as
// itself; every entry name gives a version piece and a time of fixed shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/packages/install.h"
#include "fuzz/check.h"

namespace install = velmora::package::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto record = install::parse_install_record(text)) {
    fuzz::check(record->is_object());
    const auto again = install::parse_install_record(install::install_record_text(*record));
    fuzz::check(again && *again == *record);
  }

  const std::filesystem::path root = "/media/drive";
  if (const auto found = install::find_backup(root, text)) {
    fuzz::check(install::check_folder_name(found->folder).has_value());
    fuzz::check(install::backup_entry_number(found->entry).has_value());
    fuzz::check(found->path == root / ".velmora/backup" / found->folder / found->entry);
    const auto again = install::find_backup(root, found->path.string());
    fuzz::check(again && again->folder == found->folder && again->entry == found->entry);
  } else {
    fuzz::check(found.error().message == std::string(text) + " is not a backup on /media/drive");
  }

  const std::string piece = install::backup_version_piece(text);
  fuzz::check(!piece.empty() && piece.size() <= 32);
  for (char c : piece)
    fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  const std::string taken = install::backup_taken_at(text);
  fuzz::check(taken.empty() || (taken.size() == 20 && taken.back() == 'Z'));
  return 0;
}
