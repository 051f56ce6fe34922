/*
 * Downloads one named .zip file of a GitHub release into the cache and returns it with the result
 * of its package check. fetch_release_asset validates the link and names, finds the file in the
 * release's listing, and checks its size and address before any of it is downloaded. After the
 * download it compares the checksum, if one is listed, and then inspects the package, deleting the
 * file if either refuses it. safe_file_name and saved_asset_name turn the outside names into the
 * parts of the cache path.
 */
#include "desktop/github/release.h"

#include <fmt/format.h>
#include <sodium.h>

#include "desktop/base/log.h"
#include "desktop/github/api.h"
#include "desktop/github/archive.h"
#include "desktop/github/download.h"
#include "desktop/github/link.h"
#include "desktop/github/review.h"
#include "desktop/packages/files.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/text.h"

namespace velmora::github::release {
namespace {

constexpr std::string_view release_target = "vorndesk_github::release";

// Accepts ASCII alone, so the cast to char in safe_file_name loses nothing.
bool is_kept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool ends_with_zip(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".zip";
}

}  // namespace

std::string safe_file_name(std::string_view text) {
  std::string mapped;
  std::size_t count = 0;
  for (char32_t c : utf8_code_points(text)) {
    // Counts code points, not bytes. What lies beyond the first 80 still affects the name through
    // the hash below.
    if (count++ == 80) break;
    mapped += is_kept(c) ? static_cast<char>(c) : '_';
  }
  // The leading dot is replaced before trailing dots are removed, so a name of dots alone does not
  // vanish: "..." becomes "_.." and then "_".
  if (mapped.starts_with('.')) mapped.front() = '_';
  while (mapped.ends_with('.')) mapped.pop_back();
  // A text that split_relative_path refuses gets the suffix even if the mapping left it as it was.
  if (mapped == text && split_relative_path(text, 255)) return mapped;
  Sha256Digest digest{};
  // The hash covers the original text, so "a b" and "a?b", which both map to "a_b", still get
  // different names.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string suffix = hex_string(std::span(digest).first(4));
  return mapped.empty() ? suffix : fmt::format("{}-{}", mapped, suffix);
}

std::string saved_asset_name(std::string_view asset) {
  const std::string whole = safe_file_name(asset);
  // "My Synth.zip" is changed by the mapping, so "My Synth" is mapped by itself to "My_Synth-" and
  // 8 hex digits, and ".zip" is put back. Those last four bytes are not mapped: a caller must know
  // what they are, as fetch_release_asset does through ends_with_zip.
  if (whole == asset || asset.size() < 4) return whole;
  return safe_file_name(asset.substr(0, asset.size() - 4)) + std::string(asset.substr(asset.size() - 4));
}

Result<FetchedAsset> fetch_release_asset(std::string_view link_text, std::string_view tag, std::string_view asset,
                                         const GithubClient& client, const std::filesystem::path& cache,
                                         const ProgressCallback& progress, const std::stop_token& token) {
  auto link = link::parse_repo_link(link_text, client.config->web_host);
  if (!link) return std::unexpected(std::move(link.error()));
  if (tag.empty() || tag.size() > 255 || asset.empty() || asset.size() > 255)
    return std::unexpected(Error(ErrorCode::InvalidInput, "missing or invalid release tag or asset name"));
  logging::info(release_target, "fetch release asset",
                {logging::text("owner", link->owner), logging::text("repo", link->repo)});

  auto answer = http::api_get(
      {client, {"repos", link->owner, link->repo, "releases", "tags", std::string(tag)}, {}}, token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Points into answer, which must stay alive and unchanged while found is used.
  const nlohmann::json* found = nullptr;
  if (answer->is_object() && answer->contains("assets") && (*answer)["assets"].is_array())
    for (const auto& element : (*answer)["assets"])
      if (element.is_object() && element.contains("name") && element["name"].is_string() &&
          element["name"].get_ref<const std::string&>() == asset) {
        found = &element;
        break;
      }
  if (!found)
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("the release has no file named {}", clean_text(asset))));
  if (!ends_with_zip(asset))
    return std::unexpected(Error(ErrorCode::InvalidInput, "only .zip release files can be MPC plugin packages"));
  const auto size = found->contains("size") ? (*found)["size"] : nlohmann::json();
  // A negative size is refused here, because reading it as unsigned would give a huge number.
  if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0))
    return std::unexpected(Error(ErrorCode::Github, "the release file has no size"));
  const std::uint64_t bytes = size.get<std::uint64_t>();
  // Refuses by the listed size before downloading; the shift turns 734003200 into 700 for the
  // message.
  if (bytes > max_asset_bytes)
    return std::unexpected(Error(ErrorCode::Download, fmt::format("the file is larger than {} MB", max_asset_bytes >> 20))
                               .with_param("host", client.config->web_host)
                               .with_number_param("limit", max_asset_bytes));
  // An address on a host that is not allowed is treated like a missing one.
  std::optional<Url> address;
  if (found->contains("browser_download_url") && (*found)["browser_download_url"].is_string())
    if (auto parsed = parse_url((*found)["browser_download_url"].get<std::string>());
        parsed && http::is_allowed_url(*parsed, client.github_http.allowed_hosts))
      address = std::move(*parsed);
  if (!address)
    return std::unexpected(Error(
        ErrorCode::Github, fmt::format("the release file has no download address on {}", client.config->web_host)));
  // The digest is optional: without one, or with another algorithm's prefix, no comparison is
  // made. The 7 below is the length of "sha256:".
  std::optional<std::string> expected_digest;
  if (found->contains("digest") && (*found)["digest"].is_string()) {
    const std::string& digest = (*found)["digest"].get_ref<const std::string&>();
    if (digest.starts_with("sha256:")) {
      std::string hex = digest.substr(7);
      for (char& c : hex)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      expected_digest = std::move(hex);
    }
  }

  const std::filesystem::path destination = cache / "github" / "downloads" / safe_file_name(link->owner) /
                                            safe_file_name(link->repo) / safe_file_name(tag) / saved_asset_name(asset);
  auto downloaded = http::download({client, *address, destination, max_asset_bytes, bytes, progress, &token, false});
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  const auto remove_file = [&] {
    // A failed removal is ignored so that the caller gets the reason for the refusal.
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  };
  if (expected_digest && hex_string(downloaded->digest) != *expected_digest) {
    remove_file();
    return std::unexpected(Error(ErrorCode::Checksum, "the downloaded file's SHA-256 differs from the one GitHub lists"));
  }
  // Starts as an error and is replaced either way. An exception from the check becomes an ordinary
  // error, so it too leads to the removal below.
  Result<package::check::PackageInspection> checked = std::unexpected(Error(ErrorCode::Io, "not checked"));
  try {
    checked = package::check::check_package(destination, true);
  } catch (const std::exception& failure) {
    checked = std::unexpected(Error(ErrorCode::Io, failure.what()));
  }
  if (!checked) {
    remove_file();
    return std::unexpected(std::move(checked.error()));
  }
  logging::info(release_target, "release asset checked",
                {logging::text("folder", checked->folder), logging::text("version", checked->version)});
  return FetchedAsset{destination, std::move(*checked)};
}

}  // namespace velmora::github::release
