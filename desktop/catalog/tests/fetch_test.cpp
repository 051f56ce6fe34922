// Catalog fetches and package transfers against the loopback HTTPS stand-in:
// limits, statuses, time-outs, redirects and their host checks, progress,
// and the wording of every failure.
#include "desktop/catalog/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/catalog/download_cache.h"
#include "desktop/catalog/tests/transfer_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::catalog::client::test {
namespace {

using Length = StandInAnswer::Length;

// With Length::None the answer carries neither a length nor chunks, so the client learns the end
// of the body from the connection closing; Length::Chunked hides the size as well but marks the
// end itself. Both rule out an early refusal by announced size.
StandInAnswer without_length(StandInAnswer answer, Length how = Length::None) {
  answer.length = how;
  return answer;
}

// Changes and returns its own copy of the answer, so it can be wrapped round without_length() in a
// table row. piece is the number of bytes sent at a time, gap the pause between them.
StandInAnswer trickled(StandInAnswer answer, std::size_t piece, std::chrono::milliseconds gap) {
  answer.piece = piece;
  answer.gap = gap;
  return answer;
}

// The record for failures with the host as their one parameter; those with an HTTP status carry it
// as a second one and are written out in full.
std::string download_error(const std::string& message, const std::string& host = "catalog.test") {
  return R"({"code":"download","message":")" + message + R"(","params":{"host":")" + host + R"("}})";
}

TEST(CatalogAddresses, HttpsRuleAndHosts) {
  struct Case {
    std::string address;
    bool https;
    std::string host;
  };
  const Case cases[] = {
      {"https://catalog.test/a.json", true, "catalog.test"},
      {"https://CATALOG.test:8443/a", true, "catalog.test"},
      {"https://[fc00::1]/a", true, "[fc00::1]"},
      // The host names the other side in messages, whatever the scheme.
      {"HTTPS://catalog.test/a", false, "catalog.test"},
      {"http://127.0.0.1/a", false, "127.0.0.1"},
      {"mailto:someone@catalog.test", false, ""},
      {"catalog.test/a", false, ""},
      {"https://", true, ""},
      {"https:/", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<void> checked = check_https(c.address);
    EXPECT_EQ(checked.has_value(), c.https);
    if (!checked) {
      EXPECT_EQ(outcome(checked), R"({"code":"invalid_input","message":")" + c.address +
                                      R"( is not an https address"})");
    }
    EXPECT_EQ(url_host(c.address), c.host);
  }
}

// The errors are built directly, without a transfer, and wrapped in a failed Result<void> because
// outcome() turns a result into the record text.
TEST(TransferFailures, Wording) {
  using Kind = TransferFailure::Kind;
  const std::string a = "https://pkg.test/x.zip";
  EXPECT_EQ(outcome(Result<void>(std::unexpected(transfer_error(a, {.kind = Kind::TimedOut})))),
            download_error("download from pkg.test failed: timed out", "pkg.test"));
  EXPECT_EQ(outcome(Result<void>(std::unexpected(transfer_error(a, TransferFailure::from_curl(CURLE_COULDNT_RESOLVE_HOST))))),
            download_error("download from pkg.test failed: no connection (offline?)", "pkg.test"));
  EXPECT_EQ(outcome(Result<void>(std::unexpected(transfer_error(a, {.kind = Kind::Redirects})))),
            download_error("download from pkg.test failed: too many or non-https redirects", "pkg.test"));
  EXPECT_EQ(outcome(Result<void>(std::unexpected(transfer_error(a, {.kind = Kind::Other, .text = "boom", .status = 502})))),
            R"({"code":"download","message":"download from pkg.test failed: boom","params":{"host":"pkg.test","status":502}})");
  // Without the error buffer's detail, libcurl's own text for the code.
  EXPECT_EQ(TransferFailure::from_curl(CURLE_RECV_ERROR).text, curl_easy_strerror(CURLE_RECV_ERROR));
  EXPECT_EQ(outcome(Result<void>(std::unexpected(keep_download_error(std::make_error_code(std::errc::permission_denied),
                                                                      "/c/downloads/a.zip")))),
            R"({"code":"io","message":"cannot keep the download /c/downloads/a.zip: Permission denied"})");
  EXPECT_EQ(outcome(Result<void>(std::unexpected(cancelled_error()))),
            R"({"code":"io","message":"cancelled","params":{"cancelled":true}})");
}

class CatalogFetch : public TransferTest {};

