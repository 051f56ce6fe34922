// The build log: placeholders, the kept text's limit, the shown compiler
// lines and warnings.
#include "desktop/github/build/build_log.h"

#include "desktop/github/tests/fake_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::github::build {
namespace {

// Feeds a build log and checks its two outputs, which follow different rules: the progress
// messages sent to a callback, and the text the log keeps. The fixture collects each message in
// order in "sent" and owns the stop source whose token the log holds, so a test can cancel from
// outside. Placeholders have to be added before the lines they should change.
struct LogFixture {
  std::vector<BuildProgress> sent;
  std::stop_source stop;
  // Declared last because it uses both members above: it takes its token from stop, and its
  // callback writes to sent. The callback holds "this", so a fixture must stay where it was made.
  BuildLog log{[this](const BuildProgress& p) { sent.push_back(p); }, stop.get_token()};
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // A message without a line still gets an entry, so positions match those in sent.
    for (const auto& p : sent) out.push_back(p.line.value_or("<none>"));
    return out;
  }
};

TEST(BuildLog, PlaceholdersReplaceEverySpellingLongestFirst) {
  LogFixture f;
  f.log.add_placeholder("/home/u/.cache/velmora/github/work/abc", "<build>");
  f.log.add_placeholder("/home/u/.cache/velmora/github/work/abc/src", ".");
  f.log.add_placeholder("\\\\?\\C:\\Users\\u\\work", "<build>");
  f.log.add_placeholder("/home/u/.cache/velmora/github/work/abc/src", ".");  // no duplicates
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/.cache/velmora/github/work/abc/src/a/b.cpp:3: error: x", "./a/b.cpp:3: error: x"},
      {"/home/u/.cache/velmora/github/work/abc/tmp", "<build>/tmp"},
      {"C:\\Users\\u\\work\\src\\x.cpp", "<build>\\src\\x.cpp"},
      {"C:/Users/u/work/out", "<build>/out"},
      {"\\\\?\\C:\\Users\\u\\work\\tmp", "<build>\\tmp"},
      {"nothing known", "nothing known"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.log.apply_placeholders(c.in), c.out) << c.in;
}

TEST(BuildLog, CompilerLinesAreShownUpToTheLimitAndAllKept) {
  LogFixture f;
  for (int i = 0; i < 5002; ++i) f.log.compiler_line(BuildStep::CompileArm32, "l" + std::to_string(i));
  // 5000 lines and one notice; the line after the first hidden one brings no second notice.
  ASSERT_EQ(f.sent.size(), 5001u);
  EXPECT_EQ(f.sent[4999].line, "l4999");
  EXPECT_EQ(f.sent[5000].line, "\u2026 more compiler output is not shown (the first 5000 lines were)");
  std::string text = f.log.text();
  EXPECT_NE(text.find("l5000\nl5001\n"), std::string::npos);
  EXPECT_EQ(text.find("more compiler output"), std::string::npos);
}

TEST(BuildLog, KeptTextStaysUnderOneMebibyte) {
  LogFixture f;
  f.log.keep(std::string(1048576, 'a'));  // with its line feed it cannot fit
  EXPECT_EQ(f.log.text(), "");
  // A line that was too long is dropped whole and does not close the log: shorter ones are still
  // kept.
  f.log.keep("");
  EXPECT_EQ(f.log.text(), "\n");
  f.log.keep(std::string(1048573, 'b'));  // 1 + 1048573 + 1 = 1048575 bytes
  EXPECT_EQ(f.log.text().size(), 1048576u - 1);
  // One letter and its line feed would make 1048577 bytes, so nothing is added.
  f.log.keep("c");
  EXPECT_EQ(f.log.text().size(), 1048576u - 1);
}

TEST(BuildLog, WarningsShowAndAreListed) {
  LogFixture f;
  f.log.add_placeholder("/w", "<build>");
  // The placeholder is applied to the message before it is both shown and kept.
  f.log.warn(BuildStep::Check, {"version_truncated", "the version in /w is long", {{"length", 40}}});
  ASSERT_EQ(f.lines(), std::vector<std::string>{"WARNING: the version in <build> is long"});
  EXPECT_EQ(f.sent[0].phase, BuildStep::Check);
  EXPECT_EQ(f.log.warning_codes().dump(), R"([{"code":"version_truncated","params":{"length":40}}])");
  EXPECT_EQ(f.log.text(), "WARNING: the version in <build> is long\n");
}

TEST(BuildLog, CancelledTokenAndErrorCount) {
  LogFixture f;
  EXPECT_TRUE(check_cancelled(f.log.cancel()));
  // The token in the log shares its state with this source, so the log needs no call of its own to
  // learn of the stop.
  f.stop.request_stop();
  auto cancelled = check_cancelled(f.log.cancel());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(testing::verdict(cancelled.error()), R"(io: cancelled {"cancelled":true})");
  EXPECT_EQ(testing::verdict(report_errors(Error(ErrorCode::Build, "x"), 3)), R"(build: x {"errors":3})");
}

}  // namespace
}  // namespace velmora::github::build
