/*
 * Puts one set of file calls over two systems, Win32 handles in the first half and POSIX calls in
 * the second. On Windows, open checks the handle it already holds and then wraps it in a C runtime
 * descriptor, from which flush and open_facts get the handle back. Win32 errors become errno
 * values, so callers read one kind of error. link_status and link_facts look at a path, which may
 * change before open runs; open_facts describes the very file a descriptor holds.
 */
#include "desktop/github/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::github::file_open {

#ifdef _WIN32

namespace {

// Several Windows errors share one errno value: a file locked by another process and one denied by
// permissions both give EACCES. Codes not listed become EIO.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

int fail(DWORD error) {
  errno = errno_of(error);
  return -1;
}

}  // namespace

int open(const std::filesystem::path& path, Mode mode) {
  DWORD access = mode == Mode::Read || mode == Mode::ReadNoLink ? GENERIC_READ : GENERIC_WRITE;
  // Replace uses OPEN_ALWAYS rather than CREATE_ALWAYS, so an existing file keeps its bytes until
  // the link and folder checks have passed; SetEndOfFile empties it after them.
  DWORD disposition = mode == Mode::CreateNew ? CREATE_NEW : mode == Mode::Replace ? OPEN_ALWAYS : OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // With this flag a link is opened as itself, so it can be refused.
  if (mode != Mode::Read) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Null security attributes keep child processes from inheriting the handle. The share flags let
  // others read, write, rename or delete the file while it is open.
  HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    // Saved first, because CloseHandle may overwrite the thread's last error.
    DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    return fail(error);
  }
  if (mode != Mode::Read && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    errno = ELOOP;
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    errno = EISDIR;
    return -1;
  }
  // A fresh handle stands at position 0, so setting the end there cuts the file to nothing.
  if (mode == Mode::Replace && !::SetEndOfFile(handle)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    return fail(error);
  }
  // On success the descriptor owns the handle, and closing the descriptor closes both. On failure
  // the handle is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   (access == GENERIC_READ ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

std::FILE* open_stream(const std::filesystem::path& path, bool write) {
  return ::_wfopen(path.c_str(), write ? L"wbN" : L"rbN");
}

int flush(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // FlushFileBuffers needs write access, so a descriptor opened for reading fails here with
  // EACCES.
  return ::FlushFileBuffers(handle) ? 0 : fail(::GetLastError());
}

std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // Any reparse point is answered as a symlink. A failed lookup falls through to symlink_status,
  // which sets `error`.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error.clear();
    return std::filesystem::file_status(std::filesystem::file_type::symlink);
  }
  return std::filesystem::symlink_status(path, error);
}

std::optional<Facts> link_facts(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    fail(::GetLastError());
    return std::nullopt;
  }
  Facts facts;
  facts.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link to a folder carries both attribute bits; the link wins, so at most one of the three
  // flags is true.
  facts.folder = !facts.link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.link && !facts.folder;
  // The cast precedes the shift because a DWORD has 32 bits: high 1 and low 5 give 4294967301.
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return facts;
}

std::optional<Facts> open_facts(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    errno = EBADF;
    return std::nullopt;
  }
  Facts facts;
  facts.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.folder = !facts.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A descriptor can also hold a pipe or a console, so the attributes alone do not prove a regular
  // file.
  facts.regular = !facts.link && !facts.folder && ::GetFileType(handle) == FILE_TYPE_DISK;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return facts;
}

#else

int open(const std::filesystem::path& path, Mode mode) {
  switch (mode) {
    case Mode::Read: return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // O_NONBLOCK lets the open of a pipe without a writer return at once; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    case Mode::ReadNoLink: return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_EXCL refuses an existing link wherever it points, with EEXIST rather than ELOOP.
    case Mode::CreateNew: return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    case Mode::Replace: return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    case Mode::Update: return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  errno = EINVAL;
  return -1;
}

std::FILE* open_stream(const std::filesystem::path& path, bool write) {
  return std::fopen(path.c_str(), write ? "wbe" : "rbe");
}

int flush(int fd) { return ::fsync(fd); }

std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::symlink_status(path, error);
}

namespace {
Facts facts_of(const struct stat& info) {
  // Filled by position, so the order must stay that of the fields in Facts.
  return Facts{S_ISLNK(info.st_mode), S_ISDIR(info.st_mode), S_ISREG(info.st_mode),
               static_cast<std::uint64_t>(info.st_size)};
}
}  // namespace

std::optional<Facts> link_facts(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return facts_of(info);
}

std::optional<Facts> open_facts(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return facts_of(info);
}

#endif

}  // namespace velmora::github::file_open
