// The API client against the fake GitHub, and the wording of GitHub's
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/github/api.h"
#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::github::testing {
namespace {

using http::api_get;
using http::github_answer_error;

// Each row is an answer's status, headers and body with the one-line text verdict() makes of the
// resulting error: code, message, then the params as JSON. The params appear in key order because
// nlohmann's default object type sorts its keys, so "rateLimited" comes before "resetAt" and
// "status" whatever order they were set in.
TEST(GithubAnswerError, Table) {
  struct Case {
    int status;
    http::Headers headers;
    std::string body;
    std::string expected;
  };
  // The common start of the rate limit messages. Rows add "; it resets at ..." only when a usable
  // reset time is expected, and the params then carry the same time under "resetAt".
  const std::string limit = "github: GitHub's limit for requests without a login (60 per hour) is used up";
  // A 403 counts as the rate limit when the remaining count is exactly "0" after trimming blanks,
  // when retry-after is present even as "x", or when the body's message speaks of the rate limit.
  // The count is compared as text, so "00" and "0" followed by a control character stay plain
  // refusals. A 429 counts without further signs. A reset of -62135596800 is the first second of
  // year 1 and is still printed, while 99999999999999 lies past year 9999, so the time is left out
  // but the limit is still reported.
  const std::vector<Case> cases = {
      {403, {{"x-ratelimit-remaining", " 0 "}, {"x-ratelimit-reset", "1767225600"}}, "",
       limit + "; it resets at 2026-01-01T00:00:00Z {\"rateLimited\":true,\"resetAt\":\"2026-01-01T00:00:00Z\",\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", " +1767225600\t"}}, "",
       limit + "; it resets at 2026-01-01T00:00:00Z {\"rateLimited\":true,\"resetAt\":\"2026-01-01T00:00:00Z\",\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "00"}}, "", "github: GitHub refused the request (HTTP 403) {\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "1"}}, "", "github: GitHub refused the request (HTTP 403) {\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "0\x01"}}, "", "github: GitHub refused the request (HTTP 403) {\"status\":403}"},
      {403, {}, R"({"message":"API Rate Limit exceeded for 1.2.3.4"})", limit + " {\"rateLimited\":true,\"status\":403}"},
      {403, {}, R"({"message":"Resource not accessible"})", "github: GitHub refused the request (HTTP 403) {\"status\":403}"},
      {403, {{"retry-after", "x"}}, "", limit + " {\"rateLimited\":true,\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "99999999999999"}}, "",
       limit + " {\"rateLimited\":true,\"status\":403}"},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "-62135596800"}}, "",
       limit + "; it resets at 0001-01-01T00:00:00Z {\"rateLimited\":true,\"resetAt\":\"0001-01-01T00:00:00Z\",\"status\":403}"},
      {429, {}, "", limit + " {\"rateLimited\":true,\"status\":429}"},
      {429, {{"retry-after", "60"}}, "",
       limit + "; it resets at 2026-01-01T00:01:00Z {\"rateLimited\":true,\"resetAt\":\"2026-01-01T00:01:00Z\",\"status\":429}"},
      {429, {{"retry-after", "-5"}}, "",
       limit + "; it resets at 2026-01-01T00:00:00Z {\"rateLimited\":true,\"resetAt\":\"2026-01-01T00:00:00Z\",\"status\":429}"},
      {401, {}, "", "github: GitHub refused the request (HTTP 401) {\"status\":401}"},
      {404, {}, R"({"message":"Not Found"})",
       "github: not found on GitHub: the repository, release or branch does not exist, or it is private (only public "
       "repositories can be imported) {\"status\":404}"},
      {409, {}, "", "github: the repository is empty {\"status\":409}"},
      {451, {}, "", "github: GitHub blocks this repository for legal reasons {\"status\":451}"},
      {302, {}, "", "github: GitHub answered HTTP 302 {\"status\":302}"},
      {500, {}, "not json", "github: GitHub answered HTTP 500 {\"status\":500}"},
  };
  // Retry-after counts from now, so the clock is fixed at 1767225600, which is
  // 2026-01-01T00:00:00Z. The row with "60" then gives 00:01:00, and the one with "-5" gives the
  // present second instead of a time in the past.
  http::testing::set_now([]() -> std::int64_t { return 1767225600; });
  // EXPECT and not ASSERT, so a failing row neither hides the later ones nor returns before the
  // clock is put back below.
  for (const Case& c : cases)
    EXPECT_EQ(verdict(github_answer_error(static_cast<std::uint16_t>(c.status), c.headers, c.body)), c.expected)
        << c.status << " " << c.body;
  // The fixed clock is not tied to this test's scope, so it has to be taken away by hand or later
  // tests in the same process would keep it.
  http::testing::set_now(nullptr);
}

