/*
 * Turns a catalog's file record into the path of a file whose SHA-256, and length when one is
 * given, match the record. A record with a local path is checked in place by check_local_file,
 * without lock or network. Any other must first pass the address, size and digest-format checks,
 * and then works under the context's download_lock: an intact earlier copy is reused, or
 * block_on_download fills a temporary file that is renamed to its final name only after its digest
 * matched. clear_downloads takes the same lock, so it waits for a running download instead of
 * deleting its file.
 */
#include "desktop/catalog/download_cache.h"

#include <fmt/format.h>
#include <mutex>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/files.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::client {
namespace fs = std::filesystem;

namespace {

using shell::path_utf8;

Error cannot_read(const fs::path& path, const std::error_code& error) { return io_error("cannot read", path, error); }

// The file names are made from the digest, so it must be one.
bool is_digest_text(std::string_view text) {
  // Upper-case digits are refused too. What passes is 64 hex digits, so the name built from it can
  // hold no separator or dot of its own.
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file of a drive's local catalog, checked where it lies. From ".velmora"
// down, nothing on the way may be a link: the file must be the drive's own.
Result<fs::path> check_local_file(const fs::path& path, const FileCheck& file) {
  fs::path partial;
  bool below_state_folder = false;
  // For "/mnt/usb/.velmora/a.zip" the parts "/", "mnt" and "usb" are passed over, so links there
  // are accepted; ".velmora" and "a.zip" are each looked at without following links.
  for (const fs::path& part : path) {
    partial /= part;
    if (part == ".velmora") below_state_folder = true;
    if (!below_state_folder) continue;
    const auto seen = files::path_facts(partial, files::Follow::No);
    if (!seen) return std::unexpected(cannot_read(partial, seen.error()));
    if (seen->kind == files::Kind::Link) {
      return std::unexpected(
          Error(ErrorCode::RefusedDrive,
                fmt::format("{} is a link: packages are never read through one", path_utf8(partial)))
              .with_param("drive", path_utf8(partial))
              .with_param("reason", "not_a_folder"));
    }
  }
  // Both views are needed: the followed one gives the kind and length of what would be read, the
  // unfollowed one shows whether the last part is itself a link. This also covers a path without a
  // ".velmora" part, for which the loop above checks nothing.
  const auto target = files::path_facts(path, files::Follow::Yes);
  if (!target) return std::unexpected(cannot_read(path, target.error()));
  const auto itself = files::path_facts(path, files::Follow::No);
  if (!itself) return std::unexpected(cannot_read(path, itself.error()));
  const std::uint64_t length = target->size;
  // Anything but a plain file (a folder, a link, a pipe that would block the
  // hash) is refused, and so is a length the catalog does not give.
  if (target->kind != files::Kind::File || itself->kind == files::Kind::Link || length > max_package_bytes ||
      (file.size != 0 && file.size != length)) {
    return std::unexpected(
        Error(ErrorCode::Checksum, fmt::format("{} is not the file the catalog lists", path_utf8(path))));
  }
  // Hashing comes last, so it only runs on a plain file of an accepted length.
  const auto digest = files::sha256_file(path);
  if (!digest) return std::unexpected(cannot_read(path, digest.error()));
  if (!files::digest_matches(digest, file.sha256)) {
    return std::unexpected(
        Error(ErrorCode::Checksum, "checksum mismatch: the package is not the file the catalog lists"));
  }
  return path;
}

// An earlier download that is still whole: a plain file of the right
// length (any length when the catalog gives none) and digest.
bool is_intact_copy(const fs::path& path, const FileCheck& file) {
  if (files::kind_of(path) != files::Kind::File) return false;
  return files::is_plain_file(file.size, path) && files::digest_matches(files::sha256_file(path), file.sha256);
}

}  // namespace

Result<fs::path> download_package(CatalogContext& context, const FileCheck& file, const Progress& progress,
                                  const std::stop_token& cancellation) {
  if (cancellation.stop_requested()) return std::unexpected(cancelled_error());
  // Local files leave here, so their records need no https address.
  if (file.local) return check_local_file(*file.local, file);

  if (Result<void> https = check_https(file.url); !https) return std::unexpected(std::move(https.error()));
  if (!is_https_url(file.url)) {
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("{} points into this computer or its network", file.url)));
  }
  if (file.size > max_package_bytes) {
    return std::unexpected(Error(ErrorCode::BadPackage, fmt::format("the package is larger than {} MB",
                                                                    max_package_bytes >> 20))
                               .with_param("reason", "too_large"));
  }
  if (!is_digest_text(file.sha256)) {
    return std::unexpected(Error(ErrorCode::Checksum, fmt::format("the catalog gives no valid SHA-256 for {}",
                                                                  file.url)));
  }

  // Held for the whole transfer. A second caller wanting the same package waits here and then
  // finds the finished copy below.
  const std::lock_guard lock(context.download_lock);
  const fs::path folder = context.downloads_dir();
  // create_directories also returns false when the folder already exists; only a set error code is
  // a failure.
  if (std::error_code error; !fs::create_directories(folder, error) && error) {
    return std::unexpected(io_error("cannot create", folder, error));
  }
  const fs::path final_path = folder / fmt::format("{}.zip", file.sha256);
  if (is_intact_copy(final_path, file)) {
    logging::info(log_target, "package already downloaded", {logging::text("package", path_utf8(final_path))});
    if (progress) progress(file.size, file.size);
    return final_path;
  }
  // Leftovers of earlier downloads that were cut short; the lock keeps any
  // running download's own file out of reach.
  for (const std::string& name : files::list_dir(folder)) {
    // Final names are hex digits plus ".zip" and can't contain ".part", so finished packages
    // survive this sweep.
    if (name.find(".part") == std::string::npos) continue;
    std::error_code ignored;
    fs::remove(folder / shell::utf8_path(name), ignored);
  }
  // The temporary file lies in the same folder as the final one, so keeping it takes a rename and
  // not a copy.
  const fs::path temp = folder / fmt::format("{}.zip.part-{}", file.sha256, files::random_u64());
  if (Result<void> got = block_on_download(context, file, temp, progress, cancellation); !got) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(got.error()));
  }
  if (auto kept = files::rename_with_retry(temp, final_path); !kept) {
    // The next download removes the ".part-" file.
    return std::unexpected(keep_download_error(kept.error(), final_path));
  }
  return final_path;
}

