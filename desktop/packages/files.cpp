/*
 * Gives package code its file work: hashing, listing, walking, copying and replacing files, with
 * system failures handed back as error codes. The read loops share one pattern: a descriptor from
 * open_file, then read_some until it answers zero bytes, and the first error ends the call. An
 * atomic write ties several parts together: a random draw becomes a name part, the name part a
 * temporary sibling, and the sibling is flushed, closed and renamed over the target with retries.
 * The random generator and the test replacements are kept per thread, so one thread's settings do
 * not reach another.
 */
#include "desktop/packages/files.h"

#include <algorithm>
#include <new>
#include <random>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <sodium.h>
#else
#include <openssl/evp.h>
#endif

#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/text.h"

namespace velmora {
namespace {

using files::Access;
using files::Follow;
using files::Kind;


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
  // Seeded once per thread, at that thread's first draw without an override: 8 words of 32 bits,
  // 256 bits in all, are mixed by seed_seq into the generator's larger state. Being thread_local,
  // it needs no lock. A Mersenne Twister is predictable, so its numbers suit names, not secrets.
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint32_t, 8> seed{};
    if (!files::system_random(seed.data(), sizeof(seed))) {
      // No system source: fall back to what the library offers, so a name
      // part is still drawn.
      std::random_device device;
      for (auto& word : seed) word = device();
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return generator();
}

#if VELMORA_DESKTOP_TEST_HOOKS
thread_local std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename_override;
thread_local std::function<void(std::chrono::milliseconds)> sleep_override;
#endif

std::error_code rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (rename_override) return rename_override(from, to);
#endif
  return files::rename_replacing(from, to);
}

void retry_pause(std::chrono::milliseconds pause) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (sleep_override) return sleep_override(pause);
#endif
  std::this_thread::sleep_for(pause);
}

// What another program holding the target answers: EACCES, EPERM or EBUSY
// on Linux; access denied, a sharing or a lock violation on Windows.
bool is_held_refusal(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::device_or_resource_busy;
}

// 31 attempts have 30 pauses of 100 ms between them, so a target that stays held costs about 3
// seconds before the error is returned.
constexpr int rename_attempts = 31;
constexpr std::chrono::milliseconds rename_pause{100};

}  // namespace

// Error categories are compared by address, so every caller must get this one static object; a
// second instance would make equal FileError codes compare as different.
const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

// Found by argument lookup when a FileError is turned into a std::error_code. The enumerators
// start at 1 because a code with the value 0 reads as success.
std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

namespace files {

std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path) {
  auto fd = open_file(path, Access::Read);
  if (!fd) return std::unexpected(fd.error());
  constexpr std::size_t piece = 262144;
  std::vector<unsigned char> buffer(piece);
  Sha256 hash;
  for (;;) {
    const auto got = read_some(*fd, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hash.update(buffer.data(), *got);
  }
  return hash.finish();
}


}  // namespace files

#ifdef _WIN32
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
#else
// OpenSSL's SHA-256 uses the processor's SHA instructions: hashing must keep
// up with a fast link and a fast drive.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
};

Sha256::Sha256() : state_(new State) {
  // The destructor does not run when a constructor throws, so both the context and the state are
  // released here by hand. EVP_MD_CTX_free accepts null, which covers the case where the context
  // itself could not be made.
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->context);
    delete state_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->context, data, size); }

// OpenSSL allows no further update after the final call without a new init, so an object yields
// one digest. The 32-byte array is exactly the size SHA-256 writes.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}
#endif

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // 0xA7 gives 'a' from the shift by 4 and '7' from the mask. Small bytes keep both digits, so
  // 0x05 becomes "05" and a 32-byte digest is always 64 characters.
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

