// Streaming a file from an allowed host to disk: the host is checked before
// the request and on every redirect, the size is bounded, stalls end it, a
// stop request ends it, and the file appears under its name only whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "desktop/base/error.h"
#include "desktop/github/client.h"
#include "desktop/packages/files.h"

namespace velmora::github::http {

struct DownloadRequest {
  const GithubClient& client;
  Url address;
  std::filesystem::path destination;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> expected_size;
  std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
  const std::stop_token* cancellation = nullptr;
  // The compiler archive: the toolchain client and its one host.
  bool toolchain_host = false;
};

struct DownloadResult {
  Sha256Digest digest{};
  std::uint64_t count = 0;
};

inline constexpr std::uint64_t progress_step = 512 * 1024;

Result<DownloadResult> download(const DownloadRequest& request);

// io "{verb} {path}: {error}" when the operation failed, nothing otherwise.
std::optional<Error> io_error_cannot_create(const std::error_code& outcome, const std::filesystem::path& path);
std::optional<Error> io_error_cannot_write(const std::error_code& outcome, const std::filesystem::path& path);

// The bytes as text when they are UTF-8.
std::optional<std::string> utf8_text(const std::optional<std::string>& bytes);

}  // namespace velmora::github::http
