/*
 * Checks how log records become lines, how spans prefix them, and which records a sink receives.
 * Formatting tests build a Record by hand with a fixed time, so the whole line can be compared.
 * Span and sink tests log through the global functions into a LogCapture or a StreamSink on a
 * temporary file; the sink is shared by the process, so tests that set it themselves put the
 * previous one back. The last tests cover the folder rules and the app's store of one value per
 * type.
 */
#include "desktop/base/log.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/app.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using namespace std::chrono;

// Target and message are fixed, so a test varies just the time, level and fields. The cast goes to
// the system clock's own tick, which may differ from microseconds.
logging::Record at(sys_time<microseconds> t, logging::Level level, std::vector<logging::Field> fields = {}) {
  return {time_point_cast<system_clock::duration>(t), level, "velmora_desktop::logging", "Velmora for PC started",
          std::move(fields)};
}

TEST(LogLine, TimeLevelTargetMessageAndFields) {
  auto t = sys_days(2026y / December / 20) + 4h + 41min + 9s + 123456us;
  // text() values come out quoted and display() values bare, even with a space inside, as in
  // os=Debian 12.
  EXPECT_EQ(logging::format_line(at(t, logging::Level::Info,
                                    {logging::text("version", "0.1.1"), logging::display("os", "Debian 12")})),
            "2026-12-20T04:41:09.123456Z  INFO velmora_desktop::logging: Velmora for PC started "
            "version=\"0.1.1\" os=Debian 12");
  auto early = sys_days(2027y / January / 2) + 7us;
  // 33 characters are the 27 of the timestamp, a space and the five-wide level. The 7 microseconds
  // must be padded to .000007.
  EXPECT_EQ(logging::format_line(at(early, logging::Level::Error)).substr(0, 33),
            "2027-01-02T00:00:00.000007Z ERROR");
}

TEST(LogLine, LevelsArePaddedToFive) {
  const std::pair<logging::Level, const char*> table[] = {
      {logging::Level::Error, "ERROR"}, {logging::Level::Warn, " WARN"}, {logging::Level::Info, " INFO"},
      {logging::Level::Debug, "DEBUG"}, {logging::Level::Trace, "TRACE"}};
  for (auto [level, label] : table) EXPECT_EQ(logging::level_label(level), label);
}

TEST(LogLine, PlainTextFieldsAreEscaped) {
  auto line = logging::format_line(
      at(sys_days(2026y / May / 1), logging::Level::Warn, {logging::text("error", "a \"b\"\\\n\t\x01 é")}));
  EXPECT_EQ(line.substr(line.find("error=")), R"(error="a \"b\"\\\n\t\u{1} é")");
}

TEST(LogLine, OpenSpansStandBeforeTheTarget) {
  auto t = sys_days(2026y / December / 20) + 1s;
  struct Case {
    std::vector<std::string> spans;
    const char* rest;
  };
  const Case table[] = {
      {{}, " INFO velmora_desktop::logging: Velmora for PC started"},
      {{"install{package=\"/x.zip\"}"}, " INFO install{package=\"/x.zip\"}: velmora_desktop::logging: Velmora for PC started"},
      {{"a", "b{n=2}"}, " INFO a:b{n=2}: velmora_desktop::logging: Velmora for PC started"},
  };
  for (const auto& c : table) {
    auto record = at(t, logging::Level::Info);
    record.spans = c.spans;
    // Skips the 27-character timestamp and the space after it, so the rest starts with the padded
    // level.
    EXPECT_EQ(logging::format_line(record).substr(28), c.rest);
  }
}

TEST(LogSpan, LinesInsideASpanCarryItOnItsOwnThreadOnly) {
  // Stands before the span because a span opens or stays closed according to the sink's level.
  testing::LogCapture capture;
  {
    logging::Span install(logging::Level::Info, "vorndesk_core::package::install", "install",
                          {logging::text("package", "/x.zip"), logging::text("drive", "/media/a"),
                           logging::text("source", "desktop")});
    EXPECT_TRUE(install.is_open());
    logging::info("vorndesk_core::package::install", "installed", {logging::text("folder", "A - VST - X")});
    // Joined at once, so its line has a fixed place in the order. The new thread has no open
    // spans, though install is still open on this one.
    std::thread([] { logging::info("t", "elsewhere"); }).join();
    {
      logging::Span inner(logging::Level::Info, "t", "step");
      // Both open spans are written, outermost first and joined by a colon; step has no fields and
      // so no braces. Once inner's scope ends, the next line carries install alone.
      logging::warn("t", "inner");
    }
    logging::info("t", "after inner");
  }
  logging::info("t", "outside");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                " INFO install{package=\"/x.zip\" drive=\"/media/a\" source=\"desktop\"}: "
                "vorndesk_core::package::install: installed folder=\"A - VST - X\"",
                " INFO t: elsewhere",
                " WARN install{package=\"/x.zip\" drive=\"/media/a\" source=\"desktop\"}:step: t: inner",
                " INFO install{package=\"/x.zip\" drive=\"/media/a\" source=\"desktop\"}: t: after inner",
                " INFO t: outside"}));
}

