/*
 * Carries out the file layer with the wide Win32 calls. Paths pass through native so that long
 * ones work, and GetLastError values become Win32Category codes that compare with std::errc; they
 * have to be read before another call changes them. Links are reparse points: open_file can refuse
 * them, path_facts can report them, and remove_one deletes them without touching their target.
 * Deleting a file and replacing one both go through past_read_only. remove_tree joins these
 * pieces, classifying a path, listing a folder, removing the children and then the folder itself.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/files.h"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

// Keeps the raw Win32 number for the message while letting callers test for portable conditions,
// so code above this layer needs no Windows constants.
class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int value) const override { return shell::windows_error_text(static_cast<DWORD>(value)); }

  // A comparison of a code with a std::errc value ends up here. remove_tree's test for
  // no_such_file_or_directory thus holds for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND alike.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<DWORD>(value)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_PATHNAME: return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED: return std::errc::permission_denied;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_BUSY:
      case ERROR_USER_MAPPED_FILE: return std::errc::device_or_resource_busy;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
      case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
      case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
      case ERROR_WRITE_PROTECT: return std::errc::read_only_file_system;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
      case ERROR_INVALID_NAME: return std::errc::invalid_argument;
      case ERROR_FILENAME_EXCED_RANGE: return std::errc::filename_too_long;
      case ERROR_NOT_READY:
      case ERROR_DEV_NOT_EXIST: return std::errc::no_such_device;
      case ERROR_CANT_RESOLVE_FILENAME: return std::errc::too_many_symbolic_link_levels;
      case ERROR_DIRECTORY: return std::errc::not_a_directory;
      case ERROR_CRC:
      case ERROR_READ_FAULT:
      case ERROR_WRITE_FAULT:
      case ERROR_GEN_FAILURE: return std::errc::io_error;
      case ERROR_NOT_SUPPORTED: return std::errc::not_supported;
      case ERROR_INVALID_HANDLE: return std::errc::bad_file_descriptor;
      // An unlisted code stands for itself in this category and so equals no std::errc value.
      default: return {value, *this};
    }
  }
};

std::error_code win32_error(DWORD code) { return {static_cast<int>(code), native_category()}; }

// Paths past the old 260-character limit reach the system in their
// "\\?\" form, which takes only whole, backslashed, absolute paths.
std::wstring native(const fs::path& path) {
  const std::wstring& text = path.native();
  // The switch comes at 240 and not 260 characters: CreateDirectoryW already stops at 248, and
  // read_dir appends "\*" after the conversion. Text that has the prefix already is left alone, so
  // it is not added twice.
  if (text.size() < 240 || text.starts_with(L"\\\\?\\")) return text;
  std::error_code error;
  fs::path whole = fs::absolute(path, error);
  // The unchanged text goes on to the system call, which then reports its own error.
  if (error) return text;
  // Behind the prefix the system no longer resolves "." and ".." or turns slashes around, so both
  // are done here first.
  std::wstring full = whole.lexically_normal().make_preferred().native();
  // A network path needs its own form: \\server\share\x loses its two leading backslashes and
  // becomes \\?\UNC\server\share\x.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A reparse point is where a symbolic link is on Linux: refused the same way.
std::error_code link_refusal() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

Kind kind_of_attributes(DWORD attributes) {
  // Tested before the folder flag, because a link to a folder carries both; the other order would
  // let remove_tree walk into the link's target.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
  return Kind::File;
}

DWORD attributes_of(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

// Also true for a link to a folder, whose own attributes include the directory flag.
bool is_folder(const std::wstring& path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs `attempt` once more without the read-only attribute when that was
// what refused it, as a POSIX rename or unlink would not look at the file's
// own permission; the attribute is put back when the second attempt fails too.
template <class Attempt>
BOOL past_read_only(const std::wstring& path, Attempt attempt) {
  if (attempt()) return TRUE;
  // Saved at once, since attributes_of may overwrite it. Callers read last_error after this
  // returns, so each failing path puts back the error of the attempt itself.
  const DWORD error = ::GetLastError();
  const DWORD attributes = attributes_of(path);
  // The second try is only for a read-only file that answered "access denied"; any other failure,
  // and any folder, is returned as it stands.
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(error);
    return FALSE;
  }
  if (!::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(error);
    return FALSE;
  }
  if (attempt()) return TRUE;
  // Kept across the call that restores the attribute, so the caller sees why the second attempt
  // failed.
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attributes);
  ::SetLastError(again);
  return FALSE;
}

// Deletes the link itself, opened as a reparse point, so that nothing it
// names is touched (a folder it names is not even emptied).
BOOL delete_link(const std::wstring& name) {
  // Without the reparse flag this would open what the link names; without backup semantics a link
  // to a folder could not be opened at all.
  Fd link(::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link.ok()) return FALSE;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof(disposition))) return FALSE;
  // The mark set above takes effect as the handle closes, so the close belongs to the deletion. It
  // returns an error code, and an empty one means success.
  return !link.close();
}

std::error_code remove_one(const fs::path& path, Kind kind) {
  const std::wstring name = native(path);
  BOOL done = FALSE;
  if (kind == Kind::Link) {
    done = delete_link(name);
  } else if (kind == Kind::Folder) {
    // Takes only an empty folder, so remove_tree has to clear the contents first.
    done = ::RemoveDirectoryW(name.c_str());
  } else {
    done = past_read_only(name, [&] { return ::DeleteFileW(name.c_str()); });
  }
  return done ? std::error_code() : last_error();
}

}  // namespace

const std::error_category& native_category() {
  // One object for the whole program, made on first use: error categories are compared by address,
  // so a second instance would make equal codes differ.
  static const Win32Category category;
  return category;
}

std::error_code last_error() { return win32_error(::GetLastError()); }

void close_native(NativeHandle handle) { ::CloseHandle(handle); }

std::error_code Fd::close() {
  // The object is emptied before the close, so the destructor does not close the handle a second
  // time.
  HANDLE handle = std::exchange(handle_, invalid_handle());
  return ::CloseHandle(handle) ? std::error_code() : last_error();
}

std::expected<Fd, std::error_code> open_file(const fs::path& path, Access access) {
  const std::wstring name = native(path);
  const bool write = access == Access::Write || access == Access::WriteKeep;
  const bool here = access != Access::Read;
  // Shared for delete and rename too, as a POSIX descriptor never stops either.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // With the reparse flag a link opens as itself instead of its target, which lets the check after
  // the open recognise it.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (here ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // OPEN_ALWAYS leaves existing content in place even for Access::Write. The file is emptied
  // further down, after the link check, so a refused link loses nothing.
  Fd fd(::CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, share, nullptr,
                      write ? OPEN_ALWAYS : OPEN_EXISTING, flags, nullptr));
  if (!fd.ok()) {
    const DWORD error = ::GetLastError();
    // A folder (or a link to one) opened as a file answers "access denied";
    // say what it is.
    const DWORD attributes = attributes_of(name);
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
      // Only for the modes that refuse links; with Access::Read a link to a folder gets the folder
      // answer on the next line.
      if (here && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unexpected(link_refusal());
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    return std::unexpected(win32_error(error));
  }
  // Asks the open handle and not the path, so the answer is about the very file that will be used,
  // even if the path is swapped in between.
  if (here) {
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(fd.get(), &facts)) return std::unexpected(last_error());
    if (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(link_refusal());
  }
  if (access == Access::Write) {
    if (auto error = truncate(fd)) return std::unexpected(error);
  }
  return fd;
}

std::expected<std::size_t, std::error_code> read_some(const Fd& fd, void* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call asks for 1 GiB at most; a request for 5 GiB comes back
  // as a short read, and the caller has to ask again.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(fd.get(), buffer, want, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // Both codes mean that no more data will come, which the caller sees as 0 bytes, the end of
    // the file.
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(win32_error(error));
  }
  return static_cast<std::size_t>(got);
}

std::error_code write_all(const Fd& fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    DWORD put = 0;
    // The same 1 GiB cap as in read_some, but here the loop goes on to the end: 2.5 GiB takes at
    // least three calls, of 1, 1 and 0.5 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
    if (!::WriteFile(fd.get(), data + written, want, &put, nullptr)) return last_error();
    // Zero bytes without an error would keep the loop running forever.
    if (put == 0) return make_error_code(FileError::WriteZero);
    written += put;
  }
  return {};
}

// FlushFileBuffers needs a handle with write access, so the file must have been opened with Write
// or WriteKeep.
std::error_code flush(const Fd& fd) { return ::FlushFileBuffers(fd.get()) ? std::error_code() : last_error(); }

std::error_code truncate(const Fd& fd) {
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the current position, so the pointer has to go to the start first. The
  // next write then begins at byte 0 as well.
  if (!::SetFilePointerEx(fd.get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(fd.get())) return last_error();
  return {};
}

// Windows has no call that drops one file's cached pages; a read-back there
// may come from the cache.
void drop_cached_pages(const Fd&) {}

std::expected<bool, std::error_code> same_file(const Fd& a, const Fd& b) {
  BY_HANDLE_FILE_INFORMATION fa{}, fb{};
  if (!::GetFileInformationByHandle(a.get(), &fa) || !::GetFileInformationByHandle(b.get(), &fb))
    return std::unexpected(last_error());
  // A file index is unique only within its volume, so the serial number must match too.
  return fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber && fa.nFileIndexHigh == fb.nFileIndexHigh &&
         fa.nFileIndexLow == fb.nFileIndexLow;
}

std::error_code sync_folder(const fs::path&) { return {}; }

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  const std::wstring source = native(from), target = native(to);
  // The read-only attribute that can block the move is that of the file being replaced, so the
  // target is passed here and not the source. Copying is not allowed in the flags: a move to
  // another volume fails, as rename does on Linux.
  const BOOL moved = past_read_only(target, [&] {
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  });
  return moved ? std::error_code() : last_error();
}

std::error_code remove_file(const fs::path& path) {
  const auto facts = path_facts(path, Follow::No);
  // When the facts cannot be read the path is tried as a file, and DeleteFileW supplies the error.
  // A folder takes the same way and is refused by that call.
  return remove_one(path, facts && facts->kind == Kind::Link ? Kind::Link : Kind::File);
}

std::expected<Facts, std::error_code> path_facts(const fs::path& path, Follow follow) {
  const std::wstring name = native(path);
  if (follow == Follow::No) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return std::unexpected(last_error());
    const Kind kind = kind_of_attributes(data.dwFileAttributes);
    // The size arrives in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. Folders and
    // links report 0.
    const std::uint64_t size = kind == Kind::File ? (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow : 0;
    return Facts{kind, size};
  }
  // Through the links: what the opened handle is. Backup semantics open
  // folders and drive roots too.
  Fd fd(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!fd.ok()) return std::unexpected(last_error());
  // Pipes and character devices such as the console have no disk file facts to ask for.
  if (::GetFileType(fd.get()) != FILE_TYPE_DISK) return Facts{Kind::Other, 0};
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!::GetFileInformationByHandle(fd.get(), &facts)) return std::unexpected(last_error());
  // Link cannot occur here, since the open above has already gone through the links.
  const Kind kind = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
  const std::uint64_t size = kind == Kind::File ? (std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow : 0;
  return Facts{kind, size};
}

std::expected<std::vector<DirEntry>, std::error_code> read_dir(const fs::path& folder, Listing listing) {
  std::vector<DirEntry> entries;
  const std::wstring name = native(folder);
  std::wstring pattern = name;
  // "D:\music" becomes "D:\music\*", while "D:\" gets no second backslash. An empty path leaves a
  // bare "*", which lists the current folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // An empty drive root has not even "." and "..".
    if (error == ERROR_FILE_NOT_FOUND && is_folder(name)) return entries;
    return std::unexpected(win32_error(error));
  }
  DWORD error = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view raw(data.cFileName);
    if (raw == L"." || raw == L"..") continue;
    std::string text = shell::narrow(raw);
    // A name with a lone surrogate has no UTF-8 form that leads back to it.
    if (shell::wide(text) != raw) continue;
    // The kind comes with the listing itself, without a further call for each entry, so the error
    // field stays empty here.
    entries.push_back({std::move(text), kind_of_attributes(data.dwFileAttributes)});
  } while (::FindNextFileW(find, &data) || (error = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES && listing == Listing::Whole) return std::unexpected(win32_error(error));
  return entries;
}

std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path& path) {
  ULARGE_INTEGER available{};
  // The first result is what the calling user may still use, which a quota can make smaller than
  // the drive's whole free space.
  if (!::GetDiskFreeSpaceExW(native(path).c_str(), &available, nullptr, nullptr)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(available.QuadPart);
}

std::FILE* open_stream(const fs::path& path) { return ::_wfopen(native(path).c_str(), L"rb"); }

bool system_random(void* bytes, std::size_t size) {
  // The null algorithm handle is valid only together with the system-preferred flag.
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::error_code create_folders(const fs::path& path) {
  if (path.empty()) return {};
  const std::wstring name = native(path);
  if (::CreateDirectoryW(name.c_str(), nullptr)) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    // A file of that name is in the way, which differs from a folder that is already there.
    return is_folder(name) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  // A missing parent: make it first, then this one.
  const fs::path parent = path.parent_path();
  // The recursion ends here at a drive root, which is its own parent, and at a relative path of
  // one part, whose parent is empty.
  if (error != ERROR_PATH_NOT_FOUND || parent.empty() || parent == path) return win32_error(error);
  if (auto failed = create_folders(parent)) return failed;
  if (::CreateDirectoryW(name.c_str(), nullptr)) return {};
  error = ::GetLastError();
  // Another process may have made the folder since the first attempt, which is as good as making
  // it here.
  if (error == ERROR_ALREADY_EXISTS && is_folder(name)) return {};
  return win32_error(error);
}

std::error_code remove_tree(const fs::path& path) {
  const auto facts = path_facts(path, Follow::No);
  // Also covers an entry inside the tree that vanished after its folder was listed.
  if (!facts) return facts.error() == std::errc::no_such_file_or_directory ? std::error_code() : facts.error();
  // Links have their own kind and skip this branch, so their targets are never listed.
  if (facts->kind == Kind::Folder) {
    auto entries = read_dir(path);
    if (!entries) return entries.error();
    // The first failure ends the work; what was removed before it stays removed.
    for (const auto& entry : *entries)
      if (auto error = remove_tree(path / shell::utf8_path(entry.name))) return error;
  }
  return remove_one(path, facts->kind);
}

}  // namespace velmora::files
