/*
 * Packs a staged plugin folder into a zip, together with a generated INSTALL.txt and the project's
 * README.md when there is a suitable one. write_package_zip drives the work: add_tree lists the
 * staged files in a fixed order, PackageWriter registers each with libzip, and the contents are
 * read and compressed only when the writer finishes. Until then the writer must keep every file
 * state and text alive. The archive is built under a temporary name, flushed, and only then
 * renamed to the package path, so a failure before the rename leaves an earlier package in place.
 */
#include "desktop/github/package_zip.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/github/file_open.h"
#include "desktop/github/link.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t base_name_chars = 100;
constexpr std::size_t version_chars = 64;
// A DOS date holds the years since 1980 from bit 9 up, the month from bit 5 and the day in the low
// bits: 0, 1 and 1 give 32 + 1 = 0x21. Every entry gets this date, so file times on disk do not
// change the archive.
constexpr zip_uint16_t dos_date_1980_01_01 = (0 << 9) | (1 << 5) | 1;  // 0x0021
// A regular file (the Unix S_IFREG, 0100000) readable by all, writable by its owner.
constexpr zip_uint32_t regular_0644 = (0100000u | 0644u) << 16;

// Reads errno, so call it right after the failing call, before anything else can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The first `count` characters of the text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  for (const char32_t c : utf8_code_points(text)) {
    // The count is in code points, not bytes, so a cut never falls inside a UTF-8 sequence.
    // Shorter text comes back whole.
    if (taken++ == count) break;
    append_utf8(out, c);
  }
  return out;
}

// Makes the version usable inside a file name: a missing or blank one becomes 1.0.0, characters
// forbidden in folder names are dropped, remaining spaces turn into '-' and control characters
// disappear.
std::string version_part(const nlohmann::json& object) {
  std::string text = "1.0.0";
  if (const auto found = object.find("version"); found != object.end()) text = value_text(*found);
  std::string_view trimmed = trim_unicode_blanks(text);
  if (trimmed.empty()) trimmed = "1.0.0";
  std::string allowed;
  check_folder_name(trimmed, allowed);
  std::string out;
  for (const char32_t c : utf8_code_points(allowed)) {
    if (c == U' ') {
      out.push_back('-');
    } else if (!is_control(c)) {
      append_utf8(out, c);
    }
  }
  // Cutting comes last, so the limit counts only characters that really end up in the name.
  return first_chars(out, version_chars);
}

