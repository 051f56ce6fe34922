/*
 * Sends one file to a device as a signed, streamed request once a session is open. The file is
 * read twice: first for its length and SHA-256 digest, which the request declares up front, then
 * piece by piece as the body. While the body is read, a ticker compares the bytes handed over with
 * those last reported, and either reports progress or ends the transfer as stalled. The stream and
 * the ticker leave their reasons in locals of upload_blocking, which picks the final error from
 * them after signed_stream returns.
 */
#include "desktop/link/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/link/crypto.h"
#include "desktop/packages/files.h"

namespace velmora::vornapi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t piece_size = 65536;
constexpr std::chrono::milliseconds watch_every{100};
constexpr std::string_view link_target = "vorndesk_core::vornapi::upload";

Error read_error(const std::filesystem::path& path, std::string_view why) { return io_error("cannot read", path, why); }
Error read_error(const std::filesystem::path& path, int error) { return read_error(path, std::strerror(error)); }

// Sole owner of a descriptor. Copying is deleted because a second owner would close the same
// number again, perhaps after it was reused for another file; sharing goes through shared_ptr
// instead.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

#ifdef _WIN32
// The wide path as it stands (never through the ANSI code page), in binary
// mode, not inherited by the app's children.
int open_read(const std::filesystem::path& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
using FileInfo = struct ::_stat64;
int file_info(int fd, FileInfo& info) { return ::_fstat64(fd, &info); }
#else
int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
using FileInfo = struct ::stat;
int file_info(int fd, FileInfo& info) { return ::fstat(fd, &info); }
#endif

// The type check runs on the open descriptor rather than the path, so it is about the very file
// that will be read. The early returns close the descriptor through Fd.
Result<std::shared_ptr<Fd>> open_file(const std::filesystem::path& path) {
  auto fd = std::make_shared<Fd>(open_read(path));
  if (fd->fd < 0) return std::unexpected(read_error(path, errno));
  FileInfo info{};
  if (file_info(fd->fd, info) != 0) return std::unexpected(read_error(path, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_error(path, "not a plain file"));
  return fd;
}

// A read of up to `size` bytes that retries interruptions; -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
#ifdef _WIN32
    // _read takes an unsigned count and returns an int, so a request is capped at 1 GiB, which
    // fits both.
    const ssize_t got = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
#else
    const ssize_t got = ::read(fd, buffer, size);
#endif
    if (got >= 0 || errno != EINTR) return got;
  }
}

struct Hashed {
  std::uint64_t size = 0;
  std::string digest;
};