Result<fs::path> download_package(CatalogContext& context, const PackageFile& file, const Progress& progress,
                                  const std::stop_token& cancellation) {
  return download_package(context, file_check(file), progress, cancellation);
}

void delete_download(const CatalogContext& context, const fs::path& path) {
  // The parent must equal the cache folder exactly, so a file in a subfolder of it is left alone
  // as well.
  if (!path.has_parent_path() || path.parent_path() != context.downloads_dir()) return;
  if (std::error_code error; !fs::remove(path, error) && error) {
    logging::debug(log_target, "could not delete a download",
                   {logging::text("path", path_utf8(path)), logging::text("error", error.message())});
  }
}

Result<std::uint64_t> clear_downloads(CatalogContext& context) {
  const std::lock_guard lock(context.download_lock);
  const fs::path folder = context.downloads_dir();
  std::uint64_t freed = 0;
  for (const std::string& name : files::list_dir(folder)) {
    const fs::path path = folder / shell::utf8_path(name);
    std::uint64_t size = 0;
    // kind_of also fills in the size, which has to be read before the file is gone. Folders and
    // links are skipped.
    if (files::kind_of(path, &size) != files::Kind::File) continue;
    // The first failure ends the clearing: files removed before it stay removed, but the caller
    // gets the error and no byte count.
    if (std::error_code error = files::remove_file(path)) return std::unexpected(io_error("cannot remove", path, error));
    freed += size;
  }
  logging::info(log_target, "package downloads cleared", {logging::display("freed", freed)});
  return freed;
}

}  // namespace velmora::catalog::client
