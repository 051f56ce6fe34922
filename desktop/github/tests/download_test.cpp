// Downloads against the fake GitHub: host checks before any connection and
// on every redirect, size bounds, stalls, cancellation, and never a
// temporary file left behind.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "desktop/github/download.h"
#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::testing {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempFolder;

// Runs downloads against a local fake server and checks both the error that comes back and what is
// left on disk. Canned answers cover ordinary replies and redirects; hosts named when the client
// is made go to a raw server instead, where a handler writes the bytes itself and can stall.
// Handlers must be set before the download starts, and a held connection must be released
// afterwards. The last test needs no server: it calls the host and redirect rules directly.
std::string openssl_sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets the length to the digest's real size, 32 bytes for SHA-256, and only that part
  // of the larger buffer is turned into text.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_string(std::span<const std::uint8_t>(digest, length));
}

// libsodium's SHA-256 called directly, a second oracle beside OpenSSL's.
std::string sodium_sha256_hex(const std::string& bytes) {
  Sha256Digest digest{};
  // libsodium writes 32 bytes without being told the buffer's size, so Sha256Digest must hold that
  // many.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_string(digest);
}

// Each test starts with an empty scratch folder. The destination lies in a "cache" folder that
// does not exist yet, so a download has to make it. A test may change the destination before it
// calls fetch.
class Download : public FakeGithubTest {
 protected:
  // No file at all: no destination and no ".part-" file (the destination's
  // folder may have been made).
  void expect_nothing_left() {
    // Searches the whole scratch folder, so a temporary file is found wherever it was put.
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
      if (!entry.is_directory()) ADD_FAILURE() << "left behind: " << entry.path();
  }
  Result<http::DownloadResult> fetch(const GithubClient& github, const std::string& address, std::uint64_t limit,
                                     std::optional<std::uint64_t> expected = std::nullopt,
                                     const std::stop_token* token = nullptr) {
    auto url = parse_url(address);
    // A fatal assertion cannot be used in a function that returns a value, so a bad address is
    // only recorded here.
    EXPECT_TRUE(url) << address;
    // The closing false selects the ordinary client; true is for the compiler archive, which has
    // its own allowed host.
    return http::download({github, *url, destination, limit, expected, {}, token, false});
  }

  // Must stay above destination, whose initial value is built from it.
  TempFolder scratch;
  fs::path destination = scratch / "cache" / "file.zip";
};

TEST_F(Download, RefusedBeforeAnyRequest) {
  const std::string raw_names[] = {std::string(FakeNames::elsewhere), std::string(FakeNames::object)};
  // Both hosts are sent to the raw server, so its connection count can prove that nothing was
  // contacted.
  const GithubClient github = client({raw_names[0], raw_names[1]});
  // Each row breaks one rule: an unknown host, another port, a user name, plain http, and a final
  // dot in the host. The last also shows that the host is put in lower case for the message while
  // its dot stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://elsewhere.test/x.zip", "elsewhere.test"},
      {"https://objects.github.test:8443/x.zip", "objects.github.test"},
      {"https://user@objects.github.test/x.zip", "objects.github.test"},
      {"http://objects.github.test/x.zip", "objects.github.test"},
      {"https://OBJECTS.github.test./x.zip", "objects.github.test."},
  };
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(verdict(fetch(github, address, 1000).error()),
              "download: refusing to download from " + host + ": not an allowed host {\"host\":\"" + host + "\"}")
        << address;
  }
  auto toolchain = parse_url("https://objects.github.test/x.zip");
  // The same host is fine for ordinary downloads, but with the toolchain flag it is refused.
  EXPECT_FALSE(http::download({github, *toolchain, destination, 1000, {}, {}, nullptr, true}));
  EXPECT_EQ(fake.raw_connections(), 0u);
  expect_nothing_left();
}

