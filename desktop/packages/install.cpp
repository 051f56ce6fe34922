// One plugin package onto a drive: staging on the same drive, the user's
// files carried over, old versions to the backups, the new one into place,
// every file read back from the device, and the record written last.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/packages/elf_check.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/install_hooks.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_piece = 8192;
constexpr std::size_t write_buffer_size = 262144;

using files::Access;
using files::Kind;
using files::kind_of;

// Stops at the largest value instead of wrapping round: with a at the maximum less 5 and b = 10, a
// is above the maximum less 10, so the maximum is returned. A wrapped sum would be small and would
// let the free-space check in install pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}


// A path inside the plugin folder from its '/'-joined UTF-8 text, with the
// system's own separators, so that messages name it as the system does.
fs::path entry_path(std::string_view text) { return shell::utf8_path(text).make_preferred(); }

// An error from the hook is returned in place of the system's, and the real call is then skipped;
// write_all and move_path follow the same pattern.
std::error_code make_dirs(const fs::path& path) {
  std::error_code error = hooks::injected("create_directories", path);
  if (!error) error = files::create_folders(path);
  return error;
}


// A new name survives a power cut only once its folder is flushed.
void sync_folder(const fs::path& folder) { (void)files::sync_folder(folder); }

std::error_code write_all(const files::Fd& fd, const fs::path& path, const char* data, std::size_t size) {
  if (auto error = hooks::injected("write", path)) return error;
  return files::write_all(fd, data, size);
}

Error damaged(std::string message) { return with_reason(PackageRefusal::Damaged, std::move(message)); }