// Reads from the current offset to the end and leaves the descriptor there. The size is the sum of
// the bytes hashed, so size and digest describe the same data.
Result<Hashed> hash_file(int fd, const std::filesystem::path& path) {
  Sha256 sha;
  auto buffer = std::make_unique<char[]>(piece_size);
  Hashed hashed;
  for (;;) {
    const ssize_t got = read_some(fd, buffer.get(), piece_size);
    if (got < 0) return std::unexpected(read_error(path, errno));
    if (got == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(got));
    hashed.size += static_cast<std::uint64_t>(got);
  }
  const Sha256Digest digest = sha.finish();
  hashed.digest = hex_lower(std::span<const unsigned char>(digest.data(), digest.size()));
  return hashed;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Plain char may be signed: without the cast a byte such as 0xC3 could be negative and index
    // outside the hex table. As it is, 0xC3 becomes "%C3" and a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

// The name "my app.zip" with drive "E:" gives "/api/upload?name=my%20app.zip&drive=E%3A"; an empty
// drive leaves its parameter out.
std::string upload_target(std::string_view name, std::string_view drive) {
  std::string target = "/api/upload?name=" + percent_encode(name);
  if (!drive.empty()) target += "&drive=" + percent_encode(drive);
  return target;
}

Result<nlohmann::ordered_json> upload_blocking(VornClient& link, Connection& connection, const Ipv4& address,
                                               std::string_view token, const UploadFile& file,
                                               const UploadProgress& progress) {
  if (auto opened = open_session(link, connection, address, token); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto first = open_file(file.path);
  if (!first) return std::unexpected(std::move(first.error()));
  auto hashed = hash_file((*first)->fd, file.path);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  // Hashing left the offset at the end; without the rewind the first body read would get nothing
  // and fail as a shortened file.
  if (::lseek((*first)->fd, 0, SEEK_SET) != 0) return std::unexpected(read_error(file.path, errno));

  // Bytes handed to the connection in the current attempt; only the body
  // stream adds to it, the watcher reads it.
  std::uint64_t sent = 0;
  std::uint64_t reported = 0;
  Clock::time_point moved = Clock::now();
  bool stalled = false;
  const std::uint64_t total = hashed->size;
  std::optional<std::string> body_failure;

  // Every report also restarts the stall clock, even when no progress callback is set.
  const auto report = [&](std::uint64_t count) {
    reported = count;
    moved = Clock::now();
    if (progress) progress(count, total);
  };
  const Ticker watcher{watch_every, [&]() -> std::optional<Error> {
                         // Movement is checked before time, so bytes that arrived since the last
                         // tick count as progress even if the timeout has passed meanwhile.
                         if (sent != reported) {
                           report(sent);
                         } else if (Clock::now() - moved > link.stall_timeout) {
                           stalled = true;
                           return Error(ErrorCode::Offline, "stalled");
                         }
                         return std::nullopt;
                       }};

  // The first open takes the handle that was hashed. Moving from the shared_ptr leaves it null,
  // which is how a later open knows it must open the file again.
  std::shared_ptr<Fd> pending = std::move(*first);
  StreamedBody body{.content_type = "application/zip",
                    .size = total,
                    .digest = hashed->digest,
                    .open = {},
                    .tickers = std::span<const Ticker>(&watcher, 1)};
  // The lambda refers to locals of this function, so the body must not be used after it returns.
  body.open = [&]() -> Result<BodySource> {
    std::shared_ptr<Fd> fd = std::move(pending);
    if (!fd) {
      // A renewal sends the file again from a fresh handle; it must still be
      // the file that was hashed, at least in length.
      auto again = open_file(file.path);
      if (!again) return std::unexpected(std::move(again.error()));
      fd = std::move(*again);
      FileInfo info{};
      if (file_info(fd->fd, info) != 0) return std::unexpected(read_error(file.path, errno));
      if (static_cast<std::uint64_t>(info.st_size) != total) {
        return std::unexpected(read_error(file.path, "the file changed after it was checked"));
      }
    }
    // Each attempt counts from zero, so the callback can see progress fall back to 0, and the
    // stall clock starts afresh.
    sent = 0;
    report(0);
    // The handle is captured by value, which keeps it open as long as the source exists;
    // everything else is by reference.
    return BodySource([&, fd](std::span<char> buffer) -> std::optional<std::size_t> {
      const ssize_t got = read_some(fd->fd, buffer.data(), std::min(buffer.size(), piece_size));
      if (got < 0) {
        body_failure = std::strerror(errno);
        return std::nullopt;
      }
      // The end of the file is a failure here, not a normal finish, because the length was already
      // declared as total.
      if (got == 0) {
        body_failure = "the file is shorter than when it was checked";
        return std::nullopt;
      }
      sent += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    });
  };

  auto answer = signed_stream(link, connection, address, upload_target(file.name, file.drive), body);
  // Bytes counted after the last tick would otherwise go unreported. This runs for failed uploads
  // too.
  if (sent != reported) report(sent);
  if (!answer) {
    const std::string host = ipv4_text(address);
    // The most specific reason wins: a stall first, then a failed file read, then the link's own
    // error. The seconds are cut to whole ones, so a timeout of 2500 ms reads as 2 s.
    if (stalled) {
      return std::unexpected(
          Error(ErrorCode::Offline, fmt::format("the upload to {} stalled ({} s without progress)", host,
                                                std::chrono::duration_cast<std::chrono::seconds>(link.stall_timeout).count()))
              .with_param("host", host));
    }
    if (body_failure) return std::unexpected(read_error(file.path, *body_failure));
    return std::unexpected(std::move(answer.error()));
  }
  logging::info(link_target, "uploaded", {logging::display("bytes", total)});
  return answer;
}

}  // namespace velmora::vornapi