namespace files {

bool is_plain_file(std::uint64_t expected_size, const std::filesystem::path& path) {
  const auto facts = path_facts(path, Follow::Yes);
  if (!facts || facts->kind != Kind::File) return false;
  return expected_size == 0 || facts->size == expected_size;
}

bool digest_matches(const std::expected<Sha256Digest, std::error_code>& digest, std::string_view expected_hex) {
  return digest && hex_string(*digest) == expected_hex;
}

std::vector<std::string> list_dir(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // What was read before a listing broke off still counts: backup numbers
  // and the old-folder search rest on it.
  auto entries = read_dir(folder, Listing::UpToAFailure);
  if (!entries) return names;
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

std::expected<std::vector<std::string>, std::error_code> walk_files(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  // Folders still to read, each with its path relative to the start. Taking from the back visits
  // them in no useful order, which the sort at the end makes up for; an explicit stack also keeps
  // deep trees off the call stack.
  std::vector<std::pair<std::filesystem::path, std::string>> pending{{folder, ""}};
  while (!pending.empty()) {
    auto [path, prefix] = std::move(pending.back());
    pending.pop_back();
    auto entries = read_dir(path);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      // A file left out unseen would be lost from what the walk feeds.
      if (entry.error) return std::unexpected(entry.error);
      const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      if (entry.kind == Kind::Folder) {
        pending.emplace_back(path / shell::utf8_path(entry.name), relative);
      } else if (entry.kind == Kind::File) {
        files.push_back(relative);
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Unlike write_file_atomic this writes in place: an error after the truncation leaves the
// destination with only part of the bytes, so do not use it where the old content must survive a
// failure.
std::expected<void, std::error_code> copy_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination) {
  if (destination.has_parent_path()) {
    if (auto error = files::create_folders(destination.parent_path())) return std::unexpected(error);
  }
  auto in = open_file(source, Access::Read);
  if (!in) return std::unexpected(in.error());
  // Not truncated on opening: a destination that is the source itself (the
  // same path, or a hard link) must keep its bytes.
  auto out = open_file(destination, Access::WriteKeep);
  if (!out) return std::unexpected(out.error());
  const auto same = same_file(*in, *out);
  if (!same) return std::unexpected(same.error());
  if (*same) return std::unexpected(make_error_code(FileError::SameFile));
  if (auto error = truncate(*out)) return std::unexpected(error);
  std::array<char, 8192> buffer;
  for (;;) {
    const auto got = read_some(*in, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto error = write_all(*out, buffer.data(), *got)) return std::unexpected(error);
  }
  if (auto error = flush(*out)) return std::unexpected(error);
  if (auto error = out->close()) return std::unexpected(error);
  return {};
}

std::string random_name_part(std::uint64_t drawn) {
  std::array<std::uint8_t, 6> bytes{};
  // The first byte comes from bits 40 to 47 and the last from bits 0 to 7, so the text reads as
  // the number does: 0x0123456789ABCDEF gives "456789abcdef", its top 16 bits dropped.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(drawn >> (8 * (bytes.size() - 1 - i)));
  return hex_string(bytes);
}

std::string random_u64() { return random_name_part(draw_u64()); }

std::uint64_t random_draw() { return draw_u64(); }

std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    const std::error_code error = rename_once(from, to);
    if (!error) return {};
    // An error that waiting is not expected to cure, such as a missing source, returns at the
    // first attempt; the last attempt returns without another pause.
    if (!is_held_refusal(error) || attempt == rename_attempts) return std::unexpected(error);
    retry_pause(rename_pause);
  }
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path, std::string_view name_part) {
  std::filesystem::path temp = path;
  const std::string suffix = "tmp-" + std::string(name_part);
  // "state.json" with the part "0a1b2c3d4e5f" becomes "state.tmp-0a1b2c3d4e5f", where
  // replace_extension puts in the dot; "state" without an extension gets ".tmp-0a1b2c3d4e5f"
  // appended. Either way the sibling stays in the target's own folder, so the later rename does
  // not have to cross to another one.
  if (path.has_extension()) return temp.replace_extension(suffix);
  return temp += "." + suffix;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temp = atomic_temp_path(path, random_u64());
  // The steps run in a lambda so that every failure leaves through one place, where the sibling is
  // deleted and the first error kept. The flush must precede the rename: otherwise a power cut
  // could leave the new name on content that never reached the device. The explicit close reports
  // late write errors and releases the file before it is moved.
  const auto written = [&]() -> std::error_code {
    auto out = open_file(temp, Access::Write);
    if (!out) return out.error();
    if (auto error = write_all(*out, bytes.data(), bytes.size())) return error;
    if (auto error = flush(*out)) return error;
    if (auto error = out->close()) return error;
    if (auto moved = rename_with_retry(temp, path); !moved) return moved.error();
    return {};
  }();
  if (written) {
    (void)remove_file(temp);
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
  return files::kind_of(path) == files::Kind::Folder;
}

std::expected<std::string, std::error_code> read_text_file_capped(const std::filesystem::path& path,
                                                                  std::size_t limit) {
  auto fd = files::open_file(path, files::Access::Read);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  std::array<char, 65536> buffer;
  while (text.size() < limit) {
    // Never asks for more than the limit leaves: with a limit of 100000 the first read wants 65536
    // bytes and, if it was filled, the next wants 34464. A limit of 0 reads nothing and gives
    // empty text.
    const std::size_t want = std::min(buffer.size(), limit - text.size());
    const auto got = files::read_some(*fd, buffer.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    text.append(buffer.data(), *got);
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

namespace testing {

// Only the calling thread's draws change, so the thread that set a source must also be the one
// that clears it.
void set_thread_random_source(std::function<std::uint64_t()> source) { random_override = std::move(source); }

#if VELMORA_DESKTOP_TEST_HOOKS
void set_thread_rename(
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename) {
  rename_override = std::move(rename);
}
void set_thread_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
  sleep_override = std::move(sleep);
}
#endif

}  // namespace testing
}  // namespace velmora
