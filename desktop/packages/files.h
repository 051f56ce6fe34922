// Small file helpers for hashing, listing, copying and naming files. They
// keep no state and log nothing; callers word the system errors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora {

using Sha256Digest = std::array<std::uint8_t, 32>;


// A running SHA-256 over pieces of bytes: OpenSSL's on Linux, libsodium's on
// Windows, where the program links no OpenSSL.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

// Two lower-case hex digits per byte, the high nibble first.
std::string hex_string(std::span<const std::uint8_t> bytes);

// The helpers below live in `files`; call them qualified (files::copy_file),
// since argument lookup on paths also finds std::filesystem's own copy_file.
namespace files {

// SHA-256 of the file's bytes, read 256 KiB at a time into one buffer.
std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path);

// True when the path (links followed) is a regular file whose length is
// `expected_size`, or of any length when that is 0.
bool is_plain_file(std::uint64_t expected_size, const std::filesystem::path& path);

// The digest's lower-case hex equals `expected_hex` byte for byte; false
// when the hash failed.
bool digest_matches(const std::expected<Sha256Digest, std::error_code>& digest, std::string_view expected_hex);

// The folder's entry names in the system's order (folders, files and links
// alike), without "." and ".."; names that are not UTF-8 are left out. A
// folder that cannot be read gives an empty list.
std::vector<std::string> list_dir(const std::filesystem::path& folder);

// Every regular file below the folder as a '/'-joined relative path, sorted
// by bytes. Links are neither listed nor entered, and neither are other
// special files (pipes, sockets, devices), which no package holds. The first
// system error ends the walk.
std::expected<std::vector<std::string>, std::error_code> walk_files(const std::filesystem::path& folder);

// Copies the bytes of one file, creating the destination's missing parent
// folders and replacing an existing file's content, then flushes it to the
// device. A destination that is a link, or the source file itself, is
// refused rather than written through.
std::expected<void, std::error_code> copy_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination);

// Moves `from` onto `to`, replacing a file there. A refusal for permission
// (EACCES, EPERM) or a busy target (EBUSY), which another program holding the
// file gives (on Windows: access denied, a sharing or a lock violation), is tried again every 100 ms, at most 31 attempts in all; any
// other error returns at once. Blocks for up to about 3 s: worker threads
// only. Gives the last attempt's error.
std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Replaces the file's content so that a reader sees the old bytes or the new,
// never a part: the bytes go to a sibling "<stem>.tmp-<12 hex>", are flushed
// to the device, and the sibling is moved over the path with
// `rename_with_retry`; the folder is flushed too, so the new name survives a
// power cut. On failure the sibling is removed and the old file is untouched.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling `write_file_atomic` writes for a drawn name part.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::string_view name_part);

// 12 lower-case hex digits (48 random bits) for temporary names, from the
// calling thread's own generator.
std::string random_u64();
// 64 random bits from the same generator.
std::uint64_t random_draw();
// The name part for a drawn number: its low 48 bits, zero-padded.
std::string random_name_part(std::uint64_t drawn);

}  // namespace files

// An entry's name as text, or none when it is not UTF-8.
std::optional<std::string> dir_entry_name(std::string_view raw_name);

// The path is a folder itself, not a link to one.
bool is_plain_dir(const std::filesystem::path& path);

// At most `limit` bytes of the file as UTF-8 text; later bytes are never
// read. Text that is not UTF-8 gives std::errc::illegal_byte_sequence.
std::expected<std::string, std::error_code> read_text_file_capped(const std::filesystem::path& path,
                                                                  std::size_t limit);

// The errors these helpers make themselves.
enum class FileError {
  WriteZero = 1,  // a write took no bytes
  SameFile,       // copy_file's source and destination are one file
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError error);

namespace testing {

// Replaces the calling thread's random draws while set; an empty function
// restores the generator.
void set_thread_random_source(std::function<std::uint64_t()> source);

#if VELMORA_DESKTOP_TEST_HOOKS
// Replace the calling thread's rename (answering no error or the system's)
// and the pause between retries while set; empty functions restore the
// system's.
void set_thread_rename(
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename);
void set_thread_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep);
#endif

}  // namespace testing
}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::FileError> : std::true_type {};
