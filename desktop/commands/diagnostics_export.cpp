/*
 * Gathers facts about the app, its settings, the drives, the last scan and the newest logs into a
 * zip and puts it where the user asked. The target path is checked first, then the whole archive
 * is built in memory, written to a temporary file beside the target and renamed into place. A
 * failure at any of these steps removes the temporary file and leaves an existing target as it
 * was. A log that cannot be read is skipped, while a failed archive entry ends the export.
 */
#include "desktop/commands/diagnostics_export.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/commands/drive_commands.h"
#include "desktop/commands/included_packages.h"
#include "desktop/commands/settings.h"
#include "desktop/link/diagnostics.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

Error invalid(std::string message) { return Error(ErrorCode::InvalidInput, std::move(message)); }

// Accepts an absolute path ending in .zip, in any letter case, whose folder exists and which is
// not a folder itself. An existing file passes and is replaced by the later rename. The error_code
// forms of is_directory report a failed lookup as false instead of throwing.
Result<void> check_target(const fs::path& path, const std::string& shown) {
  std::string ext = shell::path_utf8(path.extension());
  // The byte is taken as unsigned char because std::tolower is undefined for negative values,
  // which bytes above 0x7f would give where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!path.is_absolute() || ext != ".zip") return std::unexpected(invalid(fmt::format("{} is not a .zip file path", shown)));
  std::error_code ec;
  if (!path.has_parent_path() || !fs::is_directory(path.parent_path(), ec)) {
    return std::unexpected(invalid(fmt::format("the folder of {} does not exist", shown)));
  }
  if (fs::is_directory(path, ec)) return std::unexpected(invalid(fmt::format("{} is a folder", shown)));
  return {};
}

nlohmann::json last_scan_json(const std::optional<LastScan>& scan) {
  // Without a scan the entry is still written, holding the JSON value null.
  if (!scan) return nullptr;
  auto found = nlohmann::json::array();
  for (const auto& f : scan->found) {
    found.push_back({{"host", f.host}, {"name", f.name}, {"old", f.old}, {"paired", f.paired}, {"version", f.version}});
  }
  return {{"at", scan->at},       {"found", found},
          {"hosts", scan->hosts}, {"local_network_denied", scan->local_network_denied},
          {"ms", scan->ms},       {"second_pass", scan->second_pass}};
}

nlohmann::json settings_json(shell::App& app) {
  auto path = settings_path(app);
  // If the settings folder cannot be found, the export goes on with default settings instead of
  // failing.
  const Settings settings = path ? load_settings(*path) : Settings{};
  return nlohmann::json::parse(settings.to_json());
}

nlohmann::json drives_json() {
  auto out = nlohmann::json::array();
  // Going through text turns the ordered record into plain nlohmann::json, which sorts its keys.
  for (const auto& drive : list_drives_blocking()) out.push_back(nlohmann::json::parse(drive.to_json().dump()));
  return out;
}

// The last `kLogTailBytes` of the file; none when any step fails.
std::optional<std::string> log_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  // A file of 6,000,000 bytes is read from offset 757,120, and one of 3,000 bytes from 0. The cut
  // is by bytes, so the tail may begin inside a line or a UTF-8 sequence.
  const std::streamoff start = std::max<std::streamoff>(0, length - static_cast<std::streamoff>(kLogTailBytes));
  in.seekg(start);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Cut to what was really read, in case the file became shorter after its length was taken.
  // Otherwise the text would end in zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Drops an archive without writing it, for paths that end before zip_close succeeds.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Error zip_failure(std::string_view text) {
  return Error(ErrorCode::Io, fmt::format("cannot write the diagnostics zip: {}", text));
}

// Builds the archive in memory; entries deflated at level 6 and dated
// 1980-01-01 00:00:00 so two exports of the same facts are the same bytes.
class ZipBuilder {
 public:
  Result<void> start() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) return fail(&error);
    // An opened archive owns one reference to the source and gives it up on close. This extra one
    // keeps the buffer alive so that finish can read the bytes afterwards.
    zip_source_keep(source_);
    archive_.reset(zip_open_from_source(source_, ZIP_TRUNCATE, &error));
    if (!archive_) return fail(&error);
    return {};
  }
  ~ZipBuilder() {
    // The archive must go before the source reference and before texts_, since its entries point
    // into those strings. After a successful finish it is already empty and only the source is
    // freed.
    archive_.reset();
    if (source_) zip_source_free(source_);
  }

  Result<void> add(const std::string& name, std::string content) {
    texts_.push_back(std::move(content));
    const auto& text = texts_.back();
    // The final 0 means libzip borrows the bytes and does not free them, so they must outlive the
    // close.
    zip_source_t* data = zip_source_buffer(archive_.get(), text.data(), text.size(), 0);
    if (!data) return std::unexpected(zip_failure(zip_strerror(archive_.get())));
    // On success the archive takes over data, which is why it is freed by hand only when the index
    // is negative.
    const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      return std::unexpected(zip_failure(zip_strerror(archive_.get())));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day from bit 0,
    // so January 1 of 1980 is 33. The time 0 is midnight.
    if (zip_set_file_compression(archive_.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive_.get(), i, 0, (0 << 9) | (1 << 5) | 1, 0) != 0) {
      return std::unexpected(zip_failure(zip_strerror(archive_.get())));
    }
    return {};
  }

  Result<std::string> finish() {
    if (zip_close(archive_.get()) != 0) return std::unexpected(zip_failure(zip_strerror(archive_.get())));
    // A successful zip_close has already freed the archive, so the pointer is let go without the
    // deleter, which would free it again. After a failed close the archive is still owned and the
    // destructor discards it.
    archive_.release();
    zip_stat_t st;
    if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0) {
      return std::unexpected(zip_failure(zip_error_strerror(zip_source_error(source_))));
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    // A short read counts as a failure, so a truncated archive is never returned.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
      return std::unexpected(zip_failure(zip_error_strerror(zip_source_error(source_))));
    }
    return bytes;
  }

 private:
  Result<void> fail(zip_error_t* error) {
    // The message is copied into the Error before zip_error_fini releases the memory it may live
    // in.
    Error e = zip_failure(zip_error_strerror(error));
    zip_error_fini(error);
    return std::unexpected(std::move(e));
  }
  zip_source_t* source_ = nullptr;
  std::unique_ptr<zip_t, ZipDiscard> archive_;
  std::deque<std::string> texts_;  // libzip reads the entries' bytes only at close; a deque never moves them
};

