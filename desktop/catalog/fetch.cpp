/*
 * Runs https GETs through libcurl and hands their bodies to the caller piece by piece.
 * fetch_catalog gathers a text in memory, while download_to_file hashes each piece and writes it
 * to disk, after which block_on_download compares length and digest with the catalog's. Both
 * transfers go through get(), which makes one request per address; the header callback decides
 * from the answer's head whether the body may pass, and get() then follows a redirect or reports
 * the refusal. An error raised inside a callback is kept in the request's Hop and takes precedence
 * over libcurl's result code, so limits and disk failures keep their own wording.
 */
#include "desktop/catalog/fetch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/catalog/redirects.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"
#include "desktop/packages/url.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::client {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation has no error code of its own: it is an Io error marked by a "cancelled" parameter,
// so the code alone can't tell it from a disk or network failure.
bool is_cancelled(const Error& error) {
  return error.code == ErrorCode::Io && error.params && error.params->contains("cancelled");
}

// What one GET hands to its caller: the announced length of the final 2xx
// answer, before any piece, then the pieces. An Error from either stops the
// transfer and is the GET's result.
struct Body {
  std::function<std::optional<Error>(std::optional<std::uint64_t> length)> head;
  std::function<std::optional<Error>(std::string_view piece)> piece;
};

struct GetOptions {
  std::optional<Clock::time_point> deadline;  // for the whole exchange, redirects included
  bool check_hosts = false;                   // every address on the way must pass is_https_url
};

// One request of a GET, seen by libcurl's callbacks.
struct Hop {
  // Callbacks need the handle to ask for the status and the announced length while the transfer is
  // still running.
  CURL* easy = nullptr;
  const Body* body = nullptr;
  // Borrowed, like body: both belong to get()'s caller and outlive the request.
  const std::stop_token* token = nullptr;
  bool head_seen = false;  // the head of the final (not 1xx) answer has ended
  bool passing = false;    // a 2xx answer: its pieces go to the body
  long status = 0;
  std::string location;    // the answer's Location header
  // Set by a callback that stops the transfer. libcurl then only reports a generic failure, so
  // get() looks here first.
  std::optional<Error> error;
};

// Nothing may be thrown through libcurl's C frames: a callback that throws
// ends the transfer with the exception's text.
template <class Callback>
std::size_t guarded(Hop& hop, Callback&& callback) {
  try {
    return callback();
  } catch (const std::exception& e) {
    hop.error = Error(ErrorCode::Io, e.what());
  } catch (...) {
    hop.error = Error(ErrorCode::Io, "the transfer failed");
  }
  // A callback must return the number of bytes it was given; 0 for a nonempty piece makes libcurl
  // abort the transfer.
  return 0;
}

std::size_t on_header_line(Hop& hop, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  // Trailers after a chunked body come here too; the head was judged once.
  if (hop.head_seen) return n;
  std::string_view line(data, n);
  // A Location seen in an interim answer's head must not be taken for the final answer's.
  if (line.starts_with("HTTP/")) hop.location.clear();  // a new head begins
  // libcurl delivers one header line per call, and the empty line marks the end of the head. Until
  // then only Location is picked out; the decision waits for the empty line.
  if (line != "\r\n" && line != "\n") {
    if (std::optional<std::string> location = location_header(line)) hop.location = std::move(*location);
    return n;
  }
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  // For example, a 100 head ends here with head_seen still false, and the 200 head that follows is
  // judged as the real one.
  if (status < 200) return n;  // an interim answer; the real head follows
  hop.head_seen = true;
  hop.status = status;
  // Redirects and refusals are judged by their head alone; their bodies
  // are never read, so the redirect's target is taken from the head here
  // rather than from libcurl, which works it out only for finished answers.
  if (status > 299) return 0;
  // libcurl reports -1 when the server announces no length, which becomes nullopt and not a length
  // of zero.
  curl_off_t length = -1;
  curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  hop.error = hop.body->head(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                         : std::nullopt);
  if (hop.error) return 0;
  // Set only after the head callback accepted the answer, so the body's piece callback can rely on
  // head having run, for instance on an open target file.
  hop.passing = true;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  return guarded(hop, [&] { return on_header_line(hop, data, size, count); });
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  return guarded(hop, [&]() -> std::size_t {
    const std::size_t n = size * count;
    // A body that arrives without an accepted 2xx head stops the transfer.
    if (!hop.passing) return 0;
    hop.error = hop.body->piece(std::string_view(data, n));
    return hop.error ? 0 : n;
  });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this repeatedly during a transfer, also while no data flows, so a stalled
  // download can still be cancelled. A nonzero result ends it with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Hop*>(user)->token->stop_requested() ? 1 : 0;
}

