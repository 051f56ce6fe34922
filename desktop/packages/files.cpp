#include "desktop/packages/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include <sodium.h>

#include "desktop/packages/text.h"
#include "desktop/packages/fd.h"

namespace velmora {
namespace {

using files::Fd;
using files::last_error;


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

// read(2) retried while interrupted.
ssize_t read_some(int fd, void* buffer, std::size_t size) {
  ssize_t got;
  do got = ::read(fd, buffer, size);
  while (got < 0 && errno == EINTR);
  return got;
}


bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.files"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::WriteZero: return "failed to write whole buffer";
      case FileError::SameFile: return "the source and the destination are the same file";
    }
    return "file error";
  }
};

thread_local std::function<std::uint64_t()> random_override;

std::uint64_t draw_u64() {
  if (random_override) return random_override();
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint32_t, 8> seed{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
    while (filled < sizeof(seed)) {
      const ssize_t got = ::getrandom(bytes + filled, sizeof(seed) - filled, 0);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (got < 0 && errno != EINTR) {
        // No system source: fall back to what the library offers, so a name
        // part is still drawn.
        std::random_device device;
        for (auto& word : seed) word = device();
        break;
      }
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return generator();
}

#if VELMORA_DESKTOP_TEST_HOOKS
thread_local std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename_override;
thread_local std::function<void(std::chrono::milliseconds)> sleep_override;
#endif

// One rename attempt: 0 or the errno value.
int rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (rename_override) return rename_override(from, to);
#endif
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void retry_pause(std::chrono::milliseconds pause) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (sleep_override) return sleep_override(pause);
#endif
  std::this_thread::sleep_for(pause);
}

// What another program holding the target answers on Linux.
bool is_held_refusal(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

// Flushes a folder's entries, so that a new name survives a power cut.
std::error_code sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

constexpr int rename_attempts = 31;
constexpr std::chrono::milliseconds rename_pause{100};

}  // namespace

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

namespace files {

std::error_code write_all(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = ::write(fd, data + written, size - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    if (put == 0) return make_error_code(FileError::WriteZero);
    written += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(last_error());
  constexpr std::size_t piece = 262144;
  std::vector<unsigned char> buffer(piece);
  Sha256 hash;
  for (;;) {
    const ssize_t got = read_some(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return hash.finish();
}


}  // namespace files

struct Sha256::State {
  crypto_hash_sha256_state sha;
};

Sha256::Sha256() : state_(new State) {
  // The hash itself needs no set-up, but the library asks for one call first.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_hash_sha256_init(&state_->sha);
}

Sha256::~Sha256() { delete state_; }

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_->sha, static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state_->sha, digest.data());
  return digest;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

namespace files {

bool is_plain_file(std::uint64_t expected_size, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return expected_size == 0 || static_cast<std::uint64_t>(st.st_size) == expected_size;
}

bool digest_matches(const std::expected<Sha256Digest, std::error_code>& digest, std::string_view expected_hex) {
  return digest && hex_string(*digest) == expected_hex;
}

std::vector<std::string> list_dir(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DirHandle dir(folder);
  if (!dir.get()) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw(entry->d_name);
    if (is_dot_entry(raw)) continue;
    if (auto name = dir_entry_name(raw)) names.push_back(std::move(*name));
  }
  return names;
}

std::expected<std::vector<std::string>, std::error_code> walk_files(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::vector<std::pair<std::filesystem::path, std::string>> pending{{folder, ""}};
  while (!pending.empty()) {
    auto [path, prefix] = std::move(pending.back());
    pending.pop_back();
    DirHandle dir(path);
    if (!dir.get()) return std::unexpected(last_error());
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(last_error());
        break;
      }
      const std::string_view raw(entry->d_name);
      if (is_dot_entry(raw)) continue;
      const auto name = dir_entry_name(raw);
      if (!name) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
      const std::string relative = prefix.empty() ? *name : prefix + "/" + *name;
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(path / *name, relative);
      } else if (S_ISREG(st.st_mode)) {
        files.push_back(relative);
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<void, std::error_code> copy_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination) {
  if (destination.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(last_error());
  // Not truncated on opening: a destination that is the source itself (the
  // same path, or a hard link) must keep its bytes.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.ok()) return std::unexpected(last_error());
  struct stat in_st {}, out_st {};
  if (::fstat(in.get(), &in_st) != 0 || ::fstat(out.get(), &out_st) != 0) return std::unexpected(last_error());
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
    return std::unexpected(make_error_code(FileError::SameFile));
  if (::ftruncate(out.get(), 0) != 0) return std::unexpected(last_error());
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = read_some(in.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    if (auto error = files::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)))
      return std::unexpected(error);
  }
  if (::fsync(out.get()) != 0) return std::unexpected(last_error());
  if (auto error = out.close()) return std::unexpected(error);
  return {};
}

std::string random_name_part(std::uint64_t drawn) {
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(drawn >> (8 * (bytes.size() - 1 - i)));
  return hex_string(bytes);
}

std::string random_u64() { return random_name_part(draw_u64()); }

std::uint64_t random_draw() { return draw_u64(); }

std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    const int error = rename_once(from, to);
    if (error == 0) return {};
    if (!is_held_refusal(error) || attempt == rename_attempts)
      return std::unexpected(std::error_code(error, std::system_category()));
    retry_pause(rename_pause);
  }
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::string_view name_part) {
  std::filesystem::path temp = path;
  const std::string suffix = "tmp-" + std::string(name_part);
  if (path.has_extension()) return temp.replace_extension(suffix);
  return temp += "." + suffix;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temp = atomic_temp_path(path, random_u64());
  const auto written = [&]() -> std::error_code {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.ok()) return last_error();
    if (auto error = files::write_all(out.get(), bytes.data(), bytes.size())) return error;
    if (::fsync(out.get()) != 0) return last_error();
    if (auto error = out.close()) return error;
    if (auto moved = rename_with_retry(temp, path); !moved) return moved.error();
    return {};
  }();
  if (written) {
    ::unlink(temp.c_str());
    return std::unexpected(written);
  }
  // The content is in place whatever the folder flush answers; a failure
  // there only weakens the guarantee across a power cut, and reporting it
  // would tell the caller the write failed when it did not.
  (void)sync_folder(path.parent_path());
  return {};
}

}  // namespace files

std::optional<std::string> dir_entry_name(std::string_view raw_name) {
  if (!is_valid_utf8(raw_name)) return std::nullopt;
  return std::string(raw_name);
}

bool is_plain_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, std::error_code> read_text_file_capped(const std::filesystem::path& path,
                                                                  std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(last_error());
  std::string text;
  std::array<char, 65536> buffer;
  while (text.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - text.size());
    const ssize_t got = read_some(fd.get(), buffer.data(), want);
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

namespace testing {

void set_thread_random_source(std::function<std::uint64_t()> source) { random_override = std::move(source); }

#if VELMORA_DESKTOP_TEST_HOOKS
void set_thread_rename(std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename) {
  rename_override = std::move(rename);
}
void set_thread_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
  sleep_override = std::move(sleep);
}
#endif

}  // namespace testing
}  // namespace velmora
