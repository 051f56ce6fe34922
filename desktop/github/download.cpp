/*
 * Streams one HTTP answer into a temporary file beside the destination and renames it once it is
 * complete. download checks the host, the status and the announced length before it touches the
 * disk, then passes each chunk through the size limit, the hash and PartFile, in that order.
 * PartFile deletes its file on destruction unless keep was called, so an early return needs no
 * clean-up of its own. The order finish, rename, keep matters: the file is flushed and closed
 * before it moves, and may be kept only after the move succeeded.
 */
#include "desktop/github/download.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/github/api.h"
#include "desktop/github/file_open.h"
#include "desktop/packages/text.h"

namespace velmora::github::http {
namespace {

constexpr std::string_view http_target = "vorndesk_github::http";

// Must be called straight after the failing call, since a later one may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A content-length of digits with an optional '+', fitting 64 bits.
std::optional<std::uint64_t> content_length(const AnswerHead& head) {
  auto text = visible_header(head.headers, "content-length");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // "+512" reads as 512. A lone "+" or any other malformed length counts as not announced, not as
  // an error.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits in 64 bits, a 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The temporary file and its removal on every way out but success.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  std::error_code create() {
    fd_ = file_open::open(path_, file_open::Mode::Replace);
    return fd_ < 0 ? last_error() : std::error_code();
  }
  std::error_code write(std::string_view bytes) {
    // A write may take fewer bytes than asked, so the loop goes on with the rest. An interrupted
    // call is repeated; a result of 0 counts as an error, as the loop would otherwise spin.
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) return std::make_error_code(std::errc::io_error);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Both the flush and the close can reveal a failed write, and the first error wins. fd_ is
  // cleared even then, so the destructor does not close the descriptor twice.
  std::error_code finish() {
    std::error_code error;
    if (file_open::flush(fd_) != 0) error = last_error();
    if (::close(fd_) != 0 && !error) error = last_error();
    fd_ = -1;
    return error;
  }
  void keep() { kept_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::optional<Error> io_error_cannot_create(const std::error_code& outcome, const std::filesystem::path& path) {
  if (!outcome) return std::nullopt;
  return io_error("cannot create", path, outcome);
}

std::optional<Error> io_error_cannot_write(const std::error_code& outcome, const std::filesystem::path& path) {
  if (!outcome) return std::nullopt;
  return io_error("cannot write", path, outcome);
}

std::optional<std::string> utf8_text(const std::optional<std::string>& bytes) {
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Result<DownloadResult> download(const DownloadRequest& request) {
  const HttpsClient& client = request.toolchain_host ? request.client.toolchain_http : request.client.github_http;
  const std::string host = request.address.hostname();
  if (!is_allowed_url(request.address, client.allowed_hosts))
    return std::unexpected(
        error_with_host(fmt::format("refusing to download from {}: not an allowed host", host), host));
  logging::info(http_target, "download started",
                {logging::text("host", host), logging::text("path", request.address.path)});

  Transfer transfer(client, request.address, {{}, std::nullopt, request.cancellation});
  auto head = transfer.open();
  if (!head) {
    if (std::holds_alternative<Transfer::Stop>(head.error())) return std::unexpected(cancelled_error());
    return std::unexpected(error_with_host(
        fmt::format("cannot download from {}: {}", host, request_error_text(std::get<RequestFailure>(head.error()))),
        host));
  }
  const std::string answering = head->address.hostname();
  if (head->status >= 300 && head->status <= 399) {
    // Stays empty when the location is missing or cannot be parsed; a relative one is resolved
    // against the address that answered.
    std::string target;
    if (const auto location = visible_header(head->headers, "location"))
      if (auto resolved = parse_url(*location, head->address)) target = resolved->hostname();
    return std::unexpected(error_with_host(
        fmt::format("{} redirected the download to {}, which is not an allowed host", answering, target), target,
        head->status));
  }
  if (head->status < 200 || head->status > 299)
    return std::unexpected(error_with_host(fmt::format("{} answered HTTP {} to the download", answering, head->status),
                                           answering, head->status));

  const auto length = content_length(*head);
  if (length && (*length > request.limit || (request.expected_size && *length != *request.expected_size)))
    return std::unexpected(download_limits(*length, request.limit, request.expected_size, answering));
  // The caller's size outranks the header's. With a limit of 100 and an expected size of 80, the
  // transfer is cut off beyond 80 bytes rather than 100.
  const std::optional<std::uint64_t> announced = request.expected_size ? request.expected_size : length;
  const std::uint64_t effective_limit =
      request.expected_size ? std::min(request.limit, *request.expected_size) : request.limit;

  const auto folder = request.destination.parent_path();
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (auto failure = io_error_cannot_create(error, folder)) return std::unexpected(std::move(*failure));
  auto name = utf8_text(request.destination.has_filename()
                            ? std::optional<std::string>(shell::path_utf8(request.destination.filename()))
                            : std::nullopt);
  // Placed in the destination's folder, so that the rename stays on one file system; the random
  // number keeps two downloads of the same name apart. A name that is not UTF-8 becomes
  // "download".
  PartFile part(folder / fmt::format(".{}.part-{}", name.value_or("download"), files::random_u64()));
  if (auto failure = io_error_cannot_create(part.create(), part.path())) return std::unexpected(std::move(*failure));
  const auto report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    if (request.progress) request.progress(done, total);
  };
  report(0, announced);

  Sha256 hash;
  std::uint64_t count = 0;
  std::uint64_t reported = 0;
  for (bool reading = true; reading;) {
    auto chunk = transfer.next();
    switch (chunk.kind) {
      case Transfer::Chunk::Kind::Data:
        count += chunk.data.size();
        // Checked before hashing and writing, so bytes past the limit do not reach the disk. The
        // check on the header is not enough, as the length may be absent.
        if (count > effective_limit)
          return std::unexpected(download_limits(count, request.limit, request.expected_size, answering));
        hash.update(chunk.data.data(), chunk.data.size());
        if (auto failure = io_error_cannot_write(part.write(chunk.data), part.path()))
          return std::unexpected(std::move(*failure));
        // Chunks of 200 KiB are reported at 600 KiB and again at 1200 KiB, the first totals at
        // least 512 KiB past the last report.
        if (count - reported >= progress_step) {
          reported = count;
          report(count, announced);
        }
        break;
      case Transfer::Chunk::Kind::End: reading = false; break;
      case Transfer::Chunk::Kind::Stalled:
        return std::unexpected(error_with_host(fmt::format("the download from {} stalled", answering), answering));
      case Transfer::Chunk::Kind::Broken:
        return std::unexpected(error_with_host(
            fmt::format("the download broke off: {}", request_error_text(chunk.failure)), answering));
      case Transfer::Chunk::Kind::Cancelled: return std::unexpected(cancelled_error());
    }
  }
  // Catches a body that ended early, and one longer than its content-length when the caller gave
  // no expected size.
  if (announced && *announced != count)
    return std::unexpected(Error(
        ErrorCode::Checksum,
        fmt::format("the download has {} bytes, but {} were announced; it was not kept", count, *announced)));
  if (auto failure = io_error_cannot_write(part.finish(), part.path())) return std::unexpected(std::move(*failure));
  report(count, announced.value_or(count));
  DownloadResult result;
  result.digest = hash.finish();
  result.count = count;
  // On failure kept_ is still false, so the destructor removes the part file.
  if (auto moved = files::rename_with_retry(part.path(), request.destination); !moved)
    return std::unexpected(io_error("cannot store", request.destination, moved.error()));
  part.keep();
  return result;
}

}  // namespace velmora::github::http