TEST(DownloadLimits, SizeAndAnnouncedLength) {
  // The received 2097152 bytes exceed the limit of 1048581. The message rounds the limit down to
  // whole megabytes (1048581 / 1048576 gives 1), while the params keep the exact number. The
  // missing announced length plays no part here.
  EXPECT_EQ(verdict(http::download_limits(2u << 20, (1u << 20) + 5, std::nullopt, "h")),
            "download: the download is larger than the limit of 1 MB {\"host\":\"h\",\"limit\":1048581}");
  // 999 bytes are well within the limit of 5000, so only the difference from the announced 1000
  // can refuse the download, and it does so under the checksum code.
  EXPECT_EQ(verdict(http::download_limits(999, 5000, 1000, "h")),
            "checksum: the download has 999 bytes, but 1000 were announced -");
}

TEST(RequestErrorText, Table) {
  using Kind = http::RequestFailure::Kind;
  // Timeout and Connect map to fixed words: the library's message and its list of causes are both
  // dropped, so the text does not depend on the wording of the HTTP library.
  EXPECT_EQ(http::request_error_text({Kind::Timeout, "Timeout was reached", {"after 30000 ms"}}), "timed out");
  EXPECT_EQ(http::request_error_text({Kind::Connect, "Couldn't connect to server", {}}), "no connection");
  // For the remaining kind the message is kept and the causes are appended in order, each after a
  // colon.
  EXPECT_EQ(http::request_error_text({Kind::Other, "SSL peer certificate was not OK", {"unable to get issuer"}}),
            "SSL peer certificate was not OK: unable to get issuer");
  // The " for url (...)" part is cut out of the message before the causes "a" and "b" are joined
  // on, so the address does not reach the user's text.
  EXPECT_EQ(http::request_error_text({Kind::Other, "error sending request for url (https://x/)", {"a", "b"}}),
            "error sending request: a: b");
}

// Encoding works on each segment alone, so the slash in "a/b" becomes %2F and cannot start a
// further segment, and "?" and "#" cannot start a query or fragment. The "." and ".." segments
// vanish from the result; neither climbs up and removes "100%25" before them.
TEST(ApiUrl, SegmentsAreEncodedOneByOne) {
  auto base = parse_url("https://api.github.com/");
  ASSERT_TRUE(base);
  EXPECT_EQ(http::api_url(*base, {"repos", "a/b", "100%", ".", "..", "x y?#"}).href(),
            "https://api.github.com/repos/a%2Fb/100%25/x%20y%3F%23");
}

// Gives these tests their own suite name. GoogleTest builds a new fixture object for each test, so
// routes and recorded requests are set up anew each time.
class ApiGet : public FakeGithubTest {};

