// Everything the catalog client fetches from the internet: catalog texts
// into memory (at most 32 MiB) and package files streamed to disk with a
// size limit, SHA-256, progress and cancellation. Only https addresses are
// fetched, redirects are followed here (at most 5, https only), and every
// transfer failure is worded for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/link/network_runtime.h"

namespace velmora::catalog::client {

using vornapi::NetworkRuntime;

// One catalog text (and the release list) at most.
inline constexpr std::uint64_t max_catalog_bytes = 33'554'432;
// Any package, and the limit of one whose catalog gives no size.
inline constexpr std::uint64_t max_package_bytes = 734'003'200;
// Redirects followed for one request.
inline constexpr int max_redirects = 5;

// Called with (bytes written so far, expected bytes or none).
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// invalid_input "<address> is not an https address" unless the address
// begins with "https://" exactly.
Result<void> check_https(std::string_view address);

// The host of the address as the URL parser reads it, or "" when it has none.
std::string url_host(std::string_view address);

// How an exchange failed, before it is worded.
struct TransferFailure {
  enum class Kind { TimedOut, NoConnection, Redirects, Other };
  Kind kind = Kind::Other;
  std::string text;  // the HTTP client's own description (Other)
  std::optional<std::uint16_t> status;

  static TransferFailure of(Kind kind) { return TransferFailure{kind, {}, std::nullopt}; }
  // The failure libcurl reported, with its error buffer when it has one.
  static TransferFailure from_curl(CURLcode code, std::string_view detail = {});
};

// download "download from <host> failed: <reason>" {host[, status]}.
Error transfer_error(std::string_view address, const TransferFailure& failure);

// Reads one whole catalog text. `cancellation` ends it early with
// `cancelled_error`.
Result<std::string> fetch_catalog(const CatalogContext& context, const HttpClient& client, NetworkRuntime& runtime,
                                  std::string_view address, const std::stop_token& cancellation = {});

struct Downloaded {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;
};

// Streams one file to `path` (created or truncated), refusing more than
// `limit` bytes; `expected_size` (0: unknown) is the total progress reports.
// Every address on the way, redirects included, must pass `is_https_url`.
// On failure or cancellation the partly written file is left to the caller.
Result<Downloaded> download_to_file(const HttpClient& client, NetworkRuntime& runtime, std::string_view address,
                                    const std::filesystem::path& path, std::string_view host, std::uint64_t limit,
                                    std::uint64_t expected_size, const Progress& progress,
                                    const std::stop_token& cancellation);

// What the download code takes of a catalog's file record (PackageFile);
// it only views the record's texts, which must outlive it.
struct FileCheck {
  std::string_view url;
  std::string_view sha256;                     // lower-case hex
  std::uint64_t size = 0;                      // 0: not given
  const std::filesystem::path* local = nullptr;  // a file of a drive's local catalog
};

FileCheck file_check(const PackageFile& file);

// Downloads the file into `path` on a client and runtime of its own, then
// checks its length and digest against the catalog.
Result<void> block_on_download(const CatalogContext& context, const FileCheck& file, const std::filesystem::path& path,
                               const Progress& progress, const std::stop_token& cancellation);
Result<void> block_on_download(const CatalogContext& context, const PackageFile& file,
                               const std::filesystem::path& path, const Progress& progress,
                               const std::stop_token& cancellation);

// io "cancelled" {cancelled: true}.
Error cancelled_error();

// io "cannot keep the download <path>: <system error>".
Error keep_download_error(const std::error_code& failure, const std::filesystem::path& path);

// The module's log target.
inline constexpr std::string_view log_target = "velmora_desktop::catalog::client";

}  // namespace velmora::catalog::client
