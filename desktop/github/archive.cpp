/*
 * Unpacks a tar archive, gzipped or plain, into a folder that must not exist yet, leaving out the
 * archive's single top folder. unpack_tarball reads the headers in order; for each, kind_of sorts
 * the entry, plan_entries checks its name and limits, and create_folder or write_entry puts it on
 * disk. The Unpacker made by refuse_existing carries the limits, the names seen, the running
 * totals and the notes from entry to entry. An entry that cannot be taken usually costs only a
 * note through skip_entry, while damage, a cancelled run or a broken total ends the whole run with
 * an Error.
 */
#include "desktop/github/archive.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/github/file_open.h"
#include "desktop/github/path_text.h"
#include "desktop/github/review.h"
#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::github {
namespace {

constexpr std::string_view archive_target = "vorndesk_github::archive";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Windows' device names, which no file or folder may take whatever follows
// the first dot.
bool is_device_name(std::string_view component) {
  // Only the part before the first dot counts, so "nul.tar.gz" is refused as NUL. Blanks at its
  // end are dropped next, which catches "con .txt" as well.
  std::string_view stem = component.substr(0, component.find('.'));
  std::u32string points = utf8_code_points(stem);
  while (!points.empty() && is_unicode_blank(points.back())) points.pop_back();
  std::string upper;
  for (char32_t c : points) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    append_utf8(upper, c);
  }
  for (std::string_view plain : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == plain) return true;
  // Takes COM1 to COM9 and LPT1 to LPT9. The length test lets longer names such as "COM10" or
  // "COMMON" pass.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// The component must not be empty, since its last character is read; split_relative_path drops
// empty ones before calling. The limit of 255 counts bytes, not characters.
bool is_safe_component(std::string_view component) {
  if (component == ".." || component.size() > 255) return false;
  for (char32_t c : utf8_code_points(component)) {
    if (is_control(c)) return false;
    // The range test must come before the cast: U+012A cut down to a char would be 0x2A, and a
    // harmless letter would be taken for '*'.
    if (c < 0x80 && std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Windows drops spaces and dots at the end of a name, so "a." would land on "a" there. This also
  // refuses names made of dots alone, such as "...".
  if (component.back() == ' ' || component.back() == '.') return false;
  return !is_device_name(component);
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

}  // namespace

// Gives the path's components, or none if a single one is refused. Empty and "." components are
// dropped, so "a//b/./c" gives a, b, c, while "a/../b" gives none and so does "./", which has
// nothing left. The maximum length counts bytes.
std::optional<std::vector<std::string>> split_relative_path(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length || text.front() == '/' ||
      text.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // At the last component find gives npos, which min turns into the text's size; start then
    // moves one past the end and the loop stops.
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!is_safe_component(part)) return std::nullopt;
      parts.emplace_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

namespace release {

// Here a backslash counts as a separator, so "docs\a.txt" gives docs and a.txt. It has to be
// replaced first because split_relative_path refuses any text that holds one.
std::optional<std::vector<std::string>> inside_folder_parts(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with('/') || (text.size() >= 2 && text[1] == ':')) return std::nullopt;
  return split_relative_path(text, 400);
}

}  // namespace release

namespace archive {

Result<Unpacker> refuse_existing(const std::filesystem::path& destination, const UnpackLimits& limits) {
  std::error_code error;
  (void)std::filesystem::status(destination, error);
  // status follows links and reports an error when nothing is there, so no error means that the
  // name is taken. Other errors go on to create_directories, which reports its own failure.
  if (!error) return std::unexpected(Error(ErrorCode::Io, fmt::format("{} already exists", path_text(destination))));
  // A broken link still names something: nothing may be written through it.
  if (std::filesystem::is_symlink(file_open::link_status(destination, error)))
    return std::unexpected(Error(ErrorCode::Io, fmt::format("{} already exists", path_text(destination))));
  std::filesystem::create_directories(destination, error);
  if (error) return std::unexpected(io_error("cannot create", destination, error));
  Unpacker unpacker;
  unpacker.root = destination;
  unpacker.limits = limits;
  return unpacker;
}

void skip_entry(Unpacker& unpacker, std::string_view name, std::string_view reason) {
  logging::debug(archive_target, "archive entry skipped",
                 {logging::text("name", utf8_lossy(name)), logging::text("why", reason)});
  // The notes stop growing at max_skip_notes, so an archive full of refused entries cannot swell
  // the summary; the debug log still gets each one.
  if (unpacker.notes.size() < max_skip_notes)
    unpacker.notes.push_back(fmt::format("skipped {}: {}", clean_text(name), reason));
}

// Has three outcomes: a planned entry to write, none for an entry to pass over, and an Error that
// ends the run. Counting comes first, so skipped entries use up the entry limit too.
Result<std::optional<PlannedEntry>> plan_entries(Unpacker& unpacker, std::string_view name, EntryKind kind) {
  if (++unpacker.entries_seen > unpacker.limits.max_entries)
    return std::unexpected(Error(ErrorCode::BadPackage,
                                 fmt::format("the archive has more than {} entries", unpacker.limits.max_entries)));
  if (kind.type == EntryKind::Type::Other) {
    skip_entry(unpacker, name, fmt::format("{} entries are never unpacked", kind.other_name));
    return std::nullopt;
  }
  auto parts = split_relative_path(name, unpacker.limits.max_path_length);
  if (!parts) {
    skip_entry(unpacker, name, "unsafe or unsupported name");
    return std::nullopt;
  }
  // The first name that passes the checks sets the top folder, and each later one must start with
  // exactly the same component. Links and other skipped kinds returned earlier and have no say in
  // it.
  if (!unpacker.top_folder) {
    unpacker.top_folder = parts->front();
  } else if (*unpacker.top_folder != parts->front()) {
    return std::unexpected(Error(ErrorCode::BadPackage, "the source archive does not have one top folder"));
  }
  // An entry with just one component has nothing left once the top folder is removed, so it is
  // passed over without a note.
  if (parts->size() == 1) return std::nullopt;
  // The depth leaves out the top folder but counts the file's own name: "top/a/b.c" has depth 2.
  if (parts->size() - 1 > unpacker.limits.max_depth) {
    skip_entry(unpacker, name, "too deeply nested");
    return std::nullopt;
  }
  PlannedEntry entry;
  entry.relative = join(*parts, 1);
  // Names are kept in lower case so that "README" after "Readme" is skipped on every system, not
  // just where the file system ignores case. A repeated folder is let through, as creating it
  // again does no harm.
  const bool fresh = unpacker.seen_names.insert(unicode_text::lower(entry.relative)).second;
  if (!fresh && kind.type == EntryKind::Type::File) {
    skip_entry(unpacker, name, "another entry has the same name (ignoring case)");
    return std::nullopt;
  }
  entry.target = unpacker.root;
  for (std::size_t i = 1; i < parts->size(); ++i) entry.target /= (*parts)[i];
  return entry;
}

void create_folder(Unpacker& unpacker, const PlannedEntry& entry) {
  std::error_code error;
  std::filesystem::create_directories(entry.target, error);
  if (error) skip_entry(unpacker, entry.relative, fmt::format("cannot create the folder ({})", error.message()));
}

Result<void> write_entry(Unpacker& unpacker, const PlannedEntry& entry, const DataReader& read) {
  std::error_code error;
  // An archive may hold a file without an entry for its folder, so the folder is made here if
  // needed.
  std::filesystem::create_directories(entry.target.parent_path(), error);
  if (error) {
    skip_entry(unpacker, entry.relative, fmt::format("cannot create its folder ({})", error.message()));
    return {};
  }
  // O_EXCL and O_NOFOLLOW: never write into something that is already there.
  const int fd = file_open::open(entry.target, file_open::Mode::CreateNew);
  if (fd < 0) {
    // errno is copied at once, before another call can change it.
    const int code = errno;
    // seen_names does not catch every clash: "top/a/b" creates the folder a without recording it,
    // and a later file "top/a" passes the plan and is stopped here.
    if (code == EEXIST) {
      skip_entry(unpacker, entry.relative, "another entry has the same name");
      return {};
    }
    return std::unexpected(io_error("cannot create", entry.target, std::error_code(code, std::generic_category())));
  }
  const auto& limits = unpacker.limits;
  // Guards the unsigned subtraction, which would wrap to a huge number if the total were ever past
  // its limit.
  const std::uint64_t left = limits.max_total_bytes > unpacker.bytes_written
                                 ? limits.max_total_bytes - unpacker.bytes_written
                                 : 0;
  const std::uint64_t allowance = std::min(limits.max_file_bytes, left);
  std::array<char, 8192> buffer;
  std::uint64_t got = 0;
  const auto fail_write = [&](std::string text) {
    ::close(fd);
    return std::unexpected(io_error("cannot write", entry.target, text));
  };
  while (got <= allowance) {
    // Asks for up to one byte more than allowed, which tells a file of exactly the allowed size
    // from a larger one. With 10000 allowed, the first read wants 8192 and the next 1809: if all
    // come, got is 10001 and the file is too large; a file of 10000 ends with a read of 0.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), allowance + 1 - got);
    auto n = read(std::span<char>(buffer.data(), static_cast<std::size_t>(want)));
    if (!n) return fail_write(n.error());
    if (*n == 0) break;
    got += *n;
    if (got > allowance) break;
    std::size_t written = 0;
    // write may take fewer bytes than it is given, so the rest is offered again until the block is
    // out.
    while (written < *n) {
      const auto w = ::write(fd, buffer.data() + written, *n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail_write(w < 0 ? std::error_code(errno, std::generic_category()).message()
                                          : std::string("no bytes were written"));
      written += static_cast<std::size_t>(w);
    }
  }
  // close runs in either case, and its failure counts because a delayed write error may show up
  // only here. For an oversized file the size error below takes precedence.
  if (::close(fd) != 0 && got <= allowance)
    return std::unexpected(io_error("cannot write", entry.target, std::error_code(errno, std::generic_category())));
  if (got > allowance) {
    // Removal comes after close, since Windows does not normally delete a file that is still open.
    std::filesystem::remove(entry.target, error);
    return std::unexpected(Error(ErrorCode::BadPackage,
                                 fmt::format("{} is too large (more than {} MB per file or {} MB in all)",
                                             clean_text(entry.relative), mib(limits.max_file_bytes),
                                             mib(limits.max_total_bytes))));
  }
  ++unpacker.files_written;
  // Only finished files are added, and this total shrinks the allowance of the next one.
  unpacker.bytes_written += got;
  return {};
}

namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error damaged(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(ErrorCode::BadPackage, fmt::format("the archive is damaged: {}", text ? text : "unreadable data"));
}

EntryKind kind_of(struct archive_entry* entry) {
  // A hard link can carry the type of a regular file, so it must be asked about before the type
  // is.
  if (archive_entry_hardlink(entry)) return EntryKind::other("hard link");
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      if (archive_entry_sparse_count(entry) > 0) return EntryKind::other("sparse file");
      return EntryKind::file();
    case AE_IFDIR: return EntryKind::folder();
    case AE_IFLNK: return EntryKind::other("symbolic link");
    default: return EntryKind::other("special file");
  }
}

}  // namespace

Result<UnpackSummary> unpack_tarball(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& destination, const UnpackLimits& limits,
                                     const std::stop_token& token, bool gzip) {
  const int fd = file_open::open(archive_path, file_open::Mode::Read);
  if (fd < 0)
    return std::unexpected(io_error("cannot open", archive_path, std::error_code(errno, std::generic_category())));
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  // Only gzip and tar: no other decoder of outside bytes is ever reached.
  if (gzip) archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    // The error text belongs to the reader, so it is copied into the Error before anything is
    // closed.
    Error error = damaged(reader.get());
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // libarchive leaves a descriptor passed to archive_read_open_fd to the caller. From here on this
  // closes it on every return; the failed open above had to do so by hand.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // The destination is created only after the archive has opened, so a missing archive leaves no
  // empty folder behind.
  auto unpacker = refuse_existing(destination, limits);
  if (!unpacker) return std::unexpected(std::move(unpacker.error()));

  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    while (status == ARCHIVE_RETRY) status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity: a warning still leaves a usable
    // entry, and only what lies below it ends the run.
    if (status < ARCHIVE_WARN) return std::unexpected(damaged(reader.get()));
    // Enabling the gzip filter permits gzip but does not demand it, and a bare tar would be read
    // as well, so the filter in use is checked once, at the first header.
    if (gzip && first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected(Error(ErrorCode::BadPackage, "the archive is damaged: it is not gzip data"));
    // A stop request is noticed between entries, so the file being written is finished first.
    if (token.stop_requested()) return std::unexpected(cancelled_error());
    const char* raw = archive_entry_pathname(entry);
    // The plain call gives null when the name cannot be expressed in the current locale; the UTF-8
    // form is tried next. With neither, the name is empty and split_relative_path refuses it.
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    const std::string name = utf8_lossy(raw ? raw : "");
    const EntryKind kind = kind_of(entry);
    auto planned = plan_entries(*unpacker, name, kind);
    if (!planned) return std::unexpected(std::move(planned.error()));
    // The data of a passed-over entry need not be read: the next header call skips it.
    if (!*planned) continue;
    if (kind.type == EntryKind::Type::Folder) {
      create_folder(*unpacker, **planned);
      continue;
    }
    // Fits libarchive to what write_entry expects: a byte count, 0 at the end of the entry, or a
    // text for a failure. A retry code is handled here and never reaches write_entry.
    const DataReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
      for (;;) {
        const la_ssize_t n = archive_read_data(reader.get(), into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == ARCHIVE_RETRY) continue;
        const char* text = archive_error_string(reader.get());
        return std::unexpected(std::string(text ? text : "the archive's data cannot be read"));
      }
    };
    if (auto written = write_entry(*unpacker, **planned, read); !written)
      return std::unexpected(std::move(written.error()));
  }
  return UnpackSummary{std::move(unpacker->notes), unpacker->files_written, unpacker->bytes_written};
}

Result<UnpackSummary> unpack_source(const std::filesystem::path& archive_path,
                                    const std::filesystem::path& destination, const std::stop_token& token) {
  return unpack_tarball(archive_path, destination, source_limits, token);
}

}  // namespace archive
}  // namespace velmora::github
