// The catalog client's shared record and its HTTPS client. One context
// lives for the whole app; a client is made fresh for each refresh and each
// package download and dropped afterwards.
#pragma once

#ifdef _WIN32
// curl.h brings in windows.h; its lean form keeps out the COM headers and
// their macros (`interface` among them).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#endif
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/release_entry.h"

namespace velmora::catalog::client {

// The User-Agent of every catalog and package request.
inline constexpr const char* user_agent = "VelmoraDesktop/0.1.1";

struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // longest wait for a connection
  std::chrono::milliseconds read{30'000};     // longest wait for the next bytes of an answer
  std::chrono::milliseconds request{60'000};  // longest time for one whole catalog fetch
};

// Where a test build sends its transfers: every host mapped to the loopback
// stand-in (libcurl's CONNECT_TO form "::127.0.0.1:<port>") and only the
// test CA trusted. Empty fields leave libcurl's own behaviour; the app never
// sets them.
struct TestNetwork {
  std::string connect_to;
  std::filesystem::path ca_file;
};

// A list behind its own lock: readers take a copy and let go at once, so
// the lock is never held across other work.
template <class T>
class LockedList {
 public:
  std::vector<T> copy() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void replace(std::vector<T> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

struct CatalogContext {
  std::filesystem::path cache_dir;  // holds "catalog" and "downloads"
  // Never changed after the record is made, so read without locking.
  Timeouts timeouts;
  // The packages that come with the app; empty until the set-up step fills it.
  LockedList<CatalogPackage> included_packages;
  // The verified release list, replaced whole by the set-up step and the update check.
  LockedList<releases::ReleaseEntry> release_list;
  // Held for the whole of a catalog refresh.
  std::mutex refresh_lock;
  // Held for the whole of a package download into the cache and while the
  // downloads are cleared.
  std::mutex download_lock;
#if VELMORA_DESKTOP_TEST_HOOKS
  TestNetwork test_network;
#endif

  std::filesystem::path downloads_dir() const { return cache_dir / "downloads"; }
};

// Test builds: trusts only the CA in `ca_file`. Its bytes go to libcurl
// itself, since Schannel's libcurl opens a file name through the ANSI code
// page; a file that cannot be read is named to libcurl, which words the failure.
CURLcode trust_only(CURL* easy, const std::filesystem::path& ca_file);

// The context the set-up step hands to the app state.
std::shared_ptr<CatalogContext> make_catalog_context(std::filesystem::path cache_dir, Timeouts timeouts = {});

// The settings of one catalog client: https only, no redirects of its own
// (the fetch code follows them itself, checking each hop), the context's
// connect time-out, a read time-out as "less than 1 byte a second for that
// long", and no content decoding, so limits and digests count the bytes of
// the file as it is stored.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A fresh handle for one request of the address, with every setting. It
  // must not outlive the client.
  CURL* request(const std::string& address) const;

 private:
  friend Result<std::unique_ptr<HttpClient>> http_client(const CatalogContext& context);
  explicit HttpClient(CURL* prototype) : prototype_(prototype) {}
  CURL* prototype_;
  curl_slist* connect_to_ = nullptr;  // shared by every handle made from the prototype
};

// io "cannot create the HTTP client: <libcurl's reason>" when a setting is refused.
Result<std::unique_ptr<HttpClient>> http_client(const CatalogContext& context);

// Frees a request handle from HttpClient::request.
struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

}  // namespace velmora::catalog::client
