#include "desktop/link/network_runtime.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/link/http_client.h"
#include "desktop/link/tests/line_child.h"
#include "desktop/link/tests/loopback_ports.h"

namespace velmora::vornapi {
namespace {

using namespace std::chrono_literals;

// A loopback server whose /stall handler holds its answer until the test ends.
class Loopback {
 public:
  // Routes are registered before the listening thread starts, so no request meets a half-built
  // table. The port is bound here rather than on the thread, which makes url() valid once the
  // constructor returns; a connection made before the thread accepts waits in the backlog.
  Loopback() {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      seen_agent_ = req.get_header_value("User-Agent");
      seen_type_ = req.get_header_value("Content-Type");
      res.set_header("X-Vorn-Sign", "abc");
      // libcurl passes a body on in chunks of at most 16 KiB by default, so 100000 bytes take at
      // least seven pieces.
      res.set_content(std::string(100000, 'h'), "application/json");
    });
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen_type_ = req.get_header_value("Content-Type");
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      stalled_ = true;
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The stalled handlers are let go before the server stops: its shutdown waits for the worker
  // threads, so a held handler would keep the join from returning. Setting the flag under the
  // mutex means a handler between its check and its wait cannot miss the notification.
  ~Loopback() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  std::string seen_agent_, seen_type_;
  std::atomic<bool> stalled_{false};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

struct NetworkRuntimeTest : ::testing::Test {
  void SetUp() override {
    // A proxy in the environment must never be used.
    linktest::set_variable("http_proxy", "http://127.0.0.1:1");
    // Set before the runtime and the client are made, so a value read at construction is covered
    // as well as one read at send time.
    linktest::set_variable("ALL_PROXY", "http://127.0.0.1:1");
    runtime = std::move(*network_runtime());
    client = std::move(*make_http_client({}));
  }
  void TearDown() override {
    linktest::set_variable("http_proxy", "");
    linktest::set_variable("ALL_PROXY", "");
  }
  std::expected<HttpHead, TransportFailure> send(HttpRequest request, std::stop_token stop = {}) {
    // Cleared first, or the bodies of two sends in one test would add up.
    body.clear();
    return client->send(*runtime, request, [this](std::string_view piece) {
      body += piece;
      return true;
    }, stop);
  }
  // Declared first and so destroyed last: the client and the runtime are gone before the server
  // joins its threads.
  Loopback server;
  std::unique_ptr<NetworkRuntime> runtime;
  std::unique_ptr<HttpClient> client;
  std::string body;
};

TEST_F(NetworkRuntimeTest, AnswersComeWholeWithTheirHeadAndNoRedirectIsFollowed) {
  auto got = send({.method = "GET", .url = server.url("/hello"), .headers = {}, .body = {}, .timeout = 5s});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(body, std::string(100000, 'h'));
  ASSERT_NE(got->header("x-vorn-sign"), nullptr);
  EXPECT_EQ(*got->header("x-vorn-sign"), "abc");
  EXPECT_EQ(server.seen_agent_, "VelmoraDesktop/0.1.1");
  // httplib gives an empty string for an absent header, so this shows that a GET without a body
  // names no content type.
  EXPECT_EQ(server.seen_type_, "");

  got = send({.method = "POST", .url = server.url("/echo"), .headers = {{"Content-Type", "application/json"}},
              .body = "{\"a\":1}", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(body, "{\"a\":1}");
  EXPECT_EQ(server.seen_type_, "application/json");

  got = send({.method = "GET", .url = server.url("/moved"), .headers = {}, .body = {}, .timeout = 5s});
  ASSERT_TRUE(got) << got.error().text;
  // Following the redirect would have given the 200 of /hello instead.
  EXPECT_EQ(got->status, 302);
}

TEST_F(NetworkRuntimeTest, TransportFailuresAreTold) {
  struct Row {
    std::string url;
    std::chrono::milliseconds timeout;
    // When true, the body callback returns false on the first piece. That is reported as Stopped,
    // a different kind from the Cancelled that a stop token gives.
    bool stop_reading;
    TransportFailure::Kind want;
  };
  const std::vector<Row> rows{
      {"http://127.0.0.1:" + std::to_string(linktest::closed_port()) + "/", 5s, false, TransportFailure::Kind::NoConnection},
      {server.url("/stall"), 200ms, false, TransportFailure::Kind::TimedOut},
      {server.url("/hello"), 5s, true, TransportFailure::Kind::Stopped},
      {"https://127.0.0.1:1/", 5s, false, TransportFailure::Kind::Other},  // plain http only
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = client->send(*runtime, {.method = "GET", .url = row.url, .headers = {}, .body = {}, .timeout = row.timeout},
                            [&](std::string_view) { return !row.stop_reading; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, row.want) << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
  }
}

// Under wine this case has hung until ctest's limit in a loaded parallel
// run, in its fixture's loopback server with the stalled workers held (before
// and after the body), so the Windows build leaves it out; it runs in the
// Linux build.
#ifndef _WIN32
TEST_F(NetworkRuntimeTest, AStopOrATickerEndsARunningTransfer) {
  std::stop_source stop;
  int ticks = 0;
  // The ticker asks for the stop on its third call but returns no error itself, so the run has to
  // notice the token.
  const Ticker stopper{1ms, [&]() -> std::optional<Error> {
                         if (++ticks == 3) stop.request_stop();
                         return std::nullopt;
                       }};
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  CURL* easy = handle.get();
  const std::string url = server.url("/stall");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // This bare handle has none of the client's settings, and the fixture's proxy variables would
  // otherwise apply to it.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  auto ran = runtime->run(easy, stop.get_token(), std::span(&stopper, 1));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), cancelled_error());
  EXPECT_EQ(ticks, 3);

  // Counts down from the 3 left by the first run: 2, 1, 0. The third call returns an error, and
  // the run must end with that error rather than with a cancellation.
  const Ticker failing{1ms, [&]() -> std::optional<Error> {
                         if (--ticks == 0) return Error(ErrorCode::Offline, "stalled");
                         return std::nullopt;
                       }};
  ran = runtime->run(easy, {}, std::span(&failing, 1));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "stalled");

  // The same handle runs again to its end once nothing stops it.
  const std::string hello = server.url("/hello");
  curl_easy_setopt(easy, CURLOPT_URL, hello.c_str());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning size * n reports every byte as taken; a smaller number would make libcurl
  // abort the transfer.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  ran = runtime->run(easy);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, CURLE_OK);

  // A stop from another thread ends the wait of a sending client too.
  std::stop_source other;
  std::jthread stopper_thread([&] {
    while (!server.stalled_) std::this_thread::yield();
    other.request_stop();
  });
  // There is no timeout and the handler holds its answer until teardown, so the stop is what ends
  // this wait.
  auto sent = send({.method = "GET", .url = server.url("/stall"), .headers = {}, .body = {}, .timeout = std::nullopt},
                   other.get_token());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, TransportFailure::Kind::Cancelled);
}
#endif

TEST_F(NetworkRuntimeTest, SleepEndsOnTimeOrOnStop) {
  EXPECT_TRUE(runtime->sleep_for(2ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(runtime->sleep_for(std::chrono::hours(1), stop.get_token()).error(), cancelled_error());
  std::stop_source later;
  // The stop may come before the sleep begins or during it, and both must give the same error. The
  // thread is declared after its stop source, so it is joined before the source goes away.
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_EQ(runtime->sleep_for(std::chrono::hours(1), later.get_token()).error(), cancelled_error());
}

}  // namespace
}  // namespace velmora::vornapi