TEST_F(Download, Redirects) {
  // The first hop leads to an allowed host and the second does not. The error therefore has to
  // name the host that sent the bad redirect and its status, 307, not the address first asked for.
  fake.redirect(FakeNames::web, "/o/r/releases/download/v1/p.zip", url_on(FakeNames::object, "/away"));
  fake.redirect(FakeNames::object, "/away", url_on(FakeNames::elsewhere, "/p.zip"), 307);
  // Nine redirects are followed; a tenth fails.
  for (int i = 0; i < 10; ++i)
    fake.redirect(FakeNames::release, "/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
  // The loop has just made /hop9 a redirect; this answer replaces it, so the way from /hop0 to
  // /hop9 has nine redirects.
  fake.serve(FakeNames::release, "/hop9", {200, {}, "nine hops", {}});
  fake.serve(FakeNames::release, "/hop10", {200, {}, "ten hops", {}});
  const GithubClient github = client({std::string(FakeNames::elsewhere)});

  EXPECT_EQ(verdict(fetch(github, url_on(FakeNames::web, "/o/r/releases/download/v1/p.zip"), 1000).error()),
            "download: objects.github.test redirected the download to elsewhere.test, which is not an allowed host "
            "{\"host\":\"elsewhere.test\",\"status\":307}");
  // The forbidden host is on the raw server, so zero connections means that the redirect was
  // refused before it was followed.
  EXPECT_EQ(fake.raw_connections(), 0u);
  expect_nothing_left();

  auto nine = fetch(github, url_on(FakeNames::release, "/hop0"), 1000);
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(read_file(destination), "nine hops");
  // Clears away the successful file, so that the last check sees only what the failed download
  // leaves.
  fs::remove_all(scratch / "cache");
  // Turns /hop9 into a redirect again, which makes /hop10 the tenth hop.
  fake.redirect(FakeNames::release, "/hop9", "/hop10");
  auto ten = fetch(github, url_on(FakeNames::release, "/hop0"), 1000);
  ASSERT_FALSE(ten);
  EXPECT_EQ(verdict(ten.error()),
            "download: cannot download from release-assets.github.test: too many redirects "
            "{\"host\":\"release-assets.github.test\"}");
  expect_nothing_left();
}

TEST_F(Download, SizesAndStatus) {
  constexpr std::uint64_t mib = 1 << 20;
  // The last field asks the server to generate a body of that size, here one byte over the limit
  // used below.
  fake.serve(FakeNames::object, "/big", {200, {}, "", mib + 1});
  fake.serve(FakeNames::object, "/999", {200, {}, std::string(999, 'x'), {}});
  fake.serve(FakeNames::object, "/gone", {404, {}, "", {}});
  const GithubClient github = client();
  EXPECT_EQ(verdict(fetch(github, url_on(FakeNames::object, "/big"), mib).error()),
            "download: the download is larger than the limit of 1 MB {\"host\":\"objects.github.test\",\"limit\":1048576}");
  // The limit of 5000 is met, but the body is one byte short of the 1000 expected, which is a
  // checksum error and not a download error.
  EXPECT_EQ(verdict(fetch(github, url_on(FakeNames::object, "/999"), 5000, 1000).error()),
            "checksum: the download has 999 bytes, but 1000 were announced -");
  // One byte over a limit of 998. The text gives whole megabytes and so says 0 MB, while the
  // parameter keeps the exact number.
  EXPECT_EQ(verdict(fetch(github, url_on(FakeNames::object, "/999"), 998).error()),
            "download: the download is larger than the limit of 0 MB {\"host\":\"objects.github.test\",\"limit\":998}");
  EXPECT_EQ(verdict(fetch(github, url_on(FakeNames::object, "/gone"), 5000).error()),
            "download: objects.github.test answered HTTP 404 to the download "
            "{\"host\":\"objects.github.test\",\"status\":404}");
  expect_nothing_left();
}

// Bodies the canned server cannot tell: no length, a false length, a stall.
TEST_F(Download, WhatTheRawServerSends) {
  // The outcome is only the start of the verdict because some messages go on with the network
  // library's own words, which differ between systems.
  struct Case {
    std::string what;
    std::string answer;  // after the head is read
    std::uint64_t limit;
    std::optional<std::uint64_t> expected;
    std::string outcome;  // prefix of the verdict
  };
  // Without a length the bytes are counted as they come: 3000 against a limit of 2000. The row
  // with +9000 sends no body at all, so its refusal must come from the header alone; otherwise it
  // would read as a download that broke off.
  const std::vector<Case> cases = {
      {"999 bytes without a length against 1000 expected",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(999, 'a'), 5000, 1000,
       "checksum: the download has 999 bytes, but 1000 were announced; it was not kept -"},
      {"no length, more than the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3000, 'a'), 2000,
       std::nullopt, "download: the download is larger than the limit of 0 MB {\"host\":\"objects.github.test\",\"limit\":2000}"},
      {"a length that is never reached", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'a'),
       5000, std::nullopt, "download: the download broke off: "},
      {"a length over the limit with a plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +9000\r\n\r\n", 5000,
       std::nullopt, "download: the download is larger than the limit of 0 MB"},
      {"a broken chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 5000, std::nullopt,
       "download: the download broke off: "},
      {"a stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 5000, std::nullopt,
       "download: the download from objects.github.test stalled {\"host\":\"objects.github.test\"}"},
      {"no answer at all", "", 5000, std::nullopt, "download: cannot download from objects.github.test: "},
  };
  // With 300 ms the row that holds its connection open is soon reported as stalled.
  const GithubClient github = client({std::string(FakeNames::object)}, std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // wine's Schannel reports a body that the connection's close ends as a
    // failed receive; a real Windows reads it to its end.
    if (velmora::testing::under_wine() && c.answer.find("Connection: close") != std::string::npos) continue;
    // The answer is copied into the handler, which runs on the server's side and so does not
    // depend on this row of the table.
    fake.set_raw_handler([answer = c.answer](RawConnection& connection) {
      // For the row with no answer the handler reads the request and returns without writing.
      if (connection.read_head().empty() || answer.empty()) return;
      connection.write(answer);
      // Only the stall row's answer ends in "abc". Its connection is kept open with 97 of 100
      // bytes missing, while the others end when the handler returns.
      if (answer.ends_with("abc")) connection.hold();
    });
    auto result = fetch(github, url_on(FakeNames::object, "/x.zip"), c.limit, c.expected);
    ASSERT_FALSE(result);
    EXPECT_TRUE(verdict(result.error()).starts_with(c.outcome)) << verdict(result.error());
    // Lets the stalled handler go before the next row sets its own.
    fake.release_held();
    expect_nothing_left();
  }
}

