// The drive checks that stand before any write, and installed.json.

#include <cerrno>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/install_hooks.h"
#include "desktop/packages/text.h"

namespace velmora::drives {

// A root that is a link is accepted when it leads to a folder. One whose facts cannot be read is
// refused as NotAFolder, just like a plain file.
Result<void> path_refusal(const std::filesystem::path& root) {
  const auto facts = files::path_facts(root, files::Follow::Yes);
  if (!facts || facts->kind != files::Kind::Folder)
    return std::unexpected(refusal_error(DriveRefusal::NotAFolder, shell::path_utf8(root)));
  if (is_mpc_system_partition(root))
    return std::unexpected(refusal_error(DriveRefusal::MpcSystemPartition, shell::path_utf8(root)));
  return {};
}

}  // namespace velmora::drives

namespace velmora::package::install {
namespace fs = std::filesystem;



// Refuses the drive when a place the install uses exists but is not a real folder, since writing
// through a link could land elsewhere. Parents stand before their children in the list, so a
// linked state folder is reported itself rather than something below it.
Result<void> layout(const fs::path& root, std::string_view folder) {
  const fs::path state = state_dir(root);
  const fs::path places[] = {plugins_dir(root), state, state / "backup", state / "backup" / shell::utf8_path(folder),
                             state / "desktop-staging", plugins_dir(root) / shell::utf8_path(folder)};
  for (const auto& place : places) {
    const auto facts = files::path_facts(place, files::Follow::No);
    // A place that does not exist yet has no facts and is no reason to refuse.
    if (!facts) continue;
    if (facts->kind != files::Kind::Folder) return std::unexpected(drives::link_refusal(shell::path_utf8(root), place));
  }
  return {};
}

namespace {

enum class RecordRead { Usable, Unusable, Unreadable };

// The record's object, or why there is none: unusable content (missing,
// not UTF-8, not JSON, not an object) is replaced by a write, a file that
// cannot be opened or read must not be.
RecordRead read_record_object(const fs::path& file, nlohmann::json& object, std::error_code& error) {
  auto text = read_text_file_capped(file, record_limit);
  if (!text) {
    error = text.error();
    // not_a_directory means a parent in the path is no folder, so no record can be there either.
    // Other errors, such as a denied open, may hide an intact record.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::illegal_byte_sequence)
      return RecordRead::Unusable;
    return RecordRead::Unreadable;
  }
  auto parsed = parse_install_record(*text);
  if (!parsed) return RecordRead::Unusable;
  object = std::move(*parsed);
  return RecordRead::Usable;
}

}  // namespace

// Unusable and unreadable records both give an empty map, because a reader overwrites nothing and
// need not tell them apart.
manifest::InstallRecordMap read_install_record(const fs::path& root) {
  manifest::InstallRecordMap records;
  nlohmann::json object;
  std::error_code error;
  if (read_record_object(state_dir(root) / "installed.json", object, error) != RecordRead::Usable) return records;
  for (auto& [key, value] : object.items()) records.emplace(key, value);
  return records;
}

// Reads the whole record, applies the changes in order and writes it back, so entries of folders
// not named in `changes` are kept. For a folder named twice the later change wins. Each failure is
// logged here before it is returned.
std::error_code change_install_record(const fs::path& state_folder, const std::vector<RecordChange>& changes) {
  const fs::path file = state_folder / "installed.json";
  nlohmann::json object;
  std::error_code error = hooks::injected("read_record", file);
  // An injected error takes the path of a failed read. Otherwise read_record_object sets `error`,
  // which the Unreadable case logs and returns.
  switch (error ? RecordRead::Unreadable : read_record_object(file, object, error)) {
    case RecordRead::Usable: break;
    // An empty object rather than the default null: erasing by key throws on null, which a removal
    // would hit when there is no record yet.
    case RecordRead::Unusable: object = nlohmann::json::object(); break;
    case RecordRead::Unreadable:
      logging::warn(log_target, "could not update Velmora's install record",
                    {logging::text("path", shell::path_utf8(file)), logging::text("error", error.message())});
      return error;
  }
  for (const auto& change : changes) {
    if (change.record) {
      object[change.folder] = *change.record;
    } else {
      // Erasing a folder that has no entry does nothing.
      object.erase(change.folder);
    }
  }
  // Assigned afresh, so the no_such_file_or_directory left over from a missing record is not
  // returned as a failure.
  error = hooks::injected("create_directories", state_folder);
  if (!error) error = files::create_folders(state_folder);
  if (error) {
    logging::warn(log_target, "could not create Velmora's state folder",
                  {logging::text("path", shell::path_utf8(state_folder)), logging::text("error", error.message())});
    return error;
  }
  const std::string text = install_record_text(object);
  error = hooks::injected("write_file_atomic", file);
  if (!error) {
    if (auto written = files::write_file_atomic(file, text); !written) error = written.error();
  }
  if (error)
    logging::warn(log_target, "could not update Velmora's install record",
                  {logging::text("path", shell::path_utf8(file)), logging::text("error", error.message())});
  return error;
}

void update_install_record(const fs::path& state_folder, std::string_view folder,
                           const std::optional<nlohmann::json>& record) {
  (void)change_install_record(state_folder, {{std::string(folder), record}});
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // The difference to the floored second is never negative, so this lies between 0 and 999999999
  // even before 1970.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
  const auto utc = hooks::utc_time(time);
  // The year field has four digits and no sign, so years outside 0 to 9999 give empty text.
  if (utc.year > 9999 || utc.year < 0) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.year, utc.month, utc.day, utc.hour,
                                utc.minute, utc.second);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: half a second is 500000000 and becomes .5, while
    // 5 ms is 005000000 and becomes .005. As nanos is not zero, the trimming stops at a digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

}  // namespace velmora::package::install