Error status_error(std::string_view host, long status) {
  return error_with_host(fmt::format("{} answered HTTP {}", host, status), host, static_cast<std::uint16_t>(status));
}

Error private_host_error(std::string_view address) {
  return Error(ErrorCode::InvalidInput, fmt::format("{} points into this computer or its network", address));
}

// GETs the address, following up to five https redirects itself. Failures
// name the first address's host, the one the user knows.
Result<void> get(const HttpClient& client, NetworkRuntime& runtime, std::string_view address, const GetOptions& options,
                 const Body& body, const std::stop_token& token) {
  const std::string host = url_host(address);
  // Changes with every redirect, while host and address stay those of the first request for use in
  // error texts.
  std::string url(address);
  for (int hop_index = 0;; ++hop_index) {
    // The first address of a package download is checked like every hop.
    if (hop_index == 0 && options.check_hosts && !is_https_url(url)) return std::unexpected(private_host_error(url));
    CurlEasy easy(client.request(url));
    if (!easy) return std::unexpected(Error(ErrorCode::Io, "cannot create the HTTP client: out of memory"));
    // Each request gets a fresh handle and a fresh Hop, so no status, Location or error of one
    // answer leaks into the next.
    Hop hop;
    hop.easy = easy.get();
    hop.body = &body;
    hop.token = &token;
    // libcurl keeps the pointer and writes into this buffer during the transfer, so it has to live
    // as long as the request runs. It stays empty when libcurl has nothing to add.
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &hop);
    // Progress calls are off by default in libcurl; without this line on_progress would not run
    // and its cancellation check would be lost.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    if (options.deadline) {
      // Each hop gets only what is left of the common deadline: with 30 s in total and 12 s used
      // by a redirect, the next request may take 18 s.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - Clock::now());
      // Zero has to be caught here, because libcurl reads a timeout of 0 as no timeout at all. The
      // cast drops fractions, so a remainder of 0.4 ms counts as zero too.
      if (left.count() <= 0) {
        return std::unexpected(transfer_error(address, TransferFailure::of(TransferFailure::Kind::TimedOut)));
      }
      curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    const Result<CURLcode> ran = runtime.run(easy.get(), token);
    if (!ran) return std::unexpected(ran.error());  // cancelled, or the runtime failed
    // Checked before the other failures, so that a stop request is reported as a cancellation and
    // not as a failed transfer.
    if (*ran == CURLE_ABORTED_BY_CALLBACK && token.stop_requested()) return std::unexpected(cancelled_error());
    if (hop.error) return std::unexpected(std::move(*hop.error));
    // A result other than CURLE_OK counts only for a passing answer, whose body must arrive whole,
    // or when no final head came at all. For other answers it is just the trace of the deliberate
    // abort in on_header_line.
    if (!hop.head_seen || (hop.passing && *ran != CURLE_OK)) {
      return std::unexpected(transfer_error(address, TransferFailure::from_curl(*ran, detail)));
    }
    if (hop.passing) return {};
    // A 3xx answer without a Location can't be followed and ends as a status error below.
    if (hop.status >= 300 && hop.status <= 399 && !hop.location.empty()) {
      // Indexes 0 to 4 may each be redirected once more; at index 5 the limit of 5 is used up. One
      // GET thus makes at most six requests.
      if (hop_index >= max_redirects) {
        return std::unexpected(transfer_error(address, TransferFailure::of(TransferFailure::Kind::Redirects)));
      }
      // The current url is passed, not the first address, since a relative Location refers to the
      // address that sent it.
      NextHop next = next_hop(url, hop.location, options.check_hosts);
      // A private hop is named by its own address; no request goes there.
      if (next.refusal == HopRefusal::PrivateHost) return std::unexpected(private_host_error(next.address));
      if (next.refusal) {
        return std::unexpected(transfer_error(address, TransferFailure::of(TransferFailure::Kind::Redirects)));
      }
      url = std::move(next.address);
      continue;
    }
    return std::unexpected(status_error(host, hop.status));
  }
}

