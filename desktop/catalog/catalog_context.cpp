/*
 * Makes the shared catalog context and the HTTPS clients that work from it. A client holds one
 * fully configured prototype handle, and each request duplicates that handle and adds only its
 * address, so settings are made and checked once. The duplicates also share the prototype's
 * connect-to list, which is why they must be freed before the client.
 */
#include "desktop/catalog/catalog_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "desktop/base/utf16.h"
#include "desktop/packages/files.h"

namespace velmora::catalog::client {

std::shared_ptr<CatalogContext> make_catalog_context(std::filesystem::path cache_dir, Timeouts timeouts) {
  // The context holds mutexes and cannot be copied or moved, so it is built in place and then
  // filled.
  auto context = std::make_shared<CatalogContext>();
  context->cache_dir = std::move(cache_dir);
  context->timeouts = timeouts;
  return context;
}

HttpClient::~HttpClient() {
  // The handle goes first, because libcurl keeps only a pointer to the list.
  curl_easy_cleanup(prototype_);
  curl_slist_free_all(connect_to_);
}

CURL* HttpClient::request(const std::string& address) const {
  // Gives null when libcurl cannot duplicate the handle, so callers must check.
  CURL* easy = curl_easy_duphandle(prototype_);
  if (easy) curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  return easy;
}

CURLcode trust_only(CURL* easy, const std::filesystem::path& ca_file) {
  // A CA file of a test is a few kilobytes.
  const auto pem = read_text_file_capped(ca_file, 1 << 20);
  if (!pem) return curl_easy_setopt(easy, CURLOPT_CAINFO, shell::path_utf8(ca_file).c_str());
  // The copy flag is needed because the text is freed when this function returns.
  curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_COPY};
  CURLcode code = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  // Only this CA: not the built-in bundle, nor a folder of them (Schannel has none).
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
#ifndef _WIN32
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#endif
  return code;
}

Result<std::unique_ptr<HttpClient>> http_client(const CatalogContext& context) {
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(Error(ErrorCode::Io, "cannot create the HTTP client: out of memory"));
  // Owned from here on, so the error return below frees the handle too.
  std::unique_ptr<HttpClient> client(new HttpClient(easy));
  const auto seconds = [](std::chrono::milliseconds ms) {
    // Rounds up to whole seconds, at least 1: 1500 ms gives 2 and 0 ms gives 1. A low-speed time
    // of 0 would switch the check off.
    return static_cast<long>(std::max<std::int64_t>(1, (ms.count() + 999) / 1000));
  };
  CURLcode code = CURLE_OK;
  // The first refusal sticks: later settings are skipped and its code words the error below.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, user_agent);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(context.timeouts.connect.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, seconds(context.timeouts.read));
  set(CURLOPT_NOSIGNAL, 1L);
  // Larger pieces than libcurl's 16 KiB keep big downloads cheap.
  set(CURLOPT_BUFFERSIZE, 256L * 1024);
#if VELMORA_DESKTOP_TEST_HOOKS
  if (!context.test_network.connect_to.empty()) {
    client->connect_to_ = curl_slist_append(nullptr, context.test_network.connect_to.c_str());
    set(CURLOPT_CONNECT_TO, client->connect_to_);
    // Test transfers stay on loopback whatever proxy the environment names.
    set(CURLOPT_PROXY, "");
  }
  if (!context.test_network.ca_file.empty() && code == CURLE_OK) {
    code = trust_only(easy, context.test_network.ca_file);
  }
#endif
  if (code != CURLE_OK) {
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("cannot create the HTTP client: {}", curl_easy_strerror(code))));
  }
  return client;
}

}  // namespace velmora::catalog::client
