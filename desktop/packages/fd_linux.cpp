/*
 * Carries out the file layer with POSIX calls, turning errno into a std::error_code through
 * last_error right after a call fails, before another call can overwrite it. open_file returns an
 * Fd that owns the descriptor, and the read, write, flush and compare functions only borrow it.
 * For a replaced file to outlast a power cut the order is write, flush, rename, then sync_folder
 * on its folder.
 */
#include "desktop/packages/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/packages/files.h"

namespace velmora::files {
namespace {

Kind kind_of_mode(mode_t mode) {
  // Link comes only from facts read without following links; sockets, pipes and devices end up as
  // Other.
  if (S_ISLNK(mode)) return Kind::Link;
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISREG(mode)) return Kind::File;
  return Kind::Other;
}

class DirHandle {
 public:
  explicit DirHandle(const std::filesystem::path& folder) : dir_(::opendir(folder.c_str())) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

std::error_code last_error() { return {errno, std::system_category()}; }

const std::error_category& native_category() { return std::system_category(); }

void close_native(NativeHandle handle) { ::close(handle); }

std::error_code Fd::close() {
  // The descriptor leaves the object first, so the destructor cannot close the same number again
  // after it has gone to another file. Linux frees it even when close reports an error, so there
  // is no second try.
  const int fd = std::exchange(handle_, invalid_handle());
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, Access access) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::Read: flags |= O_RDONLY; break;
    // O_NOFOLLOW looks only at the last part of the path: a link there fails with ELOOP, links
    // among the parent folders are still followed.
    case Access::ReadHere: flags |= O_RDONLY | O_NOFOLLOW; break;
    case Access::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case Access::WriteKeep: flags |= O_WRONLY | O_CREAT | O_NOFOLLOW; break;
  }
  Fd fd(::open(path.c_str(), flags, 0666));
  if (!fd.ok()) return std::unexpected(last_error());
  return fd;
}

std::expected<std::size_t, std::error_code> read_some(const Fd& fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code write_all(const Fd& fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = ::write(fd.get(), data + written, size - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    // Without this a write that takes no bytes and sets no error would repeat forever.
    if (put == 0) return make_error_code(FileError::WriteZero);
    written += static_cast<std::size_t>(put);
  }
  return {};
}

std::error_code flush(const Fd& fd) { return ::fsync(fd.get()) == 0 ? std::error_code() : last_error(); }

std::error_code truncate(const Fd& fd) { return ::ftruncate(fd.get(), 0) == 0 ? std::error_code() : last_error(); }

// A length of 0 reaches to the end of the file. Pages not yet written out stay cached, so flush
// has to come first; a failure here is ignored.
void drop_cached_pages(const Fd& fd) { (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); }

std::expected<bool, std::error_code> same_file(const Fd& a, const Fd& b) {
  struct stat sa {}, sb {};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return std::unexpected(last_error());
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare file name is empty, which here means the current folder.
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return last_error();
  return flush(fd);
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return error;
}

std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error;
}

std::expected<Facts, std::error_code> path_facts(const std::filesystem::path& path, Follow follow) {
  struct stat st {};
  const int result = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) return std::unexpected(last_error());
  return Facts{kind_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::vector<DirEntry>, std::error_code> read_dir(const std::filesystem::path& folder, Listing listing) {
  std::vector<DirEntry> entries;
  DirHandle dir(folder);
  if (!dir.get()) return std::unexpected(last_error());
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; the
    // fstatat below may have left an old value in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0 && listing == Listing::Whole) return std::unexpected(last_error());
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    auto name = dir_entry_name(raw);
    if (!name) continue;
    // An entry whose facts cannot be read is Missing with the reason; the
    // caller decides whether that ends its work.
    struct stat st {};
    // Looked up relative to the open folder, so the entry comes from the folder being listed even
    // if its path changes meanwhile.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back({std::move(*name), kind_of_mode(st.st_mode)});
    } else {
      entries.push_back({std::move(*name), Kind::Missing, last_error()});
    }
  }
  return entries;
}

std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  struct statvfs facts {};
  if (::statvfs(path.c_str(), &facts) != 0) return std::unexpected(last_error());
  // Blocks open to ordinary users times the fragment size, widened to 64 bits first: 1000 blocks
  // of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
}

std::FILE* open_stream(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

bool system_random(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so each round asks for the rest;
  // a size of 0 succeeds at once.
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::files