TEST(LogSpan, ASpanBelowTheSinksLevelStaysClosed) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Info is the lowest level this sink takes, so the Debug span below is not opened.
  auto previous = logging::set_sink(std::make_shared<logging::StreamSink>(f, logging::Level::Info));
  {
    logging::Span get(logging::Level::Debug, "t", "get", {logging::text("host", "h")});
    EXPECT_FALSE(get.is_open());
    logging::warn("t", "shown");
  }
  // Done before the file is read and closed, so later log calls cannot write to a closed stream.
  logging::set_sink(previous);
  // A stream that was just written must be repositioned before it can be read.
  std::rewind(f);
  char buf[256] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  // The span would have put get{host="h"}: before the target; comparing up to the end of the text
  // also shows that no second line was written.
  EXPECT_EQ(text.substr(28), " WARN t: shown\n");
}

TEST(LogLine, TextListsAreWrittenAsAQuotedList) {
  const std::pair<std::vector<std::string>, const char*> table[] = {
      {{}, "packages=[]"},
      {{"Quellis 1.0.0"}, R"(packages=["Quellis 1.0.0"])"},
      {{"a b", "c \"d\"", "e\\"}, R"(packages=["a b", "c \"d\"", "e\\"])"},
  };
  for (const auto& [values, written] : table) {
    auto line = logging::format_line(at(sys_days(2026y / May / 1), logging::Level::Info, {logging::text_list("packages", values)}));
    EXPECT_EQ(line.substr(line.find("packages=")), written);
  }
}

TEST(LogFacility, NothingIsWrittenWithoutASink) {
  auto previous = logging::set_sink(nullptr);
  // Error is the most severe level, so if even that is disabled, nothing passes without a sink.
  EXPECT_FALSE(logging::enabled(logging::Level::Error, "x"));
  logging::error("x", "dropped");  // must not crash
  logging::set_sink(previous);
}

TEST(LogFacility, RecordsReachTheSinkWithTheirFields) {
  testing::LogCapture capture;
  logging::info(logging::targets::commands, "cancel_task", {logging::display("cancelled", 2)});
  logging::debug(logging::targets::ui, "hello");
  // The captured lines carry no timestamp, so they can be compared whole. The Debug record arrives
  // too, as the capture takes that level.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" INFO velmora_desktop::commands: cancel_task cancelled=2",
                                                       "DEBUG ui: hello"}));
}

TEST(LogFacility, StreamSinkKeepsItsLevel) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The sink does the filtering: both calls below are made alike, and the file ends up with the
  // Warn line alone.
  auto previous = logging::set_sink(std::make_shared<logging::StreamSink>(f, logging::Level::Info));
  logging::debug("t", "hidden");
  logging::warn("t", "shown");
  logging::set_sink(previous);
  std::rewind(f);
  char buf[256] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  EXPECT_EQ(text.substr(28), " WARN t: shown\n");
}

#ifndef _WIN32
// The XDG folders are the Linux layer's.
TEST(Folders, FollowXdgAndIgnoreRelativeValues) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/d", 1);
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // XDG_DATA_HOME is absolute and used as given, with the logs below it. "relative" is not an
  // absolute path, so the config folder falls back to .config under HOME.
  auto f = shell::folders_for("com.example.app");
  EXPECT_EQ(f.data, "/d/com.example.app");
  EXPECT_EQ(f.log, "/d/com.example.app/logs");
  EXPECT_EQ(f.config, "/home/u/.config/com.example.app");
  ::unsetenv("XDG_DATA_HOME");
  // With the variable unset, data falls back to .local/share under HOME.
  EXPECT_EQ(shell::folders_for("x").data, "/home/u/.local/share/x");
  ::unsetenv("XDG_CONFIG_HOME");
}
#endif

TEST(ManagedState, OneValuePerTypeFoundByType) {
  testing::CapturingApp app;
  EXPECT_EQ(app.state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
  // A second int is refused and the first stays, hence the 7 below. A string has a type of its own
  // and is accepted.
  EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
  EXPECT_TRUE(app.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(*app.state<int>(), 7);
  EXPECT_EQ(*app.state<std::string>(), "s");
}

}  // namespace
}  // namespace velmora