TEST_F(Download, CancelDuringAStall) {
  // Tells the test that the server has sent its first bytes. A promise can be fulfilled only once,
  // so the test relies on the download making a single request.
  std::promise<void> stalled;
  fake.set_raw_handler([&](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    stalled.set_value();
    connection.hold();
  });
  const GithubClient github = client({std::string(FakeNames::object)});
#ifdef _WIN32
  // Windows names are always text: the temporary file is named from it.
  destination = scratch / "cache" / "bad.zip";
  const std::regex part_name(R"(\.bad\.zip\.part-[0-9a-f]{12})");
#else
  // A name that is not UTF-8: the temporary file is named from "download".
  destination = scratch / "cache" / "bad\xff.zip";
  const std::regex part_name(R"(\.download\.part-[0-9a-f]{12})");
#endif
  std::stop_source stop;
  // The download gets a pointer to this token, so it must outlive the task; declared before the
  // future, it is destroyed after it.
  const std::stop_token token = stop.get_token();
  auto running = std::async(std::launch::async, [&] {
    return fetch(github, url_on(FakeNames::object, "/x.zip"), 5000, std::nullopt, &token);
  });
  // Whatever fails below, the transfer is stopped and the connection let go
  // before the future waits for it, so a failure ends the test, not a hang.
  const std::unique_ptr<void, std::function<void(void*)>> ender(&stop, [&](void*) {
    // Locals are destroyed in reverse order, so this runs before the future's destructor, which
    // waits for the task. The pointer to stop is there because unique_ptr calls its deleter only
    // for a non-null pointer. After a normal end, a second stop request changes nothing.
    stop.request_stop();
    fake.release_held();
  });
  // The long wait only keeps a broken run from hanging; it is no measure of speed.
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the server was never asked";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the bytes reach the file
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch / "cache")) names.push_back(entry.path().filename().string());
  // One name means that only the temporary file exists: the destination must not appear before the
  // download is complete.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], part_name)) << names[0];
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop was not heard";
  auto result = running.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
  // The server sends nothing more, so a result this soon shows that the stop interrupts the wait
  // itself and does not depend on new data or a stall limit.
  EXPECT_LT(took, std::chrono::milliseconds(100));
  fake.release_held();
  expect_nothing_left();
}

