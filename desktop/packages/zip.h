// A plugin package zip: opening it with its size limit, reading one entry
// with a byte cap, and the strict layout validation of a package that is
// written onto a drive.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/packages/codes.h"
#include "desktop/packages/manifest.h"

namespace velmora::package {

inline constexpr std::uint64_t package_size_limit = 734003200;  // 700 MiB
inline constexpr std::uint64_t entry_count_limit = 20000;
inline constexpr std::uint64_t unpacked_size_limit = 1572864000;  // 1500 MiB
inline constexpr std::size_t small_text_limit = 65536;           // version.xml, plugin-meta.xml
inline constexpr std::size_t library_head_size = 64;

}  // namespace velmora::package

namespace velmora::package::zip {

// One entry as the zip's own records tell it, read beside the zip library.
struct StoredEntry {
  std::string name;  // the central directory's bytes, NUL bytes included
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of its local header
  // What its local header says, when there is one at that offset.
  bool local = false;
  bool local_name_agrees = false;
  std::uint16_t local_flags = 0;
  std::uint16_t local_method = 0;
  std::uint64_t data = 0;  // where its data begins
};

struct StoredZip {
  std::uint64_t directory = 0;  // where the central directory begins
  std::uint64_t count = 0;      // the entries it counts
  std::vector<StoredEntry> entries;  // left empty above the entry limit
};

// Reads exactly `length` bytes at `offset`.
using ReadAt = std::function<bool(std::uint64_t offset, char* out, std::size_t length)>;

// The central directory and every entry's local header; unsafe_zip when the
// records can be read in more than one way, damaged when they cannot be
// read.
Result<StoredZip> read_stored_zip(const ReadAt& read, std::uint64_t size);

// Local headers that are missing, shared, overlapping one another or the
// directory, or that disagree with the directory about an entry's name,
// method or encryption.
std::optional<Error> check_stored_entries(const StoredZip& stored);

// unsafe_zip: the zip library reads another directory than the records do.
Error ambiguous_directory();

}  // namespace velmora::package::zip

namespace velmora::package {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// An open zip whose central directory has been read; the file stays open
// until the value is dropped.
struct OpenZip {
  std::unique_ptr<zip_t, ZipCloser> archive;
  std::uint64_t size = 0;  // of the zip file, in bytes
  zip::StoredZip stored;
  std::optional<Error> stored_error;  // why the records could not be read alike
  std::uint64_t entries() const;
};

// Opens a package file: io when it cannot be read, not_zip when it is no
// file or no zip, too_large above 700 MB. Only the central directory is read.
Result<OpenZip> open_zip(const std::filesystem::path& path);

// The same over bytes in memory, which must outlive the zip; for fuzzing
// and tests.
Result<OpenZip> open_zip_memory(std::span<const std::uint8_t> bytes);

}  // namespace velmora::package

namespace velmora::package::zip {

// What the central directory says of one entry, its data unread.
struct EntryFacts {
  std::string name;  // decoded: UTF-8, else code page 437
  bool encrypted = false;
  bool link = false;  // a Unix symbolic link, from a system other than DOS
  std::uint16_t method = 0;
  std::uint64_t size = 0;  // declared unpacked size
  bool supported_method() const { return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE; }
};

// damaged "cannot read the zip: <error>" when the record cannot be read.
Result<EntryFacts> entry_facts(const OpenZip& zip, std::uint64_t index);

// At most `limit` bytes of the entry's content; an entry read to its end has
// its CRC-32 checked. Callers that enforce a limit ask for one byte more.
Result<std::string> read_entry(const OpenZip& zip, std::uint64_t index, std::size_t limit);

struct EntryInfo {
  std::string name;  // without trailing '/'
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
};

struct PluginFile {
  std::string path;  // relative to the plugin folder
  std::uint64_t index = 0;
  std::uint64_t size = 0;
};

struct ZipLayout {
  OpenZip zip;
  check::PackageInspection inspection;
  manifest::PluginManifest manifest;
  std::vector<PluginFile> plugin_files;
};

// "__MACOSX" and all below it, and ".DS_Store" and "Thumbs.db" anywhere.
bool is_junk_entry(std::string_view name);

// The entry index of the file whose path equals `path` byte for byte.
std::optional<std::uint64_t> find_file(std::span<const PluginFile> files, std::string_view path);

// unsafe_zip "unsafe path in the zip (<why>): <quoted name>".
Error unsafe_path_error(std::string_view name, std::string_view why);

// The trimmed text between the first "<uiversion>" and the first
// "</uiversion>" after it; none when either is missing or they are out of
// order.
std::optional<std::string> ui_version_in(std::string_view text);

// bad_package newer_ui when the version is newer than the MPC shows.
std::optional<Error> newer_ui_error(std::string_view version);

// The strict check of a package that is written onto a drive.
Result<ZipLayout> validate(const std::filesystem::path& path);
Result<ZipLayout> validate_zip(OpenZip zip);

}  // namespace velmora::package::zip
