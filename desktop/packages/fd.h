// The file layer under the package code: an open file closed on every path
// out, and the few system calls the installs make (open without following
// links, flush to the device, replace by rename, list a folder without
// following links, free space). POSIX calls on Linux, the wide Win32 calls
// on Windows; the guarantees are the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::files {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline NativeHandle invalid_handle() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
#else
using NativeHandle = int;
inline NativeHandle invalid_handle() { return -1; }
#endif

// The calling thread's last system error (errno, or GetLastError on Windows,
// whose codes compare equal to the std::errc values they mean).
std::error_code last_error();

// The category of the system's own error numbers.
const std::error_category& native_category();

void close_native(NativeHandle handle);

class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeHandle handle) : handle_(handle) {}
  ~Fd() {
    if (ok()) close_native(handle_);
  }
  Fd(Fd&& other) noexcept : handle_(std::exchange(other.handle_, invalid_handle())) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  NativeHandle get() const { return handle_; }
  bool ok() const { return handle_ != invalid_handle(); }
  // Closes now, reporting the failure a deferred close would hide.
  std::error_code close();

 private:
  NativeHandle handle_ = invalid_handle();
};

enum class Access {
  Read,          // links followed
  ReadHere,      // a link (a reparse point on Windows) is refused
  Write,         // created or emptied; a link is refused
  WriteKeep,     // created or opened as it is; a link is refused
};

std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, Access access);

// Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
std::expected<std::size_t, std::error_code> read_some(const Fd& fd, void* buffer, std::size_t size);

// Every byte, retrying short and interrupted writes.
std::error_code write_all(const Fd& fd, const char* data, std::size_t size);

// The file's bytes and its facts on the device, not only in the cache.
std::error_code flush(const Fd& fd);

// Cuts the file to no bytes.
std::error_code truncate(const Fd& fd);

// Forgets the file's cached pages where the system allows it, so that the
// next read comes from the device.
void drop_cached_pages(const Fd& fd);

// Both are one file (the same path or a hard link).
std::expected<bool, std::error_code> same_file(const Fd& a, const Fd& b);

// Flushes a folder's entries, so that a new name survives a power cut.
// Windows flushes names with the rename itself (write-through).
std::error_code sync_folder(const std::filesystem::path& folder);

// One attempt to move `from` onto `to`, replacing a file there, written
// through to the device.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a link itself, never what a link names. On Windows a
// read-only file is removed too, as unlink does on Linux.
std::error_code remove_file(const std::filesystem::path& path);

// Creates the folder and its missing parents; an existing folder is no error.
// On Windows paths past the old 260-character limit are taken too.
std::error_code create_folders(const std::filesystem::path& path);

// Removes a folder with all it holds (or a file), entering no link: a link
// inside goes itself, what it names stays. A missing path is no error.
std::error_code remove_tree(const std::filesystem::path& path);

enum class Kind { Missing, Folder, File, Link, Other };

struct Facts {
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
};

enum class Follow { No, Yes };

// What the path is; with Follow::No a link (any reparse point on Windows:
// symbolic links, junctions, mount points) is Kind::Link. A missing path is
// the error, not Kind::Missing.
std::expected<Facts, std::error_code> path_facts(const std::filesystem::path& path, Follow follow);

// Kind::Missing for a path that cannot be read.
inline Kind kind_of(const std::filesystem::path& path, std::uint64_t* size = nullptr) {
  const auto facts = path_facts(path, Follow::No);
  if (!facts) return Kind::Missing;
  if (size) *size = facts->size;
  return facts->kind;
}

struct DirEntry {
  std::string name;        // UTF-8
  Kind kind;               // links not followed; Missing when its facts could not be read
  std::error_code error{};  // why its facts could not be read (gone since the listing, no access)
};

// Whether a listing that breaks off after the folder was opened is an error
// or gives the entries read so far.
enum class Listing { Whole, UpToAFailure };

// The folder's entries in the system's order without "." and "..";
// names that are not Unicode text are left out.
std::expected<std::vector<DirEntry>, std::error_code> read_dir(const std::filesystem::path& folder,
                                                               Listing listing = Listing::Whole);

// The bytes free for this user on the path's drive.
std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);

// A C stream for reading the file in binary, or none with errno set.
std::FILE* open_stream(const std::filesystem::path& path);

// Fills the bytes from the system's random source; false when there is none.
bool system_random(void* bytes, std::size_t size);

}  // namespace velmora::files