// The open target file of a download, closed on every way out.
class TargetFile {
 public:
  std::optional<Error> create(const fs::path& path) {
    auto opened = files::open_file(path, files::Access::Write);
    if (!opened) return io_error("cannot create", path, opened.error());
    fd_.emplace(std::move(*opened));
    return std::nullopt;
  }
  bool is_open() const { return fd_ && fd_->ok(); }
  std::optional<Error> write(const fs::path& path, std::string_view bytes) {
    if (std::error_code error = files::write_all(*fd_, bytes.data(), bytes.size())) return write_error(path, error);
    return std::nullopt;
  }
  std::optional<Error> finish(const fs::path& path) {
    // Flush and close are checked because a system may report a failed write only then. Without
    // this a truncated file could pass for a finished download.
    if (std::error_code error = files::flush(*fd_)) return write_error(path, error);
    if (std::error_code error = fd_->close()) return write_error(path, error);
    return std::nullopt;
  }

 private:
  static Error write_error(const fs::path& path, const std::error_code& error) {
    return io_error("cannot write", path, error);
  }
  // Empty until create() succeeds. write() and finish() use it unchecked, so they may only be
  // called after that; get() keeps this order by calling head before any piece.
  std::optional<files::Fd> fd_;
};

Error too_large_download(std::string_view host) {
  return Error(ErrorCode::Checksum, fmt::format("the download from {} is larger than the catalog says", host));
}

}  // namespace

Result<void> check_https(std::string_view address) {
  if (address.size() >= 8 && address.starts_with("https://")) return {};
  return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("{} is not an https address", address)));
}

std::string url_host(std::string_view address) {
  const auto url = parse_url(address);
  return url ? url->hostname() : std::string();
}

TransferFailure TransferFailure::from_curl(CURLcode code, std::string_view detail) {
  // Failures to reach a server or proxy share one wording; codes not listed keep libcurl's own
  // description.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return of(Kind::TimedOut);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return of(Kind::NoConnection);
    case CURLE_TOO_MANY_REDIRECTS: return of(Kind::Redirects);
    default: break;
  }
  TransferFailure other = of(Kind::Other);
  // The error buffer is usually more specific than the general text for the code, so that text is
  // only the fallback.
  other.text = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  return other;
}

Error transfer_error(std::string_view address, const TransferFailure& failure) {
  const std::string host = url_host(address);
  std::string_view reason;
  switch (failure.kind) {
    case TransferFailure::Kind::TimedOut: reason = "timed out"; break;
    case TransferFailure::Kind::NoConnection: reason = "no connection (offline?)"; break;
    case TransferFailure::Kind::Redirects: reason = "too many or non-https redirects"; break;
    case TransferFailure::Kind::Other: reason = failure.text; break;
  }
  return error_with_host(fmt::format("download from {} failed: {}", host, reason), host, failure.status);
}

Result<std::string> fetch_catalog(const CatalogContext& context, const HttpClient& client, NetworkRuntime& runtime,
                                  std::string_view address, const std::stop_token& cancellation) {
  if (Result<void> https = check_https(address); !https) return std::unexpected(std::move(https.error()));
  const std::string host = url_host(address);
  const auto too_large = [&] { return error_with_host("the catalog is larger than 32 MB", host); };
  std::string text;
  const Body body{
      .head = [&](std::optional<std::uint64_t> length) -> std::optional<Error> {
        // An oversized answer is refused before any of its body is read, provided the server
        // announces a length.
        if (length && *length > max_catalog_bytes) return too_large();
        return std::nullopt;
      },
      .piece = [&](std::string_view piece) -> std::optional<Error> {
        // The announced length may be missing or wrong, so the real size is checked as well,
        // before appending. Exactly 33,554,432 bytes still pass; one more is refused.
        if (text.size() + piece.size() > max_catalog_bytes) return too_large();
        text.append(piece);
        return std::nullopt;
      },
  };
  GetOptions options;
  options.deadline = Clock::now() + context.timeouts.request;
  if (Result<void> got = get(client, runtime, address, options, body, cancellation); !got) {
    return std::unexpected(std::move(got.error()));
  }
  // Checked on the whole text, since a piece may end in the middle of a multi-byte character.
  if (!is_valid_utf8(text)) return std::unexpected(error_with_host("the catalog is not UTF-8 text", host));
  return text;
}