TEST_F(ApiGet, RequestHeadersAndEncoding) {
  // The route is registered in its encoded form together with the query. The answer below can
  // therefore only arrive if api_get sent both the %2F and per_page=30 this way.
  fake.serve(FakeNames::api, "/repos/a%2Fb/r/releases?per_page=30", {200, {}, R"([{"tag_name":"v1"}])", {}});
  const GithubClient github = client();
  auto answer = api_get({github, {"repos", "a/b", "r", "releases"}, {{"per_page", "30"}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)[0]["tag_name"], "v1");
  const auto seen = fake.requests();
  // ASSERT because seen[0] is read from here on; with no recorded request that would be out of
  // range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, FakeNames::api);
  // A header that was not sent reads as "(none)", so presence and absence can be checked with the
  // same comparison.
  const auto header = [&](const std::string& name) {
    auto found = seen[0].headers.find(name);
    return found == seen[0].headers.end() ? std::string("(none)") : found->second;
  };
  EXPECT_EQ(header("accept"), "application/vnd.github+json");
  EXPECT_EQ(header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(header("user-agent"), "Velmora-Desktop");
  // Requests go out without a login and must carry nothing that identifies the user or the page
  // before: no authorization, referer or cookie.
  EXPECT_EQ(header("authorization"), "(none)");
  EXPECT_EQ(header("referer"), "(none)");
  EXPECT_EQ(header("cookie"), "(none)");
}

TEST_F(ApiGet, AnswersAndRefusals) {
  // The largest answer accepted is 16 MiB, 16777216 bytes. The two quotes and cap - 2 letters make
  // a JSON string of exactly that size.
  constexpr std::size_t cap = 16u << 20;
  const std::string exactly = "\"" + std::string(cap - 2, 'a') + "\"";
  fake.serve(FakeNames::api, "/exactly", {200, {}, exactly, {}});
  // One blank more than the cap. Trailing blanks are valid JSON, so only the size can be the
  // reason for refusing this answer.
  fake.serve(FakeNames::api, "/over", {200, {}, exactly + " ", {}});
  // The header names are in mixed case here, while the table test above passes them in lower case.
  // Both must lead to the same rate limit message.
  fake.serve(FakeNames::api, "/limited",
             {403, {{"X-RateLimit-Remaining", " 0 "}, {"X-RateLimit-Reset", "1767225600"}}, R"({"message":"x"})", {}});
  fake.serve(FakeNames::api, "/limited-00", {403, {{"X-RateLimit-Remaining", "00"}}, "", {}});
  fake.serve(FakeNames::api, "/bare-429", {429, {}, "", {}});
  fake.serve(FakeNames::api, "/not-json", {200, {}, "<html>", {}});
  fake.redirect(FakeNames::api, "/moved", url_on(FakeNames::api, "/exactly-small"));
  fake.serve(FakeNames::api, "/exactly-small", {200, {}, "[1]", {}});
  fake.redirect(FakeNames::api, "/moved-away", url_on(FakeNames::elsewhere, "/x"));
  const GithubClient github = client({std::string(FakeNames::elsewhere)});
  const auto get = [&](std::string segment) { return api_get({github, {segment}, {}}); };
  velmora::testing::LogCapture log;

  auto big = get("exactly");
  ASSERT_TRUE(big) << big.error().message;
  // The parsed string is two shorter than the body because the quotes are gone, which shows that
  // nothing was cut off at the cap.
  EXPECT_EQ(big->get_ref<const std::string&>().size(), cap - 2);
  EXPECT_EQ(verdict(get("over").error()), "github: GitHub's answer is too large -");
  EXPECT_EQ(verdict(get("limited").error()),
            "github: GitHub's limit for requests without a login (60 per hour) is used up; it resets at "
            "2026-01-01T00:00:00Z {\"rateLimited\":true,\"resetAt\":\"2026-01-01T00:00:00Z\",\"status\":403}");
  EXPECT_EQ(verdict(get("limited-00").error()), "github: GitHub refused the request (HTTP 403) {\"status\":403}");
  EXPECT_EQ(verdict(get("bare-429").error()),
            "github: GitHub's limit for requests without a login (60 per hour) is used up "
            "{\"rateLimited\":true,\"status\":429}");
  auto not_json = get("not-json");
  ASSERT_FALSE(not_json);
  // Only the start is compared, as the rest is the JSON parser's own wording. The params still
  // give status 200, since the request itself succeeded.
  EXPECT_TRUE(not_json.error().message.starts_with("unexpected answer: ")) << not_json.error().message;
  EXPECT_EQ(not_json.error().params->dump(), "{\"status\":200}");
  // A redirect that stays on the API host is followed to "/exactly-small", whose body is [1].
  EXPECT_EQ(get("moved").value(), nlohmann::json::array({1}));
  // A redirect to another host is not followed. The 302 itself becomes the answer and is reported
  // like other unexpected statuses, and the next check shows that no connection was opened for it.
  EXPECT_EQ(verdict(get("moved-away").error()), "github: GitHub answered HTTP 302 {\"status\":302}");
  EXPECT_EQ(fake.raw_connections(), 0u);
  const auto lines = log.lines();
  // Whole lines are compared, including the blank that pads INFO to the width of DEBUG. A refusal
  // is logged at INFO with its path and status, a request at DEBUG with its path.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO vorndesk_github::http: GitHub API refused: GitHub answered HTTP 302 path=\"/moved-away\" "
                      "status=302"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG vorndesk_github::http: GitHub API request path=\"/exactly\""),
            lines.end());
}

