/*
 * Turns a compiler archive on disk into an installed version folder. install picks one of two
 * unpackers by the archive name's extension: zip entries are read one at a time through libzip,
 * while any other name is treated as xz, decompressed with liblzma into a temporary tar and
 * unpacked from there. Both paths fill a staging folder under toolchain_limits. The old version
 * folder is replaced only after unpacking has succeeded, so a damaged archive leaves it in place.
 * A failed unpacking can leave a partly filled staging folder, which the caller has to clear.
 */
#include "desktop/github/toolchain/install.h"

#include <lzma.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/github/archive.h"
#include "desktop/github/file_open.h"
#include "desktop/github/path_text.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::github::toolchain {

namespace {

constexpr std::string_view toolchain_target = "vorndesk_github::toolchain";
constexpr std::size_t buffer_bytes = 8192;
constexpr std::uint64_t max_zip_entries = 60000;

// Call it straight after the failing call: errno may be overwritten by whatever library call comes
// next.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Carries BadPackage without a phase; prepare turns that code into a Toolchain error with the
// phase "unpack", which zig_damaged sets by itself.
Error damaged(std::string_view detail) {
  return Error(ErrorCode::BadPackage, "the archive is damaged: " + std::string(detail));
}

Error zig_damaged(std::string_view detail) {
  return Error(ErrorCode::Toolchain, "the Zig archive is damaged: " + std::string(detail)).with_param("phase", "unpack");
}

void log_unpacked(std::uint64_t files, std::uint64_t bytes, std::size_t skipped) {
  logging::info(toolchain_target, "Zig unpacked",
                {logging::display("files", files), logging::display("bytes", bytes),
                 logging::display("skipped", skipped)});
}

// Looks at the text after the last dot and lowers only ASCII letters, so the locale plays no part:
// "a.ZIP" matches, "a.zip.xz" does not, and a name without a dot is never a zip.
bool has_zip_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == "zip";
}

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Returns a copy because libzip's text belongs to the error object and may be gone after
// zip_error_fini.
std::string zip_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unreadable data";
}

Result<void> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        const std::stop_token& token) {
  // Opening the file once by hand separates a missing or unreadable file, reported with its path
  // and errno, from one that libzip rejects as damaged.
  std::unique_ptr<std::FILE, FileClose> probe(file_open::open_stream(archive, false));
  if (!probe) return std::unexpected(io_error("cannot open", archive, errno_code()));
  probe.reset();
  int code = 0;
  // libzip takes UTF-8 names on Windows too.
  std::unique_ptr<zip_t, ZipDiscard> zip(
      zip_open(shell::path_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  // No archive object exists when opening fails, so the text has to be built from the bare code in
  // a temporary error object.
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(damaged(text));
  }
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return std::unexpected(damaged(zip_text(zip_get_error(zip.get()))));
  // The signed count is known not to be negative here, so the cast keeps its value. Exactly 60000
  // entries still pass.
  if (static_cast<std::uint64_t>(count) > max_zip_entries)
    return std::unexpected(Error(ErrorCode::BadPackage,
                                 "the archive has more than " + std::to_string(max_zip_entries) + " entries"));
  // Comes after the checks on the whole archive, so one rejected by them never reaches the
  // destination.
  auto unpacker = archive::refuse_existing(destination, archive::toolchain_limits);
  if (!unpacker) return std::unexpected(std::move(unpacker.error()));
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // Cancellation is looked at between entries; an entry already being written is not interrupted
    // by this check.
    if (token.stop_requested()) return std::unexpected(cancelled_error());
    zip_stat_t facts;
    zip_stat_init(&facts);
    if (zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &facts) != 0)
      return std::unexpected(damaged(zip_text(zip_get_error(zip.get()))));
    // The method field means something only when its valid bit is set, hence the test of both.
    if ((facts.valid & ZIP_STAT_ENCRYPTION_METHOD) && facts.encryption_method != ZIP_EM_NONE)
      return std::unexpected(damaged("the entry is encrypted"));
    std::string name = utf8_lossy(facts.name ? facts.name : "");
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits hold a Unix mode only if the entry was made on Unix; for other systems the
    // mode is ignored and the name alone decides.
    bool unix_mode = zip_file_get_external_attributes(zip.get(), index, 0, &system, &attributes) == 0 &&
                     system == ZIP_OPSYS_UNIX;
    std::uint32_t mode = attributes >> 16;
    archive::EntryKind kind = archive::EntryKind::file();
    // Tested before the trailing slash, so a link cannot pass as a folder by its name. Attributes
    // 0xA1FF0000 give mode 0xA1FF, and its top four bits, 0xA000, mark a symbolic link.
    if (unix_mode && (mode & 0xF000) == 0xA000) {
      kind = archive::EntryKind::other("symbolic link");
    } else if (name.ends_with('/') || name.ends_with('\\')) {
      kind = archive::EntryKind::folder();
    } else if (unix_mode && (mode & 0xA000) == 0xA000) {
      kind = archive::EntryKind::other("special file");
    }
    while (name.ends_with('/')) name.pop_back();
    // Three outcomes: an error ends the unpacking, an empty plan skips this entry, and a filled
    // plan says where it goes.
    auto planned = archive::plan_entries(*unpacker, name, kind);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (!*planned) continue;
    if (kind.type == archive::EntryKind::Type::Folder) {
      archive::create_folder(*unpacker, **planned);
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return std::unexpected(damaged(zip_text(zip_get_error(zip.get()))));
    // Adapts libzip to the reader write_entry expects: a byte count, or the error text when
    // zip_fread returns a negative number. It borrows entry, so it must not outlive this turn of
    // the loop.
    const archive::DataReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
      zip_int64_t got = zip_fread(entry.get(), into.data(), into.size());
      if (got < 0) return std::unexpected(zip_text(zip_file_get_error(entry.get())));
      return static_cast<std::size_t>(got);
    };
    if (auto written = archive::write_entry(*unpacker, **planned, read); !written)
      return std::unexpected(std::move(written.error()));
  }
  log_unpacked(unpacker->files_written, unpacker->bytes_written, unpacker->notes.size());
  return {};
}

