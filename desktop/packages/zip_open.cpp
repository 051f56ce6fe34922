/*
 * Opens a package zip from a path or from memory, then gives facts and content of single entries.
 * Both ways in read the zip's own records with read_stored_zip and hand the same bytes to libzip
 * through open_source, which keeps the two views side by side in OpenZip. Records that fail or
 * disagree do not stop the opening: the error waits in stored_error, and entry_facts returns it.
 * entry_facts also compares the two views entry by entry, while read_entry unpacks through libzip.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/packages/entry_names.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/zip.h"

namespace velmora::package {
namespace {

std::string reader_text(zip_error_t* error) {
  // The message belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

Error not_zip(std::string reader) {
  return with_reason(PackageRefusal::NotZip, "not a valid zip file: " + std::move(reader));
}

// `stored` is what the zip's own records say, read before the library got
// the file; a zip the library cannot open is refused with its words.
Result<OpenZip> open_source(zip_source_t* source, std::uint64_t size, Result<zip::StoredZip> stored) {
  zip_error_t error;
  zip_error_init(&error);
  // No consistency check: only the central directory is read here.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it,
    // and ZipCloser lets both go.
    zip_source_free(source);
    return std::unexpected(not_zip(reader_text(&error)));
  }
  zip_error_fini(&error);
  OpenZip zip{std::unique_ptr<zip_t, ZipCloser>(archive), size, {}, {}};
  // On either error zip.stored stays empty, so code that uses its entries has to look at
  // stored_error first.
  if (!stored) {
    zip.stored_error = std::move(stored.error());
  } else if (stored->count != zip.entries()) {
    zip.stored_error = zip::ambiguous_directory();
  } else {
    zip.stored = std::move(*stored);
  }
  return zip;
}

bool read_stream(std::FILE* file, std::uint64_t offset, char* out, std::size_t length) {
#ifdef _WIN32
  if (::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return false;
#else
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
#endif
  // With an item size of 1, fread returns a byte count, so a short read is reported as a failure.
  return std::fread(out, 1, length, file) == length;
}

Error damaged(std::string_view reader) {
  return with_reason(PackageRefusal::Damaged, fmt::format("cannot read the zip: {}", reader));
}

}  // namespace

std::uint64_t OpenZip::entries() const {
  // libzip returns -1 when there is no archive, as in a moved-from OpenZip; that reads as 0
  // entries.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<OpenZip> open_zip(const std::filesystem::path& path) {
  const auto facts = files::path_facts(path, files::Follow::Yes);
  if (!facts) return std::unexpected(io_error("cannot read", path, facts.error()));
  if (facts->kind != files::Kind::File)
    return std::unexpected(with_reason(PackageRefusal::NotZip, shell::path_utf8(path) + " is not a file"));
  const auto size = facts->size;
  if (size > package_size_limit)
    return std::unexpected(bad_package_error(PackageRefusal::TooLarge, "the package is larger than 700 MB"));
  std::FILE* file = files::open_stream(path);
  if (!file) return std::unexpected(io_error("cannot read", path, std::strerror(errno)));
  // The records are read through the same open file that the library
  // then reads, so both see the same bytes.
  auto stored = zip::read_stored_zip(
      [file](std::uint64_t offset, char* out, std::size_t length) { return read_stream(file, offset, out, length); },
      size);
  // Reading the records leaves the stream wherever the last one ended; rewind also clears its
  // end-of-file and error marks.
  std::rewind(file);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  // The source takes over the stream only once it exists, so on this path the stream must be
  // closed here.
  if (!source) {
    std::fclose(file);
    return std::unexpected(not_zip(reader_text(&error)));
  }
  zip_error_fini(&error);
  return open_source(source, size, std::move(stored));
}

Result<OpenZip> open_zip_memory(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return std::unexpected(not_zip(reader_text(&error)));
  zip_error_fini(&error);
  auto stored = zip::read_stored_zip(
      [bytes](std::uint64_t offset, char* out, std::size_t length) {
        // No range check is needed here, since Reader::at tests offset and length against the size
        // before calling.
        std::memcpy(out, bytes.data() + offset, length);
        return true;
      },
      bytes.size());
  return open_source(source, bytes.size(), std::move(stored));
}

}  // namespace velmora::package

namespace velmora::package::zip {

Result<EntryFacts> entry_facts(const OpenZip& zip, std::uint64_t index) {
  if (zip.stored_error) return std::unexpected(*zip.stored_error);
  zip_t* archive = zip.archive.get();
  zip_stat_t stat;
  zip_stat_init(&stat);
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
    return std::unexpected(damaged(zip_strerror(archive)));
  // The library's name is the stored one with each NUL byte made a blank;
  // anything else means it read another directory.
  if (index >= zip.stored.entries.size()) return std::unexpected(zip::ambiguous_directory());
  // Entries are matched by index. Above entry_count_limit the stored list is empty, so the test
  // above refuses any index; a caller wanting to report the count must check it beforehand.
  const zip::StoredEntry& stored = zip.stored.entries[index];
  std::string blanked = stored.name;
  std::replace(blanked.begin(), blanked.end(), '\0', ' ');
  if (blanked != raw || ((stat.valid & ZIP_STAT_SIZE) && stat.size != stored.size) ||
      ((stat.valid & ZIP_STAT_COMP_SIZE) && stat.comp_size != stored.compressed))
    return std::unexpected(zip::ambiguous_directory());
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return std::unexpected(damaged(zip_strerror(archive)));
  EntryFacts facts;
  facts.name = entry_name_text(stored.name);
  facts.encrypted = ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) ||
                    (stored.flags & 1) != 0;
  // The upper 16 bits hold the Unix mode, whose type bits are 0xA000 for a symbolic link: mode
  // 0xA1FF & 0xF000 gives 0xA000.
  facts.link = system != ZIP_OPSYS_DOS && ((attributes >> 16) & 0xF000) == 0xA000;
  facts.method = stored.method;
  facts.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  return facts;
}

Result<std::string> read_entry(const OpenZip& zip, std::uint64_t index, std::size_t limit) {
  zip_t* archive = zip.archive.get();
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return std::unexpected(damaged(zip_strerror(archive)));
  std::string out;
  std::string chunk(std::min<std::size_t>(limit, 1 << 16), '\0');
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 100000 and full reads, 65536 bytes come
    // first, then 34464. A limit of 0 skips the loop and gives an empty string.
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    const zip_int64_t got = zip_fread(file, chunk.data(), want);
    if (got < 0) {
      // The text belongs to the open entry, so it is copied before zip_fclose.
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(damaged(text));
    }
    if (got == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  return out;
}

}  // namespace velmora::package::zip