Result<std::string> build_zip(shell::App& app, const AppState& state, const std::optional<LastScan>& scan) {
  ZipBuilder zip;
  if (auto started = zip.start(); !started) return std::unexpected(started.error());
  const nlohmann::json app_json = {{"app", diagnostics_app_record(app)},
                                   {"arch", "x86_64"},
                                   {"os", os_long_name()},
                                   {"settings", settings_json(app)}};
  for (auto [name, value] : {std::pair<const char*, nlohmann::json>{"app", app_json}, {"drives", drives_json()},
                             {"last-scan", last_scan_json(scan)}}) {
    if (auto added = zip.add(fmt::format("{}.json", name), diagnostics_json_text(value)); !added) {
      return std::unexpected(added.error());
    }
  }
  std::vector<std::string> logs;
  for (auto& name : files::list_dir(state.log_dir)) {
    if (diagnostics::is_log_file(name)) logs.push_back(std::move(name));
  }
  // Daily names sort by date: the greatest are the newest.
  std::sort(logs.begin(), logs.end(), std::greater<>());
  // After the descending sort the newest names come first, so with ten logs the three oldest are
  // dropped.
  if (logs.size() > kExportedLogs) logs.resize(kExportedLogs);
  for (const auto& name : logs) {
    auto tail = log_tail(state.log_dir / name);
    // One unreadable log is left out and does not cost the user the rest of the export.
    if (!tail) continue;
    if (auto added = zip.add("logs/" + name, diagnostics::redact_hex64(utf8_lossy(*tail))); !added) {
      return std::unexpected(added.error());
    }
  }
  return zip.finish();
}

Result<void> write_all(const fs::path& temp, const std::string& bytes) {
  auto fd = files::open_file(temp, files::Access::Write);
  if (!fd) return std::unexpected(io_error("cannot write", temp, fd.error()));
  // Each step runs only if the one before it succeeded, and the first error is reported. Close is
  // checked as well, since a write error can surface there, and the caller renames only after all
  // three succeed.
  std::error_code error = files::write_all(*fd, bytes.data(), bytes.size());
  if (!error) error = files::flush(*fd);
  if (!error) error = fd->close();
  if (error) return std::unexpected(io_error("cannot write", temp, error));
  return {};
}

Answer export_diagnostics(shell::App& app, const Args& args) {
  auto state = app.state<AppState>();
  if (!state) return Error(ErrorCode::Io, "the application state is not set up yet");
  VELMORA_TAKE(path, args.text("path"));
  auto done = export_diagnostics_blocking(app, *state, path);
  if (!done) return done.error();
  return *done;
}

const Command table[] = {
    {"export_diagnostics", false, export_diagnostics},
};

}  // namespace

nlohmann::json diagnostics_app_record(shell::App& app) {
  // Parsing the ordered text again sorts the keys, which the ordered type would keep in insertion
  // order.
  return nlohmann::json::parse(ordered_json_text(bundled_vorn_package(app)));
}

std::string os_long_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // 12 is the length of "PRETTY_NAME=". A value of "Example 1" in matching single or double
      // quotes loses them. The size test keeps a lone quote mark from counting as both ends. An
      // empty value is passed over, and a missing file simply yields no lines.
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  return std::string(build_os());
}

std::string diagnostics_json_text(const nlohmann::json& value) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default would throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> export_diagnostics_blocking(shell::App& app, const AppState& state, std::string_view path_text) {
  const std::string shown(path_text);
  const fs::path path = shell::utf8_path(shown);
  const std::optional<LastScan> scan = state.last_scan.get();
  if (auto ok = check_target(path, shown); !ok) return std::unexpected(ok.error());
  fs::path temp = path;
  // report.zip becomes report.zip.tmp- plus a random number in the same folder. Staying in that
  // folder keeps the rename on one file system, and the random part keeps two exports from sharing
  // a temporary file.
  temp.replace_extension(".zip.tmp-" + files::random_u64());
  auto bytes = build_zip(app, state, scan);
  Result<void> written = bytes ? write_all(temp, *bytes) : std::unexpected(bytes.error());
  if (written) {
    if (auto moved = files::rename_with_retry(temp, path); !moved) {
      written = std::unexpected(io_error("cannot write", path, moved.error()));
    }
  }
  if (!written) {
    // The cleanup error is dropped so that the caller sees the first failure. When building the
    // zip failed there is no temporary file yet, and the removal does nothing.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(written.error());
  }
  logging::info(logging::targets::commands, "diagnostics exported", {logging::text("path", shown)});
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["path"] = shown;
  return ordered_json_text(answer);
}

std::span<const Command> diagnostics_commands() { return table; }

}  // namespace velmora::commands