// One fetch per row, with a context and client of its own, since time-outs and port are set
// through the context. Checked are the outcome, the length of an accepted text, whether a
// connection was made at all and the headers of the requests that arrived.
TEST_F(CatalogFetch, Cases) {
  // The largest text that is accepted and the smallest that is not; both are sent with and without
  // an announced length, as the limit must hold in either case.
  const std::string full(max_catalog_bytes, 'a');
  const std::string over(max_catalog_bytes + 1, 'a');
  std::vector<std::pair<std::string, StandInAnswer>> chain;
  // /r6 leads to /r5 and so on down to /r1, which leads to /r0. Starting at /r5 takes five hops
  // and succeeds; starting at /r6 would take a sixth to reach /r0, which is why that row lists /r0
  // as not to be asked.
  for (int k = 1; k <= 6; ++k) {
    chain.emplace_back("/r" + std::to_string(k), StandInAnswer::redirect("https://mirror.test/r" + std::to_string(k - 1)));
  }
  // This text has 12 bytes, the length the redirect rows expect.
  chain.emplace_back("/r0", StandInAnswer::bytes(R"({"schema":1})"));

  struct Case {
    std::string name;
    std::string address;
    std::vector<std::pair<std::string, StandInAnswer>> script;
    std::string expected;            // "ok" or the error record
    std::size_t text_size = 0;       // of an accepted text
    bool connects = true;            // the stand-in sees a connection
    // The trickling row sends 40 bytes, one every 250 ms, which takes about 10 s against a request
    // time-out of 2 s. Bytes keep coming, so the limit on the whole request has to end it.
    std::optional<Timeouts> timeouts;
    bool closed_port = false;
    std::string never_asked;  // a path the stand-in must not see
  };
  const std::vector<Case> cases = {
      {"upper-case scheme", "HTTPS://catalog.test/a", {},
       R"({"code":"invalid_input","message":"HTTPS://catalog.test/a is not an https address"})", 0, false},
      {"plain http", "http://127.0.0.1/a", {},
       R"({"code":"invalid_input","message":"http://127.0.0.1/a is not an https address"})", 0, false},
      {"exactly 32 MiB announced", "https://catalog.test/full", {{"/full", StandInAnswer::bytes(full)}}, "ok",
       full.size()},
      {"exactly 32 MiB unannounced", "https://catalog.test/full", {{"/full", without_length(StandInAnswer::bytes(full))}},
       "ok", full.size()},
      {"one byte more announced", "https://catalog.test/over", {{"/over", StandInAnswer::bytes(over)}},
       download_error("the catalog is larger than 32 MB")},
      {"one byte more unannounced", "https://catalog.test/over",
       {{"/over", without_length(StandInAnswer::bytes(over), Length::Chunked)}},
       download_error("the catalog is larger than 32 MB")},
      {"a lying small length", "https://catalog.test/lie",
       {{"/lie", [&] { StandInAnswer a = StandInAnswer::bytes(over); a.claimed_length = 10; return a; }()}}, "ok", 10},
      {"not UTF-8", "https://catalog.test/latin1", {{"/latin1", StandInAnswer::bytes("{\"name\":\"Caf\xe9\"}")}},
       download_error("the catalog is not UTF-8 text")},
      {"empty text", "https://catalog.test/empty", {{"/empty", StandInAnswer::bytes("")}}, "ok", 0},
      {"404", "https://catalog.test/missing", {},
       R"({"code":"download","message":"catalog.test answered HTTP 404","params":{"host":"catalog.test","status":404}})"},
      {"a 3xx without a location", "https://catalog.test/nowhere", {{"/nowhere", StandInAnswer::bytes("", 304)}},
       R"({"code":"download","message":"catalog.test answered HTTP 304","params":{"host":"catalog.test","status":304}})"},
      {"trickle past the request time-out", "https://catalog.test/slow",
       {{"/slow", trickled(StandInAnswer::bytes(std::string(40, 'a')), 1, std::chrono::milliseconds(250))}},
       download_error("download from catalog.test failed: timed out"), 0, true,
       Timeouts{.request = std::chrono::seconds(2)}},
      {"closed port", "https://catalog.test/a", {}, download_error("download from catalog.test failed: no connection (offline?)"),
       0, false, std::nullopt, true},
      {"five redirects", "https://catalog.test/r5", chain, "ok", 12},
      {"six redirects", "https://catalog.test/r6", chain,
       download_error("download from catalog.test failed: too many or non-https redirects"), 0, true, std::nullopt,
       false, "/r0"},
      {"a hop to http", "https://catalog.test/down", {{"/down", StandInAnswer::redirect("http://catalog.test/r0")}},
       download_error("download from catalog.test failed: too many or non-https redirects"), 0, true, std::nullopt,
       false, "/r0"},
      {"a relative hop", "https://catalog.test/rel", {{"/rel", StandInAnswer::redirect("/r0", 301)}, chain.back()}, "ok",
       12},
      // Catalog addresses are the user's own choice: their hops are not host-checked.
      {"a hop to a localhost name", "https://catalog.test/local",
       {{"/local", StandInAnswer::redirect("https://a.localhost/r0", 307)}, chain.back()}, "ok", 12},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (velmora::testing::under_wine() && std::ranges::any_of(c.script, [](const auto& step) {
          return step.second.length == Length::None;
        })) {
      continue;  // wine's Schannel reads the closing alert as an error
    }
    server().clear_log();
    for (const auto& [path, answer] : c.script) server().answer(path, answer);
    auto ctx = context(c.timeouts.value_or(Timeouts{}),
                       c.closed_port ? std::optional(HttpsStandIn::closed_port()) : std::nullopt);
    // Client and runtime are built outside the fetch and can fail on their own; the assertions
    // then end the test before either is dereferenced.
    auto client = http_client(*ctx);
    ASSERT_TRUE(client) << outcome(client);
    auto runtime = vornapi::network_runtime();
    ASSERT_TRUE(runtime) << outcome(runtime);
    const Result<std::string> text = fetch_catalog(*ctx, **client, **runtime, c.address);
    EXPECT_EQ(outcome(text), c.expected);
    if (text) { EXPECT_EQ(text->size(), c.text_size); }
    if (!c.never_asked.empty()) { EXPECT_EQ(server().requests_for(c.never_asked), 0u); }
    if (c.connects) {
      EXPECT_GT(server().connections(), 0u);
    } else {
      EXPECT_EQ(server().connections(), 0u);
    }
    // Runs over whatever requests came, redirect hops included; in rows without a connection it
    // does nothing.
    for (const auto& request : server().requests()) {
      EXPECT_EQ(request.header("user-agent"), "VelmoraDesktop/0.1.1") << request.target;
      // Limits and digests count the stored bytes, so nothing asks for an encoding.
      EXPECT_EQ(request.header("accept-encoding"), "") << request.target;
    }
  }
}

// A CA file that does not exist makes the TLS set-up fail. The text after the prefix is the client
// library's own and differs between TLS libraries, so only the start is compared.
TEST_F(CatalogFetch, AnUntrustedServerIsWordedWithTheClientsOwnText) {
  server().answer("/a", StandInAnswer::bytes("{}"));
  auto ctx = context();
  ctx->test_network.ca_file = "/nonexistent/ca.pem";
  auto client = http_client(*ctx);
  ASSERT_TRUE(client) << outcome(client);
  auto runtime = vornapi::network_runtime();
  ASSERT_TRUE(runtime) << outcome(runtime);
  const Result<std::string> text = fetch_catalog(*ctx, **client, **runtime, "https://catalog.test/a");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, ErrorCode::Download);
  EXPECT_TRUE(text.error().message.starts_with("download from catalog.test failed: ")) << text.error().message;
  // The host alone: no HTTP answer came, so there is no status to give.
  EXPECT_EQ(json_text(*text.error().params), R"({"host":"catalog.test"})");
  // The connection has to fail before the request is sent, so the server must not see the path.
  EXPECT_EQ(server().requests_for("/a"), 0u);
}

class PackageTransfer : public TransferTest {};

// An exception from the caller's reporter comes back as an ordinary io record with its text and
// does not escape download_package, and no partial file is left.
TEST_F(PackageTransfer, AThrowingProgressReporterEndsTheDownloadCleanly) {
  server().answer("/p", StandInAnswer::pattern(1000));
  auto ctx = context();
  const Progress throwing = [](std::uint64_t done, std::optional<std::uint64_t>) {
    // The first report has done at 0; waiting for more makes the throw happen once data is
    // arriving.
    if (done > 0) throw std::runtime_error("the reporter broke");
  };
  const std::string sha = sha256_hex(velmora::testing::pattern_bytes(1000));
  const FileCheck file{.url = "https://pkg.test/p", .sha256 = sha, .size = 1000};
  EXPECT_EQ(outcome(download_package(*ctx, file, throwing, {})), R"({"code":"io","message":"the reporter broke"})");
  EXPECT_EQ(cached(), std::vector<std::string>{});
}

// Runs whole package downloads from /p, many of them with one thing wrong, and checks the outcome,
// the folder's content, the progress reports and, for a wrong digest, the log line. Where a
// refusal comes before any data, no report may have been made.
TEST_F(PackageTransfer, Cases) {
  const std::string thousand = velmora::testing::pattern_bytes(1000);
  // What the reports must look like: FromZeroToEnd starts at (0, size) and ends at (size, size),
  // TotalsNull has no total because the record gives no size, and AtMostSize lets them stop
  // anywhere up to the catalog's size.
  enum class Reports { None, FromZeroToEnd, TotalsNull, AtMostSize, Any };
  struct Case {
    std::string name;
    StandInAnswer answer;  // at /p
    // The size the catalog gives, 0 for none. The 734003200 in one row is 700 * 1024 * 1024, the
    // largest accepted: the download is tried and then fails for having 10 bytes.
    std::uint64_t size;
    // Can also be "UPPER", a mark the loop replaces with the right digest in capital letters, so
    // that the letter case is all that is wrong with it.
    std::string sha256;  // empty: the digest of the bytes sent
    std::string expected;
    Reports reports = Reports::Any;
    std::string never_asked;  // a path the stand-in must not see
  };
  const auto pattern = [](std::uint64_t n) { return StandInAnswer::pattern(n); };
  const std::string mismatch = R"({"code":"checksum","message":"checksum mismatch: the download is not the file the catalog lists"})";
  const std::vector<Case> cases = {
      {"whole and right", pattern(1000), 1000, "", "ok", Reports::FromZeroToEnd},
      {"no size and no length", without_length(pattern(5000)), 0, "", "ok", Reports::TotalsNull},
      {"no size, chunked", without_length(pattern(70000), Length::Chunked), 0, "", "ok", Reports::TotalsNull},
      {"chunked with trailers",
       [&] {
         StandInAnswer a = without_length(pattern(70000), Length::Chunked);
         a.headers.emplace_back("Trailer", "X-Checksum");
         a.trailers.emplace_back("X-Checksum", "whatever");
         return a;
       }(),
       70000, "", "ok", Reports::FromZeroToEnd},
      {"an empty file", pattern(0), 0, "", "ok", Reports::Any},
      {"announced 1001", pattern(1001), 1000, "",
       R"({"code":"checksum","message":"the download from pkg.test is larger than the catalog says"})", Reports::None},
      {"1001 unannounced", trickled(without_length(pattern(1001)), 100, std::chrono::milliseconds(0)), 1000, "",
       R"({"code":"checksum","message":"the download from pkg.test is larger than the catalog says"})",
       Reports::AtMostSize},
      {"999 of 1000", pattern(999), 1000, "",
       R"({"code":"checksum","message":"the download from pkg.test has 999 bytes, the catalog says 1000"})"},
      {"a length that lies", [] { StandInAnswer a = StandInAnswer::pattern(999); a.claimed_length = 1000; return a; }(),
       1000, "", "download from pkg.test failed: "},
      {"wrong digest", pattern(1000), 1000, std::string(64, '0'), mismatch},
      // File names are made of the digest, so anything but 64 lower-case hex digits is refused first.
      {"upper-case digest in the record", pattern(1000), 1000, "UPPER",
       R"({"code":"checksum","message":"the catalog gives no valid SHA-256 for https://pkg.test/p"})", Reports::None},
      {"a digest that is a path", pattern(1000), 1000, "../../../../tmp/x",
       R"({"code":"checksum","message":"the catalog gives no valid SHA-256 for https://pkg.test/p"})", Reports::None},
      {"404", StandInAnswer::not_found(), 1000, "",
       R"({"code":"download","message":"pkg.test answered HTTP 404","params":{"host":"pkg.test","status":404}})"},
      {"the 700 MiB edge itself passes", pattern(10), 734003200, "",
       R"({"code":"checksum","message":"the download from pkg.test has 10 bytes, the catalog says 734003200"})"},
      {"a hop to a localhost name", StandInAnswer::redirect("https://a.localhost/x"), 1000, "",
       R"({"code":"invalid_input","message":"https://a.localhost/x points into this computer or its network"})",
       Reports::None, "/x"},
      {"a hop to a private address", StandInAnswer::redirect("https://192.168.1.20/x"), 1000, "",
       R"({"code":"invalid_input","message":"https://192.168.1.20/x points into this computer or its network"})",
       Reports::None, "/x"},
      {"a hop to a public host", StandInAnswer::redirect("https://cdn.test/x"), 1000, "", "ok",
       Reports::FromZeroToEnd},
      {"a hop to http", StandInAnswer::redirect("http://cdn.test/x"), 1000, "",
       download_error("download from pkg.test failed: too many or non-https redirects", "pkg.test"), Reports::None,
       "/x"},
  };
  // The target of the redirect rows that may be followed, set once; clear_log() in the loop must
  // leave it in place.
  server().answer("/x", StandInAnswer::pattern(1000));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (velmora::testing::under_wine() && c.answer.length == StandInAnswer::Length::None) {
      continue;  // wine's Schannel reads the closing alert as an error
    }
    server().clear_log();
    server().answer("/p", c.answer);
    // Without this, a copy kept by an earlier row with the same digest would be reused, and no
    // request would be made.
    std::filesystem::remove_all(downloads());
    velmora::testing::LogCapture log;
    ProgressLog progress;
    auto ctx = context();
    // Taken from what the server will send, so the rows about sizes have a right digest and fail
    // for their size alone.
    std::string sha = c.sha256.empty() ? sha256_hex(velmora::testing::pattern_bytes(c.answer.body_size())) : c.sha256;
    if (sha == "UPPER") {
      sha = sha256_hex(thousand);
      std::ranges::transform(sha, sha.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    // A redirect's own bytes are never the file: the file is /x's thousand.
    if (c.answer.status >= 300 && c.answer.status < 400) sha = sha256_hex(thousand);
    const FileCheck file{.url = "https://pkg.test/p", .sha256 = sha, .size = c.size};
    const Result<std::filesystem::path> got = download_package(*ctx, file, progress.recorder(), {});
    const std::string seen = outcome(got);
    // A text that starts with "{" or is "ok" is compared whole; any other is looked for within the
    // outcome, as for the length that lies, where the reason after the host is the library's.
    if (c.expected.starts_with("{") || c.expected == "ok") {
      EXPECT_EQ(seen, c.expected);
    } else {
      EXPECT_NE(seen.find(c.expected), std::string::npos) << seen;
    }
    if (got) {
      EXPECT_EQ(cached(), std::vector<std::string>{sha + ".zip"});
    } else {
      // A failure leaves nothing: no final name, no partial file.
      EXPECT_EQ(cached(), std::vector<std::string>{});
    }
    const auto& r = progress.reports;
    switch (c.reports) {
      case Reports::None: EXPECT_TRUE(r.empty()); break;
      case Reports::FromZeroToEnd:
        // An assertion that ends the test, since front() on an empty vector is undefined.
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.front(), ProgressLog::Report(0, c.size));
        EXPECT_EQ(r.back(), ProgressLog::Report(c.size, c.size));
        break;
      case Reports::TotalsNull:
        // Two at least: the start at 0 and the end with the body's full length.
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r.front().first, 0u);
        EXPECT_EQ(r.back().first, c.answer.body_size());
        for (const auto& report : r) EXPECT_EQ(report.second, std::nullopt);
        break;
      case Reports::AtMostSize:
        for (const auto& report : r) EXPECT_LE(report.first, c.size);
        break;
      case Reports::Any: break;
    }
    if (!c.never_asked.empty()) { EXPECT_EQ(server().requests_for(c.never_asked), 0u); }
    // Holds for the wrong digest row alone. The log has to name both digests, the record's and
    // that of the 1000 bytes received, while the message in the error record names neither.
    if (seen == mismatch) {
      const auto lines = log.lines();
      const auto line = std::ranges::find_if(lines, [](const std::string& l) { return l.find("checksum mismatch") != std::string::npos; });
      ASSERT_NE(line, lines.end());
      EXPECT_NE(line->find("expected=\"" + sha + "\""), std::string::npos) << *line;
      EXPECT_NE(line->find("actual=\"" + sha256_hex(thousand) + "\""), std::string::npos) << *line;
    }
    for (const auto& request : server().requests()) EXPECT_EQ(request.header("user-agent"), "VelmoraDesktop/0.1.1");
  }
}

}  // namespace
}  // namespace velmora::catalog::client::test