std::string lzma_text(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not xz data";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    case LZMA_DATA_ERROR: return "corrupt xz data";
    case LZMA_BUF_ERROR: return "truncated xz data";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return "xz decoder error " + std::to_string(static_cast<int>(code));
  }
}

// Decompresses the whole stream into the budget; the decoder checks every
// block, the index and the footer.
Result<void> decompress_xz(const std::filesystem::path& archive, const std::filesystem::path& temporary,
                           std::uint64_t budget) {
  std::unique_ptr<std::FILE, FileClose> input(file_open::open_stream(archive, false));
  if (!input) return std::unexpected(io_error("cannot open", archive, errno_code()));
  std::unique_ptr<std::FILE, FileClose> output(file_open::open_stream(temporary, true));
  if (!output) return std::unexpected(io_error("cannot create", temporary, errno_code()));
  // Must be made before anything is written to output, because its constructor sets the stream's
  // buffering.
  UnpackBudget sink(output.get(), budget);
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the decoder's memory limit. LZMA_CONCATENATED accepts several xz streams in a
  // row, and the end is then reported only once LZMA_FINISH has been given.
  lzma_ret ready = lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
  if (ready != LZMA_OK) return std::unexpected(zig_damaged(lzma_text(ready)));
  // Frees the decoder's memory on each return below.
  struct End {
    lzma_stream* stream;
    ~End() { lzma_end(stream); }
  } end{&stream};
  std::array<std::uint8_t, buffer_bytes> in{};
  std::array<std::uint8_t, buffer_bytes> out{};
  lzma_action action = LZMA_RUN;
  for (;;) {
    // Refills only when the decoder has used up its input. A file of 16384 bytes takes two full
    // reads; the third returns 0 and sets end of file, which switches the action to LZMA_FINISH
    // with no input left.
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      stream.next_in = in.data();
      stream.avail_in = std::fread(in.data(), 1, in.size(), input.get());
      if (std::ferror(input.get())) return std::unexpected(zig_damaged(errno_code().message()));
      if (std::feof(input.get())) action = LZMA_FINISH;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret status = lzma_code(&stream, action);
    // Written before the status is examined, since the call that reports the end can also deliver
    // the last bytes.
    if (std::size_t produced = out.size() - stream.avail_out; produced > 0)
      if (std::error_code refused = sink.write(out.data(), produced)) return std::unexpected(zig_damaged(refused.message()));
    if (status == LZMA_STREAM_END) break;
    if (status != LZMA_OK) return std::unexpected(zig_damaged(lzma_text(status)));
  }
  // Needed before success is reported: a write error may surface only when the buffer is emptied,
  // and FileClose drops the result of fclose.
  if (std::error_code failed = sink.flush()) return std::unexpected(io_error("cannot write", temporary, failed));
  return {};
}

