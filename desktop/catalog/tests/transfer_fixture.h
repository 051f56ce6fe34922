// What the catalog client's transfer tests share: one loopback HTTPS
// stand-in for the whole program (every host name maps to it, only its test
// CA is trusted), contexts whose cache lies in a fresh folder, a progress
// recorder and libsodium's SHA-256 as the digest oracle.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/fetch.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/tests/support/https_stand_in.h"

namespace velmora::catalog::client::test {

using velmora::testing::HttpsStandIn;
using velmora::testing::StandInAnswer;

// libsodium's SHA-256, independent of the OpenSSL one the downloads use.
inline std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_string(digest);
}

// The error record as the page receives it, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : json_text(commands::error_to_json(result.error()));
}

struct ProgressLog {
  using Report = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  std::vector<Report> reports;
  std::mutex mutex;
  Progress recorder() {
    return [this](std::uint64_t done, std::optional<std::uint64_t> total) {
      std::lock_guard lock(mutex);
      reports.emplace_back(done, total);
    };
  }
};

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<HttpsStandIn>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_->running()) GTEST_SKIP() << "no HTTPS stand-in: " << server_->failure();
    server_->clear_log();
  }

  HttpsStandIn& server() { return *server_; }

  // A context whose every request goes to the stand-in (or to a closed port).
  std::shared_ptr<CatalogContext> context(Timeouts timeouts = {}, std::optional<std::uint16_t> port = {}) {
    auto made = make_catalog_context(cache_.path(), timeouts);
    made->test_network.connect_to = port ? "::127.0.0.1:" + std::to_string(*port) : server_->connect_to();
    made->test_network.ca_file = server_->ca_file();
    return made;
  }

  std::filesystem::path downloads() const { return cache_.path() / "downloads"; }
  // The download cache's entry names, sorted.
  std::vector<std::string> cached() const {
    std::vector<std::string> names = files::list_dir(downloads());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmora::testing::TempFolder cache_;
  static inline std::unique_ptr<HttpsStandIn> server_;
};

}  // namespace velmora::catalog::client::test