// Owns this install's staging folder and deletes it on every way out; the
// staging root goes too when nothing else is left in it.
class StagingGuard {
 public:
  // The members are set in the order they are declared, so the test for the state folder reads
  // root_staging_ after it has been filled; the parameter has been moved from by then.
  StagingGuard(fs::path root_staging, fs::path staging)
      : root_staging_(std::move(root_staging)),
        staging_(std::move(staging)),
        state_was_there_(kind_of(root_staging_.parent_path()) != Kind::Missing) {}
  // Runs after success too. The new version has then been renamed out of staging, so only the
  // remains go; after a failed read-back the new version, moved back into staging, goes with them.
  ~StagingGuard() {
    // The swap record goes first: beside a half-deleted new folder it
    // would read as a swap whose new version had reached its place.
    (void)drop_swap_record(staging_);
    (void)remove_tree(staging_);
    std::error_code ignored;
    // list_dir also answers with an empty list for a folder it cannot read. Nothing is lost by
    // that here, since fs::remove refuses a folder that still holds something.
    if (files::list_dir(root_staging_).empty()) fs::remove(root_staging_, ignored);
    // A state folder that only this install made, and that holds nothing.
    const fs::path state = root_staging_.parent_path();
    if (!state_was_there_ && files::list_dir(state).empty()) fs::remove(state, ignored);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  fs::path root_staging_;
  fs::path staging_;
  bool state_was_there_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The installed folders of the same plugin, the package's own name last.
Result<std::vector<OldFolder>> find_old_folders(const fs::path& root, const zip::ZipLayout& package) {
  const fs::path plugins = plugins_dir(root);
  const auto& folder = package.inspection.folder;
  const auto& mine = package.manifest;
  std::vector<OldFolder> old;
  for (const auto& name : files::list_dir(plugins)) {
    // The package's own folder is left for the end of the function, where it is taken whatever it
    // holds. Names with a leading dot are no candidates.
    if (name.starts_with('.') || name == folder || name == vorn_folder_name) continue;
    const fs::path path = plugins / shell::utf8_path(name);
    if (kind_of(path) != Kind::Folder) continue;
    auto theirs = manifest::read_plugin_json(path);
    if (!theirs) continue;
    // When both manifests have an id, the ids alone decide, even if the uids agree; only when one
    // lacks an id do two valid, equal uids count. A folder whose manifest cannot be read cannot be
    // matched and was skipped above.
    const bool same = !mine.id.empty() && !theirs->id.empty()
                          ? mine.id == theirs->id
                          : mine.uid_valid && theirs->uid_valid && mine.uid == theirs->uid;
    if (same) old.push_back({name, path, std::move(*theirs), {}});
  }
  std::sort(old.begin(), old.end(), [](const OldFolder& a, const OldFolder& b) { return a.name < b.name; });
  for (const auto& entry : old)
    if (auto refused = layout(root, entry.name); !refused) return std::unexpected(std::move(refused.error()));
  const fs::path target = plugins / shell::utf8_path(folder);
  // On FAT and exFAT a folder whose name differs only in letter case is
  // the target itself (the FUSE drivers do not say so through the inode):
  // it is moved once, under the name it has.
  const auto names = files::list_dir(plugins);
  const bool listed = std::find(names.begin(), names.end(), folder) != names.end();
  // For a package folder "Echo" on a drive that lists only "echo", the target path exists but the
  // exact name is not listed, and a matching entry "echo" already stands for it. Adding "Echo" as
  // well would plan a second move of a folder that is already gone.
  const auto is_target = [&](const OldFolder& entry) {
    return !listed && unicode_text::lower(entry.name) == unicode_text::lower(folder);
  };
  // Anything at the target path has to make way, even a folder of another plugin or one without a
  // readable manifest, which is then added with no manifest. Being added after the sort, it is the
  // last entry, and install reports the last one as the version replaced.
  if (kind_of(target) != Kind::Missing && std::none_of(old.begin(), old.end(), is_target)) {
    auto theirs = manifest::read_plugin_json(target);
    old.push_back({folder, target, theirs ? std::optional(std::move(*theirs)) : std::nullopt, {}});
  }
  return old;
}

}  // namespace

// Used for the swap and for undoing it. A path held by another program can make one call block for
// the whole retry time of rename_with_retry.
std::error_code move_path(const fs::path& from, const fs::path& to) {
  if (auto error = hooks::injected("rename", from)) return error;
  auto moved = files::rename_with_retry(from, to);
  return moved ? std::error_code() : moved.error();
}

nlohmann::ordered_json InstallResult::to_json() const {
  nlohmann::ordered_json out;
  out["folder"] = folder;
  out["version"] = version;
  out["files"] = files;
  if (replaced_version) out["replacedVersion"] = *replaced_version;
  if (backup) out["backup"] = *backup;
  if (!replaced_folders.empty()) out["replacedFolders"] = replaced_folders;
  return out;
}

// Has to run before an install makes its own staging folder, which holds no swap record at first
// and would be deleted as a leftover. A failed deletion is only logged, since old leftovers do not
// stop a new install.
void clean_staging(const fs::path& root) {
  const fs::path staging = state_dir(root) / "desktop-staging";
  for (const auto& name : files::list_dir(staging)) {
    const fs::path path = staging / shell::utf8_path(name);
    const auto facts = files::path_facts(path, files::Follow::No);
    std::error_code error;
    if (!facts) {
      error = facts.error();
    } else if (facts->kind == Kind::Folder && kind_of(path / std::string(swap_record_name)) == Kind::File) {
      // A swap that could not be settled yet; its record is all that can.
      continue;
    } else if (facts->kind == Kind::Folder) {
      error = remove_tree(path);
    } else {
      // Links and files alike go themselves; a link is never followed.
      error = hooks::injected("remove", path);
      if (!error) error = files::remove_file(path);
    }
    if (error) {
      logging::warn(log_target, "could not delete the leftovers of an earlier install",
                    {logging::text("path", shell::path_utf8(path)), logging::text("error", error.message())});
    } else {
      logging::info(log_target, "deleted the leftovers of an earlier install", {logging::text("path", shell::path_utf8(path))});
    }
  }
}

Result<std::vector<UserFile>> gather_user_files(const fs::path& old_folder,
                                                const std::vector<std::string>& user_data_paths) {
  // Keyed by path, so a file reached twice counts once: with both "presets" and "presets/a.json"
  // in the list, "presets/a.json" is sized and later copied a single time. The map also gives the
  // result its sorted order.
  std::map<std::string, std::uint64_t> found;
  for (const auto& user_path : user_data_paths) {
    // Every component below the old folder is read without following
    // links: a link anywhere would gather files from elsewhere.
    fs::path path = old_folder;
    bool plain_way = true;
    std::size_t start = 0;
    // For "presets/user/a.json" the loop checks "presets" and then "presets/user", each of which
    // must be a real folder; the last part, "a.json", is added after the loop and may be a file or
    // a folder.
    for (std::size_t slash = user_path.find('/'); slash != std::string::npos; slash = user_path.find('/', start)) {
      path /= entry_path(user_path.substr(start, slash - start));
      start = slash + 1;
      if (kind_of(path) != Kind::Folder) {
        plain_way = false;
        break;
      }
    }
    // A missing or linked folder on the way means there is nothing to keep under this path, which
    // is no error.
    if (!plain_way) continue;
    path /= entry_path(user_path.substr(start));
    std::uint64_t size = 0;
    switch (kind_of(path, &size)) {
      case Kind::File: found[user_path] = size; break;
      case Kind::Folder: {
        auto walked = files::walk_files(path);
        // A folder that cannot be read to the end fails the install: going on would leave out user
        // files without a word.
        if (!walked) return std::unexpected(io_error("cannot read", path, walked.error()));
        for (const auto& relative : *walked) {
          const fs::path file = path / entry_path(relative);
          const auto facts = files::path_facts(file, files::Follow::No);
          if (!facts) return std::unexpected(io_error("cannot read", file, facts.error()));
          found[user_path + "/" + relative] = facts->size;
        }
        break;
      }
      default: break;
    }
  }
  std::vector<UserFile> out;
  for (auto& [path, size] : found) out.push_back({path, size});
  return out;
}

// Unpacks each file, hashing the bytes as they leave the zip reader. The returned hashes thus
// describe what should be on the drive, and verify_read_back later compares them with what is read
// there.
Result<std::vector<StagedFile>> extract_to_staging(const zip::ZipLayout& package, const fs::path& staging_plugin,
                                                   const ProgressCallback& progress) {
  const std::uint64_t total = package.inspection.unpacked_size;
  progress({0, total, progress::InstallPhase::Copy});
  std::vector<StagedFile> staged;
  std::uint64_t done = 0;
  std::vector<char> buffer;
  buffer.reserve(write_buffer_size);
  std::array<char, read_piece> piece;
  for (const auto& file : package.plugin_files) {
    const fs::path destination = staging_plugin / entry_path(file.path);
    if (auto error = make_dirs(destination.parent_path()))
      return std::unexpected(io_error("cannot create", destination.parent_path(), error));
    zip_file_t* entry = zip_fopen_index(package.zip.archive.get(), file.index, 0);
    if (!entry)
      return std::unexpected(damaged(fmt::format("cannot read {}: {}", file.path, zip_strerror(package.zip.archive.get()))));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry_guard(entry, zip_fclose);
    std::error_code error = hooks::injected("open", destination);
    auto opened = error ? std::expected<files::Fd, std::error_code>(std::unexpected(error))
                        : files::open_file(destination, Access::Write);
    if (!opened) return std::unexpected(io_error("cannot create", destination, opened.error()));
    files::Fd& out = *opened;

    Sha256 hash;
    std::uint64_t written = 0;
    buffer.clear();
    for (;;) {
      if (auto fault = hooks::injected("read_entry", destination))
        return std::unexpected(damaged(fmt::format("cannot unpack {}: {}", file.path, fault.message())));
      const zip_int64_t got = zip_fread(entry, piece.data(), piece.size());
      if (got < 0) {
        zip_error_t* reader = zip_file_get_error(entry);
        // The reader checks the length at the end of the entry itself.
        if (zip_error_code_zip(reader) == ZIP_ER_INCONS && written < file.size)
          return std::unexpected(damaged(fmt::format("{} is shorter than the zip says", file.path)));
        return std::unexpected(damaged(fmt::format("cannot unpack {}: {}", file.path, zip_error_strerror(reader))));
      }
      if (got == 0) break;
      const auto size = static_cast<std::size_t>(got);
      // Checked before the piece is buffered, so a file never grows beyond its stated size: with
      // 10 stated bytes, 8 taken and 4 more arriving, 12 is over 10 and the unpacking ends.
      if (written + size > file.size)
        return std::unexpected(
            damaged(fmt::format("cannot unpack {}: the entry is larger than the zip says", file.path)));
      if (buffer.size() + size > write_buffer_size) {
        if (auto failed = write_all(out, destination, buffer.data(), buffer.size()))
          return std::unexpected(io_error("cannot write", destination, failed));
        buffer.clear();
      }
      buffer.insert(buffer.end(), piece.data(), piece.data() + size);
      hash.update(piece.data(), size);
      written += size;
    }
    if (written < file.size)
      return std::unexpected(damaged(fmt::format("{} is shorter than the zip says", file.path)));
    if (auto failed = write_all(out, destination, buffer.data(), buffer.size()))
      return std::unexpected(io_error("cannot write", destination, failed));
    // The flush comes before the pages are dropped, because until then the cache may hold the only
    // copy of the bytes.
    error = hooks::injected("fsync", destination);
    if (!error) error = files::flush(out);
    if (error) return std::unexpected(io_error("cannot flush", destination, error));
    // The next read must come from the device, not from what was just written.
    files::drop_cached_pages(out);
    if (auto failed = out.close()) return std::unexpected(io_error("cannot write", destination, failed));
    hooks::file_written(destination);

    staged.push_back({file.path, file.size, hash.finish()});
    done += file.size;
    progress({done, total, progress::InstallPhase::Copy});
  }
  return staged;
}

// Runs after the unpacking, since a user's file has to replace the package's file of the same
// path. A later old folder's copy replaces an earlier one's; the folder at the target path, when
// find_old_folders adds it at the end, therefore wins over the others.
Result<std::set<std::string>> keep_user_files(const fs::path& staging_plugin,
                                              const std::vector<zip::PluginFile>& package_files,
                                              const std::vector<OldFolder>& old_folders) {
  std::set<std::string> kept;
  for (const auto& old : old_folders) {
    for (const auto& user : old.user_files) {
      const fs::path destination = staging_plugin / entry_path(user.path);
      std::error_code error = hooks::injected("copy_file", destination);
      if (!error) {
        if (auto copied = files::copy_file(old.path / entry_path(user.path), destination); !copied) error = copied.error();
      }
      if (error)
        return std::unexpected(
            Error(ErrorCode::Io, fmt::format("could not keep your file {}: {}", user.path, error.message())));
      logging::debug(log_target, "kept a user file",
                     {logging::text("file", user.path), logging::text("from", shell::path_utf8(old.path))});
      // Only paths the package also ships are returned. Their staged hash need no longer fit the
      // bytes in the folder, so install leaves them out of the swap record's files and
      // verify_read_back does not compare them.
      if (zip::find_file(package_files, user.path)) kept.insert(user.path);
    }
  }
  return kept;
}

// A kept user file may have taken the place of a library, so the libraries are checked as they now
// stand in staging.
Result<void> check_binary(const fs::path& staging_plugin, const manifest::PluginManifest& manifest) {
  struct Library {
    const std::string& name;
    std::optional<manifest::ArmKind> kind;
  };
  std::vector<Library> libraries;
  // Naming either CPU's file makes the manifest a per-CPU one: both are queued with the kind they
  // must have, an empty name is skipped below, and the plain file field is not looked at.
  // Otherwise the single file may be of any kind that elf_check accepts.
  if (!manifest.file32.empty() || !manifest.file64.empty()) {
    libraries.push_back({manifest.file32, manifest::ArmKind::Arm32});
    libraries.push_back({manifest.file64, manifest::ArmKind::Arm64});
  } else {
    libraries.push_back({manifest.file, std::nullopt});
  }
  const auto no_binary = [](std::string message) { return std::unexpected(with_reason(PackageRefusal::NoBinary, std::move(message))); };
  for (const auto& library : libraries) {
    if (library.name.empty()) continue;
    const fs::path path = staging_plugin / entry_path(library.name);
    if (kind_of(path) != Kind::File) return no_binary(fmt::format("the binary \"{}\" is missing", library.name));
    auto in = files::open_file(path, Access::ReadHere);
    if (!in) return std::unexpected(io_error("cannot read", path, in.error()));
    std::array<std::uint8_t, library_head_size> head{};
    std::size_t got = 0;
    while (got < head.size()) {
      const auto n = files::read_some(*in, head.data() + got, head.size() - got);
      if (!n) return std::unexpected(io_error("cannot read", path, n.error()));
      if (*n == 0) break;
      got += *n;
    }
    const auto kind = manifest::elf_check(std::span(head.data(), got));
    if (!kind) return no_binary(fmt::format("{}: {}", library.name, kind.error()));
    if (library.kind && *kind != *library.kind)
      return no_binary(fmt::format("{} is not a library for its CPU", library.name));
  }
  return {};
}

// Undoes what the plan says was done and returns the text to add to the error, empty when no old
// folder had been moved. Pass true for move_new_away only once the new version is at the target:
// it has to leave that place before an old folder can return to it.
std::string roll_back(const RollbackPlan& plan, bool move_new_away) {
  if (move_new_away) {
    if (auto error = move_path(plan.target, plan.failed))
      logging::warn(log_target, "could not move the failed new version away", {logging::text("error", error.message())});
  }
  std::vector<std::string> notes;
  // Each move is tried even after another has failed, so as many old folders as possible come
  // back; one that cannot stays in its backup, and the note names where.
  for (const auto& move : plan.moves) {
    if (auto error = move_path(move.to, move.from)) {
      logging::warn(log_target, "ROLLBACK FAILED: the old version stays in the backup",
                    {logging::text("backup", shell::path_utf8(move.to)), logging::text("error", error.message())});
      notes.push_back(fmt::format("{}; it is kept in {}", error.message(), shell::path_utf8(move.to)));
    } else {
      // The backup folders this install made go again when left empty, so
      // an undone install leaves the drive as it found it.
      std::error_code ignored;
      // Climbs from the folder that held the backup and stops at the first one with something in
      // it, at ".velmora" itself, or where a removal fails.
      for (fs::path folder = move.to.parent_path(); files::list_dir(folder).empty() && folder.filename() != ".velmora";
           folder = folder.parent_path()) {
        if (!fs::remove(folder, ignored)) break;
      }
    }
  }
  if (plan.moves.empty()) return "";
  if (notes.empty()) {
    logging::info(log_target, "the old version was put back");
    return " (the old version was put back)";
  }
  std::string text;
  for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
  return " (the old version could not be put back: " + text + ")";
}

// Compares the files at their final place with the hashes taken while unpacking. Returns the first
// difference or read failure as text, or nothing when the compared files agree.
std::optional<std::string> verify_read_back(const fs::path& target, const std::vector<StagedFile>& staged,
                                            const std::set<std::string>& kept, std::uint64_t total,
                                            const ProgressCallback& progress) {
  progress({0, total, progress::InstallPhase::Verify});
  std::uint64_t done = 0;
  for (const auto& file : staged) {
    // Counted before the kept files are skipped, so the sum still takes them in: with sizes 10, 20
    // and 30 and the second one kept, the reports after the first 0 are 10 and then 60.
    done += file.size;
    if (kept.contains(file.path)) continue;
    const fs::path path = target / entry_path(file.path);
    {
      // Whatever read the file since it was written (the library check)
      // must not answer for the device.
      if (auto fd = files::open_file(path, Access::Read)) files::drop_cached_pages(*fd);
    }
    auto digest = files::sha256_file(path);
    if (!digest) return fmt::format("cannot read {} back: {}", file.path, digest.error().message());
    if (*digest != file.sha256)
      return fmt::format("{} reads back as {} instead of {}", file.path, hex_string(*digest), hex_string(file.sha256));
    progress({done, total, progress::InstallPhase::Verify});
  }
  // Kept user files are not read back; when the last one was, the end is
  // still reported.
  if (!staged.empty() && kept.contains(staged.back().path)) progress({done, total, progress::InstallPhase::Verify});
  return std::nullopt;
}

// Up to write_swap_record this install moves no installed folder of its own accord, and an early
// return only has the guard clear the staging. Once the moves have begun, each failure return goes
// through roll_back first, so the message can say whether the old version is back. The call blocks
// for the whole copy and read-back.
Result<InstallResult> install(const fs::path& package_path, const fs::path& root, const InstallSource& source,
                              const ProgressCallback& progress) {
  const std::string drive = shell::path_utf8(root);
  if (auto refused = drives::path_refusal(root); !refused) return std::unexpected(std::move(refused.error()));
  auto validated = zip::validate(package_path);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const zip::ZipLayout& package = *validated;
  const std::string& folder = package.inspection.folder;
  if (source.folder && *source.folder != folder)
    return std::unexpected(with_reason(
        PackageRefusal::WrongFolder,
        fmt::format("the package installs \"{}\", the catalog expects \"{}\"", folder, *source.folder)));
  if (auto refused = layout(root, folder); !refused) return std::unexpected(std::move(refused.error()));
  // An install cut off earlier is settled first, so that its old version
  // is found where it belongs.
  finish_interrupted_swaps(root);

  auto old_folders = find_old_folders(root, package);
  if (!old_folders) return std::unexpected(std::move(old_folders.error()));

  std::uint64_t needed = package.inspection.unpacked_size;
  std::size_t user_file_count = 0;
  for (auto& old : *old_folders) {
    // Both the new package's and the old version's lists count, so files that only the old version
    // knew as the user's are kept too; the set drops entries named by both.
    std::set<std::string> paths;
    const auto add = [&](const std::vector<std::string>& list) {
      for (const auto& item : list)
        if (auto entry = manifest::user_data_entry(item)) paths.insert(std::move(*entry));
    };
    add(package.manifest.user_data);
    if (old.manifest) add(old.manifest->user_data);
    auto found = gather_user_files(old.path, {paths.begin(), paths.end()});
    if (!found) return std::unexpected(std::move(found.error()));
    old.user_files = std::move(*found);
    user_file_count += old.user_files.size();
    for (const auto& user : old.user_files) needed = saturating_add(needed, user.size);
  }
  // Asks for a tenth more plus a fixed margin: 120,000,000 bytes become 132,000,000 before
  // room_margin is added.
  needed = saturating_add(saturating_add(needed, needed / 10), room_margin);
  auto free = hooks::free_space(root);
  if (!free)
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("cannot read the free space of {}: {}", drive, free.error().message())));
  if (*free < needed) return std::unexpected(drives::no_space_error(drive, needed, *free));

  std::vector<std::string> replaces;
  for (const auto& old : *old_folders)
    if (old.name != folder) replaces.push_back(old.name);
  logging::info(log_target, "package checked",
                {logging::text("folder", folder), logging::text("version", package.inspection.version),
                 logging::display("files", package.plugin_files.size()), logging::display("user_files", user_file_count),
                 logging::text("replaces", joined(replaces))});

  clean_staging(root);
  const fs::path state = state_dir(root);
  const fs::path root_staging = state / "desktop-staging";
  const fs::path staging = root_staging / files::random_u64();
  // Made before make_dirs, because it notes whether the state folder already existed and has to
  // clear a staging folder that was only half made.
  StagingGuard guard(root_staging, staging);
  const fs::path staging_plugin = staging / shell::utf8_path(folder);
  if (auto error = make_dirs(staging_plugin)) return std::unexpected(io_error("cannot create", staging_plugin, error));

  auto staged = extract_to_staging(package, staging_plugin, progress);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const fs::path plugins = plugins_dir(root);
  if (auto error = make_dirs(plugins)) return std::unexpected(io_error("cannot create", plugins, error));
  auto kept = keep_user_files(staging_plugin, package.plugin_files, *old_folders);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (user_file_count > 0) {
    if (auto bad = check_binary(staging_plugin, package.manifest); !bad)
      return std::unexpected(Error(bad.error().code, "after keeping your files: " + bad.error().message));
  }

  const fs::path target = plugins / shell::utf8_path(folder);
  auto digest = files::sha256_file(package_path);
  // What the source says about id and version comes first; a version given as empty counts as not
  // given. The installation time is missing until the read-back has succeeded.
  nlohmann::json record = {
      {"id", source.id ? *source.id : package.inspection.id},
      {"source", source.source},
      {"version", source.version && !source.version->empty() ? *source.version : package.inspection.version},
      {"sha256", digest ? hex_string(*digest) : ""},
  };

  // Every move is planned and recorded before the first one, so that a cut
  // anywhere from here on can be finished or undone the next time the
  // drive is seen.
  SwapRecord swap{folder, staging, {}, {}, record, {}};
  const auto records_before = read_install_record(root);
  const auto record_before = [&](const std::string& name) {
    const auto it = records_before.find(name);
    swap.old_records.push_back({name, it == records_before.end() ? std::nullopt : std::optional(it->second)});
  };
  record_before(folder);
  for (const auto& old : *old_folders) {
    if (old.name != folder) record_before(old.name);
    auto entry = next_backup_entry(state, old.name, old.manifest ? old.manifest->version : "");
    if (!entry)
      return std::unexpected(Error(entry.error().code, fmt::format("{} ({})", entry.error().message, old.name)));
    swap.moves.push_back({old.path, std::move(*entry)});
  }
  for (const auto& file : *staged)
    if (!kept->contains(file.path)) swap.files.push_back(file);
  if (auto error = write_swap_record(swap))
    return std::unexpected(io_error("cannot record the swap in", staging, error));

  RollbackPlan plan{staging / "failed", target, {}};
  // swap.moves was filled in the order of old_folders, so one index serves both. plan.moves grows
  // only after a move has succeeded: if the third of three fails, roll_back gets the first two and
  // tries to put those back.
  for (std::size_t i = 0; i < old_folders->size(); ++i) {
    const auto& old = (*old_folders)[i];
    if (auto moved = move_into_backups(old.path, swap.moves[i].to); !moved) {
      const std::string undone = roll_back(plan, false);
      return std::unexpected(
          Error(moved.error().code, fmt::format("{} ({}){}", moved.error().message, old.name, undone)));
    }
    plan.moves.push_back(swap.moves[i]);
  }
  if (auto error = move_path(staging_plugin, target)) {
    const std::string undone = roll_back(plan, false);
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("could not put the new version in place: {}{}", error.message(), undone)));
  }
  // A rename changes the folder it leaves and the folder it enters, so both sides are flushed, and
  // the backup folders as well.
  sync_folder(plugins);
  sync_folder(staging);
  for (const auto& move : plan.moves) sync_folder(move.to.parent_path());

  if (auto failure = verify_read_back(target, *staged, *kept, package.inspection.unpacked_size, progress)) {
    // Here the new version holds the target, so it is first moved into staging as "failed", which
    // the guard deletes on the way out.
    const std::string undone = roll_back(plan, true);
    return std::unexpected(Error(ErrorCode::Io, fmt::format("verification failed: {}{}", *failure, undone)));
  }

  record["installedAt"] = rfc3339_utc(hooks::now());
  update_install_record(state, folder, record);
  for (const auto& old : *old_folders) {
    if (old.name != folder) {
      update_install_record(state, old.name, std::nullopt);
      logging::info(log_target, "replaced an older folder of the same plugin (moved to the backups)",
                    {logging::text("old", old.name)});
    }
  }
  // installed.json agrees with the folders now; a cut from here on leaves
  // only old backups beyond three.
  (void)drop_swap_record(staging);
  // Done only after a successful install, so a failed one costs no older backup.
  for (const auto& old : *old_folders) prune_backups(state / "backup" / shell::utf8_path(old.name));

  InstallResult result;
  result.folder = folder;
  result.version = package.inspection.version;
  result.files = package.plugin_files.size();
  if (!plan.moves.empty()) {
    // The last move belongs to the target folder when find_old_folders added one: replacing
    // "EchoOld" and "Echo" with "Echo" reports Echo's backup and version, and "EchoOld" appears
    // among the replaced folders. plan.moves and old_folders run in the same order, so their last
    // entries match.
    result.backup = shell::path_utf8(plan.moves.back().to);
    result.replaced_version = old_folders->back().manifest ? old_folders->back().manifest->version : "";
  }
  result.replaced_folders = std::move(replaces);
  return result;
}

}  // namespace velmora::package::install