TEST_F(ApiGet, NoAnswerStallAndCancel) {
  // The header promises 10 bytes but only the 3 bytes "[1," follow, and the connection is then
  // held open. The client sees neither an end nor more data, so only its own stall limit can
  // finish the call.
  fake.set_raw_handler([](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,");
    connection.hold();
  });
  // A stall limit of 200 ms keeps the test short; the handler would otherwise hold the connection
  // until it is released below.
  const GithubClient stalling = client({std::string(FakeNames::api)}, std::chrono::milliseconds(200));
  EXPECT_EQ(verdict(api_get({stalling, {"x"}, {}}).error()), "github: GitHub stopped answering -");
  fake.release_held();

  std::stop_source stop;
  // The stop is requested before the call, so api_get has to report the cancellation itself and
  // not the stall that this client would run into.
  stop.request_stop();
  EXPECT_EQ(api_get({stalling, {"x"}, {}}, stop.get_token()).error(), cancelled_error());

  GithubConfig closed = fake.config();
  // Sends connections for the API host's port 443 to port 1 on this machine, where nothing is
  // expected to listen. The connection is refused at once, and the reason in the message is the
  // fixed "no connection" text for connect failures.
  closed.connect_to = {std::string(FakeNames::api) + ":443:127.0.0.1:1"};
  auto unreachable = make_github_client(closed);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(verdict(api_get({*unreachable, {"x"}, {}}).error()), "github: cannot reach GitHub: no connection -");
}

// Wine's certificate store accepts an untrusted self-signed certificate, so
// the case cannot run under wine; skipped in its body, it has hung in its
// fixture's server under load there, so the Windows build leaves it out.
#ifndef _WIN32
TEST_F(ApiGet, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  // The route exists and would answer with an empty list, so a failure here can only come from the
  // certificate check.
  fake.serve(FakeNames::api, "/x", {200, {}, "[]", {}});
  GithubConfig untrusted = fake.config();
  untrusted.ca_file.clear();  // the system's authorities, which never signed the test CA
  auto github = make_github_client(untrusted);
  ASSERT_TRUE(github);
  auto answer = api_get({*github, {"x"}, {}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("cannot reach GitHub: ")) << answer.error().message;
  // The TLS handshake has to fail before the request is sent, so the server must not have recorded
  // one.
  EXPECT_TRUE(fake.requests().empty());
}
#endif

// The certificate file is read while the client is made, so a wrong path shows up at set-up with
// the path in the message, not as a puzzling connection error on the first request.
TEST(MakeGithubClient, AnUnreadableCertificateFileStopsTheSetUp) {
  GithubConfig config;
  config.ca_file = "/nonexistent/ca.pem";
  auto made = make_github_client(config);
  ASSERT_FALSE(made);
  EXPECT_EQ(verdict(made.error()),
            "io: cannot set up HTTPS: cannot read the certificate file /nonexistent/ca.pem -");
  auto plain = make_github_client();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->api_base.href(), "https://api.github.com/");
  EXPECT_EQ(plain->toolchain_base.href(), "https://ziglang.org/download/");
  // The two clients have separate host lists, and neither may reach the other's hosts. The vectors
  // are compared whole, so a changed order fails as well as an added or missing host.
  EXPECT_EQ(plain->github_http.allowed_hosts,
            (std::vector<std::string>{"github.com", "api.github.com", "codeload.github.com",
                                      "objects.githubusercontent.com", "release-assets.githubusercontent.com"}));
  EXPECT_EQ(plain->toolchain_http.allowed_hosts, std::vector<std::string>{"ziglang.org"});
}

}  // namespace
}  // namespace velmora::github::testing