Result<Downloaded> download_to_file(const HttpClient& client, NetworkRuntime& runtime, std::string_view address,
                                    const fs::path& path, std::string_view host, std::uint64_t limit,
                                    std::uint64_t expected_size, const Progress& progress,
                                    const std::stop_token& cancellation) {
  TargetFile file;
  // Started again at each answer's head, so a retried answer hashes only its own bytes.
  std::optional<Sha256> sha;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> total;
  const Body body{
      .head = [&](std::optional<std::uint64_t> length) -> std::optional<Error> {
        if (length && *length > limit) return too_large_download(host);
        // The catalog's size takes precedence over the server's for progress. With neither, total
        // stays empty and the caller is told that the length is unknown.
        total = expected_size != 0 ? std::optional(expected_size) : length;
        // The file is created only once a 2xx head has arrived, so a refused address or an HTTP
        // error leaves nothing at path.
        if (std::optional<Error> created = file.create(path)) return created;
        sha.emplace();
        if (progress) progress(0, total);
        return std::nullopt;
      },
      .piece = [&](std::string_view piece) -> std::optional<Error> {
        count += piece.size();
        // Counted before writing, so the file never grows past the limit: with a limit of 1000 and
        // 900 bytes on disk, a piece of 200 is refused whole.
        if (count > limit) return too_large_download(host);
        sha->update(piece.data(), piece.size());
        if (std::optional<Error> written = file.write(path, piece)) return written;
        if (progress) progress(count, total);
        return std::nullopt;
      },
  };
  // No deadline is set, so get() puts no total time limit on a package download; check_hosts makes
  // it test the first address and every redirect target.
  GetOptions options;
  options.check_hosts = true;
  Result<void> got = get(client, runtime, address, options, body, cancellation);
  if (!got) {
    if (is_cancelled(got.error())) logging::info(log_target, "download cancelled", {logging::text("host", host)});
    return std::unexpected(std::move(got.error()));
  }
  // Must come before success is reported: only then are the written bytes flushed and the file
  // closed, ready to be renamed by the caller.
  if (std::optional<Error> finished = file.finish(path)) return std::unexpected(std::move(*finished));
  const Sha256Digest digest = sha ? sha->finish() : Sha256().finish();
  return Downloaded{.sha256 = hex_string(digest), .bytes = count};
}

Result<void> block_on_download(const CatalogContext& context, const FileCheck& file, const fs::path& path,
                               const Progress& progress, const std::stop_token& cancellation) {
  const std::string host = url_host(file.url);
  // When the catalog gives a size, that size is also the limit, so a longer download is stopped in
  // transit. Otherwise the general limit of 734,003,200 bytes (700 MiB) holds.
  const std::uint64_t limit = file.size != 0 ? file.size : max_package_bytes;
  logging::info(log_target, "download", {logging::text("host", host), logging::display("bytes", limit)});
  auto client = http_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto runtime = vornapi::network_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  Result<Downloaded> got =
      download_to_file(**client, **runtime, file.url, path, host, limit, file.size, progress, cancellation);
  if (!got) return std::unexpected(std::move(got.error()));
  // Only a short download can get here, such as 900 bytes where the catalog says 1000; a longer
  // one has already hit the limit.
  if (file.size != 0 && got->bytes != file.size) {
    return std::unexpected(Error(
        ErrorCode::Checksum, fmt::format("the download from {} has {} bytes, the catalog says {}", host, got->bytes,
                                         file.size)));
  }
  // A plain text comparison: the catalog's digest has to be lower-case hex, as hex_string produces
  // it.
  if (got->sha256 == file.sha256) {
    logging::info(log_target, "downloaded and checked",
                  {logging::text("host", host), logging::display("bytes", got->bytes)});
    return {};
  }
  logging::warn(log_target, "checksum mismatch",
                {logging::text("host", host), logging::text("expected", file.sha256),
                 logging::text("actual", got->sha256)});
  return std::unexpected(
      Error(ErrorCode::Checksum, "checksum mismatch: the download is not the file the catalog lists"));
}

FileCheck file_check(const PackageFile& file) {
  // local points into the record itself, or is null when the record has no local path;
  // download_package takes a non-null pointer as the sign to check in place.
  return FileCheck{file.url, file.sha256, file.size, file.local ? &*file.local : nullptr};
}

Result<void> block_on_download(const CatalogContext& context, const PackageFile& file, const fs::path& path,
                               const Progress& progress, const std::stop_token& cancellation) {
  return block_on_download(context, file_check(file), path, progress, cancellation);
}

// The qualified name is needed: an unqualified call would find this very function and recurse
// without end.
Error cancelled_error() { return velmora::cancelled_error(); }

Error keep_download_error(const std::error_code& failure, const fs::path& path) {
  return io_error("cannot keep the download", path, failure);
}

}  // namespace velmora::catalog::client