// A JSON member's text when it is a string that is not blank, trimmed.
std::optional<std::string> filled_string(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_blanks(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A missing member and one of another type both read as empty, which install_text treats as an
// unknown kind.
std::string string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The match is exact, including case, and add_tree asks only about entries that are not folders.
bool never_packed(std::string_view name) { return name == ".DS_Store" || name == "Thumbs.db"; }

// A plugin file streamed into the archive when libzip writes it. A failure
// to open or read it is kept, so the caller can name the file.
struct FileSource {
  fs::path path;
  // Points at the one record in PackageWriter that all its sources share.
  std::optional<std::pair<fs::path, std::error_code>>* failure;
  // -1 means no file is open; close and free both test for it and restore it, so a descriptor is
  // closed once.
  int fd = -1;
  zip_error_t error{};

  // Only the first failure is recorded, since later ones may just follow from it. The -1 tells
  // libzip to stop and fetch the details through ZIP_SOURCE_ERROR.
  zip_int64_t fail(std::error_code code) {
    if (!failure->has_value()) *failure = std::pair{path, code};
    zip_error_set(&error, ZIP_ER_READ, code.value());
    return -1;
  }

  // The callback libzip runs for each step on a source, with state being the FileSource passed in
  // add_file. The result depends on the command: a byte count for reads, the struct size for stat,
  // 0 for plain success and -1 for failure.
  static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& self = *static_cast<FileSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // The file is opened here and not in add_file, so listing many files does not hold a
        // descriptor for each.
        self.fd = file_open::open(self.path, file_open::Mode::ReadNoLink);
        return self.fd < 0 ? self.fail(last_error()) : 0;
      case ZIP_SOURCE_READ:
        for (;;) {
          // Limiting the length before the cast keeps a 64-bit request from being truncated. A
          // short read is fine: libzip asks again until it gets 0, the end of the file.
          const auto got = ::read(self.fd, data, static_cast<unsigned>(std::min<zip_uint64_t>(length, 8192)));
          if (got >= 0) return got;
          // A read interrupted by a signal is not an error and is simply tried again.
          if (errno != EINTR) return self.fail(last_error());
        }
      case ZIP_SOURCE_CLOSE:
        if (self.fd >= 0) ::close(self.fd);
        self.fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        // This yields null and sets the error when libzip's buffer is too small for the struct.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self.error);
        if (!st) return -1;
        const auto info = file_open::link_facts(self.path);
        if (!info) return self.fail(last_error());
        // The init clears every field, so it has to come before the size is set. Only the size is
        // marked valid; libzip treats the rest as unknown.
        zip_stat_init(st);
        // A known size keeps libzip from writing zip64 records.
        st->size = info->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self.error, data, length);
      case ZIP_SOURCE_FREE:
        // Only the descriptor is released here. The FileSource itself belongs to PackageWriter's
        // deque, so it must not be deleted.
        if (self.fd >= 0) ::close(self.fd);
        self.fd = -1;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seek and tell are not offered, so libzip has to read each file
        // straight from start to end.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Discarding closes the archive without writing pending changes, which is what an abandoned
// package needs.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

Error write_failure(std::string_view text) {
  return Error(ErrorCode::Io, fmt::format("cannot write the package: {}", text));
}

// Call open first, then add files and texts, and finish once at the end. Do not move a writer
// after add_file: its sources hold a pointer to read_failure_ inside this object.
class PackageWriter {
 public:
  explicit PackageWriter(const fs::path& temp) : temp_(temp) {}

  Result<void> open() {
    int code = 0;
    // libzip takes UTF-8 names on Windows too.
    archive_.reset(zip_open(shell::path_utf8(temp_).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (archive_) return {};
    zip_error_t error;
    // There is no archive to ask when opening fails, so the message is built from the code. It is
    // formatted into the Error before zip_error_fini frees the text it came from.
    zip_error_init_with_code(&error, code);
    Error failure = write_failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }

  Result<void> add_file(const std::string& name, const fs::path& path) {
    auto& state = sources_.emplace_back(FileSource{path, &read_failure_});
    zip_error_init(&state.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&FileSource::call, &state, &error);
    if (!source) {
      Error failure = write_failure(zip_error_strerror(&error));
      zip_error_fini(&error);
      return std::unexpected(std::move(failure));
    }
    // From here the source is add's responsibility, on success and on failure.
    return add(name, source);
  }

  Result<void> add_text(const std::string& name, std::string bytes) {
    const std::string& kept = texts_.emplace_back(std::move(bytes));
    // libzip does not copy the bytes, and the final 0 tells it not to free them. They therefore
    // stay in texts_ until the archive is closed or discarded.
    zip_source_t* source = zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
    if (!source) return std::unexpected(write_failure(zip_strerror(archive_.get())));
    return add(name, source);
  }

  // Writes the archive: libzip reads the plugin files only now.
  Result<void> finish() {
    // A successful zip_close frees the archive, so the pointer is released below to keep
    // ZipDiscard away from it. After a failure the archive is still open and the destructor
    // discards it.
    if (zip_close(archive_.get()) != 0) {
      // A recorded read failure is reported first, because it names the plugin file, while
      // libzip's own message would not.
      if (read_failure_) return std::unexpected(io_error("cannot read", read_failure_->first, read_failure_->second));
      return std::unexpected(write_failure(zip_strerror(archive_.get())));
    }
    archive_.release();
    return {};
  }

 private:
  Result<void> add(const std::string& name, zip_source_t* source) {
    // Once this succeeds the archive owns the source; only on failure must it be freed here. That
    // is why the error path further down does not free it. A name already in the archive makes the
    // call fail, as no overwrite flag is given.
    const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(write_failure(zip_strerror(archive_.get())));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Compression level, date and mode are the same for all entries, whatever the files on disk
    // carry.
    if (zip_set_file_compression(archive_.get(), at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive_.get(), at, 0, dos_date_1980_01_01, 0) != 0 ||
        zip_file_set_external_attributes(archive_.get(), at, 0, ZIP_OPSYS_UNIX, regular_0644) != 0) {
      return std::unexpected(write_failure(zip_strerror(archive_.get())));
    }
    return {};
  }

  fs::path temp_;
  // Declared before the archive: libzip may still call into them while the
  // archive is discarded.
  std::optional<std::pair<fs::path, std::error_code>> read_failure_;
  // Deques, because libzip holds pointers to the elements and adding at the end of a deque does
  // not move existing ones. A vector would leave those pointers dangling when it grows.
  std::deque<FileSource> sources_;
  std::deque<std::string> texts_;
  std::unique_ptr<zip_t, ZipDiscard> archive_;
};

// The project's README.md when it is a plain file of at most 4 MiB; none
// when it is to be left out.
Result<std::optional<std::string>> project_readme(const fs::path& project) {
  const fs::path path = project / "README.md";
  std::error_code error;
  const auto status = file_open::link_status(path, error);
  // A missing README, one that cannot be examined and one that is not a regular file are left out
  // silently. The same goes for one over the size limit, but a failed read below is an error that
  // stops the packaging.
  if (error || status.type() != fs::file_type::regular) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error || size > max_readme_bytes) return std::nullopt;
  auto bytes = read_file_limited(path, max_readme_bytes);
  if (!bytes) return std::unexpected(io_error("cannot read", path, bytes.error().message));
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> sync_file(const fs::path& path) {
  // Windows flushes only through a handle that may write.
  const int fd = file_open::open(path, file_open::Mode::Update);
  if (fd < 0) return std::unexpected(io_error("cannot write", path, last_error()));
  const bool synced = file_open::flush(fd) == 0;
  // Taken before close, which may change errno; it matters only when the flush failed.
  const std::error_code error = last_error();
  ::close(fd);
  if (!synced) return std::unexpected(io_error("cannot write", path, error));
  return {};
}

}  // namespace

// A base name "Foo" and version "1.2" give "Foo-1.2-mpc.zip". With both parts at their limits the
// name has 100 + 1 + 64 + 8 = 173 characters.
std::string package_name(const PluginFacts& facts) {
  return fmt::format("{}-{}-mpc.zip", first_chars(library_base_name(facts.name), base_name_chars),
                     version_part(facts.object));
}

// Returns file paths relative to the first folder, with '/' between parts: the files of a folder
// first, then each subfolder's in turn. Files b and a next to a folder VST holding x give "a",
// "b", "VST/x". Empty folders leave no trace in the result, and symbolic links are skipped.
Result<std::vector<std::string>> add_tree(const fs::path& folder, std::string_view prefix) {
  std::vector<std::pair<std::string, fs::path>> files, folders;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(io_error("cannot read", folder, error));
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const auto name = dir_entry_name(shell::path_utf8(it->path().filename()));
    if (!name) continue;
    const auto status = file_open::link_status(it->path(), error);
    if (error) return std::unexpected(io_error("cannot read", it->path(), error));
    if (status.type() == fs::file_type::symlink) continue;
    if (status.type() == fs::file_type::directory) {
      folders.emplace_back(*name, it->path());
    } else if (!never_packed(*name)) {
      files.emplace_back(*name, it->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish normally
  // with the error still set. Without this check a partial listing would pass as complete.
  if (error) return std::unexpected(io_error("cannot read", folder, error));
  // Directory order is unspecified; sorting gives the same tree the same entry order each time.
  std::ranges::sort(files);
  std::ranges::sort(folders);
  const auto joined = [&](const std::string& name) { return prefix.empty() ? name : fmt::format("{}/{}", prefix, name); };
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(joined(file.first));
  for (const auto& [name, path] : folders) {
    auto below = add_tree(path, joined(name));
    if (!below) return std::unexpected(std::move(below.error()));
    std::ranges::move(*below, std::back_inserter(out));
  }
  return out;
}

// Collects the text line by line, leaving out optional parts that are missing or blank, and joins
// it at the end with a newline after every line. The kind is tested twice: an unknown one gets no
// introduction but a neutral sentence in step 3.
std::string install_text(std::string_view plugin_folder, const PluginFacts& facts) {
  const nlohmann::json& object = facts.object;
  const std::string kind = string_member(object, "kind");
  std::vector<std::string> lines;
  std::string version;
  if (const auto found = object.find("version"); found != object.end()) {
    // The space is part of the version text, so a plugin without one reads "Foo - plugin" and not
    // "Foo  - plugin".
    if (std::string text = value_text(*found); !text.empty()) version = " " + text;
  }
  lines.push_back(fmt::format("{}{} - plugin for Akai MPC standalone", facts.name, version));
  lines.push_back(fmt::format("by {}", facts.manufacturer));
  lines.push_back(std::string(72, '='));
  lines.emplace_back();
  if (const auto description = filled_string(object, "description")) {
    lines.push_back(*description);
    lines.emplace_back();
  }
  if (kind == "instrument") {
    lines.emplace_back("This is an INSTRUMENT plugin (it makes sound and is played from the pads / keys / sequencer).");
  } else if (kind == "effect") {
    lines.emplace_back("This is an EFFECT plugin (it processes audio as an insert on a track or program).");
  }
  const std::string folder(plugin_folder);
  // Elements of an initializer list are const, so each is copied into line, and that copy can then
  // be moved into lines.
  for (std::string line : {
           std::string(),
           std::string("HOW TO INSTALL"),
           std::string("--------------"),
           std::string(),
           std::string("1. Copy the folder"),
           std::string(),
           fmt::format("       \"{}\"", folder),
           std::string(),
           std::string("   into a folder named exactly   VST2 Plugins   at the root (top level) of a USB drive,"),
           std::string("   an SD card, or the MPC's internal drive. Create the \"VST2 Plugins\" folder if it does not"),
           std::string("   exist yet. The result should look like this:"),
           std::string(),
           fmt::format("       <drive>/VST2 Plugins/{}/plugin.json", folder),
           fmt::format("       <drive>/VST2 Plugins/{}/version.xml", folder),
           fmt::format("       <drive>/VST2 Plugins/{}/VST/...", folder),
           std::string(),
           std::string("   Keep the folder name exactly as it is - the MPC uses it to find the plugin."),
           std::string(),
           std::string("2. On the MPC, open   Preferences > Enhancements (Beta)   and switch on both"),
           std::string("   \"Enable Enhancements\" and \"External Plugin Support\". Plug in the drive (or restart the MPC if the"),
           std::string("   plugin does not appear)."),
           std::string(),
           std::string("3. The plugin now appears in the plugin browser under   \"External Plugins\"."),
       })
    lines.push_back(std::move(line));
  if (kind == "instrument") {
    lines.emplace_back("   Create a Plugin program and pick it from the list - then play it from the pads or a keyboard.");
  } else if (kind == "effect") {
    lines.emplace_back("   Add it as an insert effect on a track, program, pad or mixer channel.");
  } else {
    lines.emplace_back("   Instruments appear when you create a Plugin program; effects appear as insert effects.");
  }
  for (std::string line : {
           std::string(),
           std::string("TO UNINSTALL"),
           std::string("------------"),
           std::string(),
           fmt::format("Delete the \"{}\" folder from \"VST2 Plugins\". Projects that used the plugin will", folder),
           std::string("still open, but the plugin's sound/effect will be missing."),
           std::string(),
           std::string("PLEASE READ - IMPORTANT"),
           std::string("-----------------------"),
           std::string(),
           std::string("* Third-party plugins are NOT supported by inMusic / Akai. If something goes wrong, inMusic"),
           std::string("  support cannot help with it."),
           std::string("* A plugin runs inside the MPC software. A faulty plugin can make the MPC freeze or crash."),
           std::string("  SAVE YOUR WORK OFTEN, and do not rely on third-party plugins for a live show until you"),
           std::string("  have tested them thoroughly."),
           std::string("* Requires MPC OS 3.10.1 or later. Older MPC OS versions ignore this folder entirely;"),
           std::string("  update the MPC first (Preferences > Info shows the version)."),
           std::string("* External plugins must be enabled on the device: Preferences > Enhancements (Beta) >"),
           std::string("  Enable Enhancements and External Plugin Support. Until both are on, the plugin stays hidden."),
           std::string("* If the MPC crashes or the plugin never appears, remove the folder from \"VST2 Plugins\""),
           std::string("  and restart the MPC."),
           std::string(),
       })
    lines.push_back(std::move(line));
  if (const auto url = filled_string(object, "url")) {
    lines.push_back(fmt::format("More information: {}", *url));
    lines.emplace_back();
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Returns the number of entries written: 5 staged files with INSTALL.txt and a README give 7.
// Staged files go below plugin_folder, the two texts at the root of the archive.
Result<std::uint64_t> write_package_zip(const fs::path& staging, std::string_view plugin_folder,
                                        const PluginFacts& facts, const fs::path& project, const fs::path& package) {
  fs::path temp = package;
  // Only the last extension is replaced, so "Foo-1.2-mpc.zip" becomes "Foo-1.2-mpc.zip.tmp-" and a
  // random number. The file stays in the package's own folder, so the rename does not have to
  // cross file systems.
  temp.replace_extension(".zip.tmp-" + files::random_u64());
  const int fd = file_open::open(temp, file_open::Mode::Replace);
  if (fd < 0) return std::unexpected(io_error("cannot create", temp, last_error()));
  ::close(fd);
  // Whatever ends this early takes the half-written file with it; the
  // package path stays as it was.
  struct RemoveTemp {
    const fs::path& path;
    bool keep = false;
    ~RemoveTemp() {
      // The error_code form does not throw on a failed removal, which matters in a destructor.
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } cleanup{temp};

  std::uint64_t count = 0;
  {
    // The writer lives in its own block, inside the scope of cleanup. On an early return it is
    // destroyed first, so libzip lets go of the temporary file before that is removed; Windows
    // would normally refuse to delete an open file.
    PackageWriter writer(temp);
    if (auto opened = writer.open(); !opened) return std::unexpected(std::move(opened.error()));
    auto listed = add_tree(staging, "");
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const auto& relative : *listed) {
      if (auto added = writer.add_file(fmt::format("{}/{}", plugin_folder, relative), staging / relative); !added)
        return std::unexpected(std::move(added.error()));
      ++count;
    }
    if (auto added = writer.add_text("INSTALL.txt", install_text(plugin_folder, facts)); !added)
      return std::unexpected(std::move(added.error()));
    ++count;
    auto readme = project_readme(project);
    if (!readme) return std::unexpected(std::move(readme.error()));
    if (*readme) {
      if (auto added = writer.add_text("README.md", std::move(**readme)); !added)
        return std::unexpected(std::move(added.error()));
      ++count;
    }
    if (auto finished = writer.finish(); !finished) return std::unexpected(std::move(finished.error()));
  }
  // Flushing comes before the rename, so the package path does not get to name a file whose
  // contents have not yet been flushed.
  if (auto synced = sync_file(temp); !synced) return std::unexpected(std::move(synced.error()));
  if (auto moved = files::rename_with_retry(temp, package); !moved)
    return std::unexpected(io_error("cannot store", package, moved.error()));
  // Set only after the rename; if that fails, the temporary file is still removed.
  cleanup.keep = true;
  return count;
}

}  // namespace velmora::github::build