Result<void> unpack_xz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const std::stop_token& token, std::uint64_t budget) {
  std::filesystem::path temporary = archive;
  // Swaps only the last extension, so "zig.tar.xz" becomes "zig.tar.tmp-tar" in the same folder.
  temporary.replace_extension("tmp-tar");
  // Deletes the temporary tar on success and failure alike. It refers to the path above, which
  // therefore has to be declared first.
  struct Remove {
    const std::filesystem::path& path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove{temporary};
  // The output stream is closed when this call returns, so the tar is complete before
  // unpack_tarball opens it.
  if (auto decompressed = decompress_xz(archive, temporary, budget); !decompressed) return decompressed;
  auto summary = archive::unpack_tarball(temporary, destination, archive::toolchain_limits, token, false);
  if (!summary) return std::unexpected(std::move(summary.error()));
  log_unpacked(summary->files_written, summary->bytes_written, summary->notes.size());
  return {};
}

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "unpack budget"; }
  std::string message(int) const override { return "the archive unpacks to more than allowed"; }
};

}  // namespace

std::filesystem::path version_dir(const std::filesystem::path& root) { return root / "zig" / zig_version; }

// Compares figures the caller has measured; free space equal to the need is enough.
Result<void> check_disk_free(const std::filesystem::path& folder, std::uint64_t needed, std::uint64_t free) {
  if (free >= needed) return {};
  return std::unexpected(drives::no_space_error(path_text(folder), needed, free).with_param("where", "computer"));
}

// setvbuf is valid only before other operations on the stream. The null buffer leaves the
// allocation to the C library.
UnpackBudget::UnpackBudget(std::FILE* file, std::uint64_t budget) : file_(file), left_(budget) {
  std::setvbuf(file_, nullptr, _IOFBF, buffer_bytes);
}

std::error_code UnpackBudget::write(const void* data, std::size_t size) {
  // Static because an error_code keeps a reference to its category and outlives this call.
  static const ErrorCategory category;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // Checked before writing, so a refused block adds nothing to the file. With a budget of 10000,
    // a first block of 8192 leaves 1808 and a second is refused; using the budget up exactly is
    // allowed.
    if (left_ < size) return {1, category};
    std::size_t written = std::fwrite(bytes, 1, size, file_);
    if (written == 0) {
      if (errno == EINTR) {
        std::clearerr(file_);
        continue;
      }
      return errno_code();
    }
    // After a short write all three move by the same amount, so the rest of the block still fits
    // the budget.
    left_ -= written;
    bytes += written;
    size -= written;
  }
  return {};
}

std::error_code UnpackBudget::flush() {
  if (std::fflush(file_) != 0) return errno_code();
  return {};
}

Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            std::string_view archive_name, const std::stop_token& token, std::uint64_t budget) {
  // The budget goes only to the xz path, the one that writes a temporary tar.
  if (has_zip_extension(archive_name)) return unpack_zip(archive, destination, token);
  return unpack_xz(archive, destination, token, budget);
}

Result<void> install(const std::filesystem::path& archive, const std::filesystem::path& staging,
                     const std::filesystem::path& version_folder, std::string_view archive_name,
                     const std::stop_token& token, std::uint64_t budget) {
  auto unpacked = unpack_archive(archive, staging, archive_name, token, budget);
  std::error_code ignored;
  // The archive is deleted whether or not it unpacked, so a retry has to fetch it again.
  std::filesystem::remove(archive, ignored);
  if (!unpacked) return unpacked;
  // A link at the version folder's place is removed as a link: following it
  // would delete whatever it points at. remove_all never enters links.
  std::error_code error;
  auto status = std::filesystem::symlink_status(version_folder, error);
  if (!error && std::filesystem::exists(status)) {
    std::filesystem::remove_all(version_folder, error);
    if (error) return std::unexpected(io_error("cannot replace", version_folder, error));
  }
  // Runs last, once the old folder is out of the way, so the version folder appears with its whole
  // content.
  if (auto moved = files::rename_with_retry(staging, version_folder); !moved)
    return std::unexpected(io_error("cannot install", version_folder, moved.error()));
  return {};
}

}  // namespace velmora::github::toolchain