TEST_F(Download, SuccessHashesWhatWasWritten) {
  // 3 MiB and 17 bytes, so the body does not end on a round block. The same number serves as limit
  // and as expected size: a download of exactly the limit is allowed.
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
  fake.serve(FakeNames::release, "/p.zip", {200, {}, "", size});
  // Serves the second download below, whose end is marked only by the closing connection.
  fake.set_raw_handler([](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length given");
  });
  const GithubClient github = client({std::string(FakeNames::object)});
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
  auto url = parse_url(url_on(FakeNames::release, "/p.zip"));
  auto result = http::download({github, *url, destination, size, size,
                                [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                  reports.emplace_back(done, total);
                                },
                                nullptr, false});
  ASSERT_TRUE(result) << result.error().message;
  // The same generator that the server uses, so the file and both hashes are compared with bytes
  // that never went through the download.
  const std::string bytes = velmora::testing::FakeGithub::generated_bytes(size);
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_EQ(result->count, size);
  EXPECT_EQ(hex_string(result->digest), sodium_sha256_hex(bytes));
  EXPECT_EQ(hex_string(result->digest), openssl_sha256_hex(bytes));
  // At least the opening report at 0, one on the way and the final one.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(size)));
  EXPECT_EQ(reports.back(), std::make_pair(size, std::optional<std::uint64_t>(size)));
  // Leaves out the last report, which covers whatever remains and may come after less than a full
  // step.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i)
    EXPECT_GE(reports[i].first - reports[i - 1].first, http::progress_step);

  // Without a known size the final report gives the count as the total.
  // (The body ends with the connection: not under wine, as above.)
  if (!velmora::testing::under_wine()) {
    // Needed so that front and back below belong to the second download.
    reports.clear();
    auto unsized = parse_url(url_on(FakeNames::object, "/p.zip"));
    // Writes to the same destination, so this also checks that an existing file is replaced.
    auto second = http::download({github, *unsized, destination, size, std::nullopt,
                                  [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                    reports.emplace_back(done, total);
                                  },
                                  nullptr, false});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(read_file(destination), "no length given");
    // No total is given at the start because neither the caller nor the server has named one.
    EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>()));
    // "no length given" has 15 bytes.
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{15}, std::optional<std::uint64_t>(15)));
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch / "cache")) names.push_back(entry.path().filename().string());
  // Only the finished file remains, so no temporary file outlived either download.
  EXPECT_EQ(names, std::vector<std::string>{"file.zip"});

  // The compiler archive comes through the toolchain client from its one host.
  fake.serve(FakeNames::toolchain, "/download/zig.tar.xz", {200, {}, "compiler", {}});
  auto toolchain = parse_url(url_on(FakeNames::toolchain, "/download/zig.tar.xz"));
  auto compiler = http::download({github, *toolchain, scratch / "zig.tar.xz", 100, std::nullopt, {}, nullptr, true});
  ASSERT_TRUE(compiler) << compiler.error().message;
  EXPECT_EQ(read_file(scratch / "zig.tar.xz"), "compiler");
  // The same address without the toolchain flag is refused: the archive's host is not on the
  // ordinary list.
  EXPECT_FALSE(http::download({github, *toolchain, scratch / "zig.tar.xz", 100, std::nullopt, {}, nullptr, false}));
}

}  // namespace
}  // namespace velmora::github::testing

namespace velmora::github::testing {
namespace {

// The host must equal a listed name apart from upper and lower case, so api.github.com is not
// covered by github.com, and a final dot does not match. Port 443 may be written out, but another
// port, plain http, a user name or a password alone rules the address out.
TEST(IsAllowedUrl, TableAndTheRedirectPolicy) {
  const std::vector<std::string> hosts = {"github.com", "objects.githubusercontent.com"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://github.com/o/r", true},
      {"https://GitHub.COM:443/o/r", true},
      {"https://github.com:8443/o/r", false},
      {"https://u@github.com/o/r", false},
      {"https://:p@github.com/o/r", false},
      {"http://github.com/o/r", false},
      {"https://github.com./o/r", false},
      {"https://api.github.com/", false},
      {"https://objects.githubusercontent.com/x", true},
  };
  for (const auto& [text, allowed] : cases) {
    auto url = parse_url(text);
    // Every address here has to parse, so that a refusal comes from the rule and not from the
    // parser.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(http::is_allowed_url(*url, hosts), allowed) << text;
  }
  auto target = parse_url("https://github.com/x");
  auto elsewhere = parse_url("https://example.com/x");
  // The second argument is the count so far: 9 is still followed and 10 is too many even for an
  // allowed host, which fits the nine hops in the Redirects test. Below that bound, a host that is
  // not listed gives Stop.
  EXPECT_EQ(http::redirect_policy(*target, 9, hosts), http::RedirectDecision::Follow);
  EXPECT_EQ(http::redirect_policy(*elsewhere, 9, hosts), http::RedirectDecision::Stop);
  EXPECT_EQ(http::redirect_policy(*target, 10, hosts), http::RedirectDecision::TooMany);
}

}  // namespace
}  // namespace velmora::github::testing
