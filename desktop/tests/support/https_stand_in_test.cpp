// The stand-in against an independent client, libcurl (with the system's own
// TLS on Windows): scripted answers come back byte for byte under a mapped
// name, and request bodies are kept for the test that sent them.
#include "desktop/tests/support/https_stand_in.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/base/utf16.h"

namespace velmora::testing {
namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One client handle: the requests it makes share its connections.
class Client {
 public:
  explicit Client(const HttpsStandIn& server) : easy_(curl_easy_init(), curl_easy_cleanup) {
    ca_file_ = shell::path_utf8(server.ca_file());
    connect_to_.reset(curl_slist_append(nullptr, server.connect_to().c_str()));
    curl_easy_setopt(easy_.get(), CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_CONNECT_TO, connect_to_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT, 60L);
  }

  // The body, or none when the transfer failed or the status was not 2xx.
  std::optional<std::string> get(const std::string& url, const char* post = nullptr) {
    std::string body;
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, &body);
    if (post) curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDS, post);
    const CURLcode code = curl_easy_perform(easy_.get());
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) ADD_FAILURE() << url << ": " << curl_easy_strerror(code);
    if (code != CURLE_OK || status / 100 != 2) return std::nullopt;
    return body;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_{nullptr, curl_slist_free_all};
  std::string ca_file_;
};

TEST(HttpsStandIn, AnswersAnIndependentClient) {
  HttpsStandIn server;
  ASSERT_TRUE(server.running()) << server.failure();
  server.answer("/pattern", StandInAnswer::pattern(100000));
  StandInAnswer chunked = StandInAnswer::bytes(std::string(5000, 'c'));
  chunked.length = StandInAnswer::Length::Chunked;
  chunked.piece = 1000;
  server.answer("/chunked", chunked);
  server.handle("/echo", [](const StandInRequest& r) { return StandInAnswer::bytes(r.method + ":" + r.body); });

  EXPECT_EQ(Client(server).get("https://pkg.test/pattern"), pattern_bytes(100000));
  EXPECT_EQ(Client(server).get("https://catalog.test/chunked"), std::string(5000, 'c'));
  {
    // Two requests with bodies on one connection.
    Client client(server);
    EXPECT_EQ(client.get("https://api.test/echo", "hello"), "POST:hello");
    EXPECT_EQ(client.get("https://api.test/echo", "hello"), "POST:hello");
  }
  EXPECT_EQ(Client(server).get("https://api.test/nothing-here"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].body, "hello");
  EXPECT_EQ(requests[3].body, "hello");
  EXPECT_EQ(requests[2].header("host"), "api.test");
  EXPECT_EQ(server.connections(), 4u);
}

}  // namespace
}  // namespace velmora::testing
