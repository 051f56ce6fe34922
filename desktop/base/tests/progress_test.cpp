/*
 * Checks which progress reports reach the UI as events and the exact JSON they carry. Reports pass
 * through an emitter that drops those less than 50 ms after the last one sent, unless the report
 * is forced, as at a start, an end or a new phase. Time comes from a fake clock that moves only
 * when a test advances it, so each drop or send is exact. The capturing app collects the events,
 * and the log capture holds what a failed send writes.
 */
#include "desktop/base/progress.h"

#include <gtest/gtest.h>

#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace progress;
using testing::SentEvent;

// Every test gets a fresh app, clock and log. The emitters are locals of the test bodies, so they
// are gone before the app and clock they were built with.
class Progress : public ::testing::Test {
 protected:
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.payload);
    return out;
  }
  testing::LogCapture log;
  testing::CapturingApp app;
  testing::FakeClock clock;
};

TEST_F(Progress, UnforcedReportsKeepFiftyMillisecondsApart) {
  // Times after the first report, and whether the report goes out.
  struct Step {
    std::chrono::milliseconds at;
    bool sent;
  };
  // The gap counts from the last report sent, and exactly 50 ms is enough. In the last run 98 ms
  // passes because the drop at 49 did not move the mark; measured from 49, the gap would also be
  // 49 and the report would be lost.
  const std::vector<std::vector<Step>> runs = {
      {{0ms, true}, {10ms, false}, {60ms, true}},
      {{0ms, true}, {50ms, true}, {99ms, false}, {100ms, true}},
      {{0ms, true}, {49ms, false}, {98ms, true}},
  };
  for (const auto& run : runs) {
    // A new emitter has sent nothing yet, so each run's first report goes out. The app keeps the
    // events of earlier runs, hence the count taken before.
    ProgressEmitter emitter(app, "download-progress", clock);
    std::size_t before = app.events().size(), expected = before;
    auto start = clock.now();
    for (const auto& step : run) {
      // Steps hold times since the start but the clock moves by differences: from 10 ms to 60 ms
      // it advances 50.
      clock.advance(start + step.at - clock.now());
      // Done runs from 100 to 200 of 1000, never 0 or the total, so no report is forced and time
      // alone decides.
      download_progress(emitter, {100 + static_cast<std::uint64_t>(step.at.count()), 1000});
      expected += step.sent;
      EXPECT_EQ(app.events().size(), expected) << "at " << step.at.count() << " ms";
    }
  }
}

TEST_F(Progress, UnknownTotalForcesOnlyTheFirstReport) {
  ProgressEmitter emitter(app, "download-progress", clock);
  download_progress(emitter, {0, std::nullopt});
  clock.advance(1ms);
  download_progress(emitter, {0, std::nullopt});  // done 0 again: forced
  clock.advance(1ms);
  download_progress(emitter, {4096, std::nullopt});  // dropped, though it may be the last
  // Now 62 ms after the last report sent, the same figures pass by time alone; without a total, no
  // value of done marks the end.
  clock.advance(60ms);
  download_progress(emitter, {4096, std::nullopt});
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"done":0,"total":null})", R"({"done":0,"total":null})",
                                                  R"({"done":4096,"total":null})"}));
}

TEST_F(Progress, ReachingTheTotalIsSentAtOnce) {
  ProgressEmitter emitter(app, "app-update-progress", clock);
  download_progress(emitter, {10, 20});
  clock.advance(1ms);
  // Only 1 ms after the first report, but done equals the total, so the full bar is not held back.
  download_progress(emitter, {20, 20});
  EXPECT_EQ(app.events(), (std::vector<SentEvent>{{"app-update-progress", R"({"done":10,"total":20})"},
                                                  {"app-update-progress", R"({"done":20,"total":20})"}}));
}

TEST_F(Progress, InstallSendsEachPhaseStartAndEachEnd) {
  ProgressEmitter emitter(app, "install-progress", clock);
  // The caller keeps the last phase between calls and install_progress updates it; a report whose
  // phase differs from it is forced.
  std::optional<InstallPhase> last;
  install_progress(emitter, last, {1048576, 3145728, InstallPhase::Copy});
  clock.advance(1ms);
  install_progress(emitter, last, {2097152, 3145728, InstallPhase::Copy});  // dropped
  clock.advance(1ms);
  // The clock is at 2 ms here and reaches 4 ms at the end, so this report and the two after it go
  // out because they are forced, not because of the gap.
  install_progress(emitter, last, {3145728, 3145728, InstallPhase::Copy});
  clock.advance(1ms);
  install_progress(emitter, last, {0, 3145728, InstallPhase::Verify});
  clock.advance(1ms);
  install_progress(emitter, last, {3145728, 3145728, InstallPhase::Verify});
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"done":1048576,"total":3145728,"phase":"copy"})",
                                                  R"({"done":3145728,"total":3145728,"phase":"copy"})",
                                                  R"({"done":0,"total":3145728,"phase":"verify"})",
                                                  R"({"done":3145728,"total":3145728,"phase":"verify"})"}));
  EXPECT_EQ(last, InstallPhase::Verify);
}

TEST_F(Progress, BuildLinesPhasesAndFullPercentAreNeverDropped) {
  // No phase has been seen yet. The clock stands still up to the advance below, so after the first
  // report whatever gets through is forced: by a new phase, a compiler line or 100 percent.
  BuildEmitter build{{}, ProgressEmitter(app, "build-progress", clock), std::nullopt};
  build_progress(build, {BuildStep::Unpack, std::nullopt, std::nullopt});
  build_progress(build, {BuildStep::Unpack, 10, std::nullopt});  // dropped
  build_progress(build, {BuildStep::CompileArm32, std::nullopt, "a.c: warning"});
  build_progress(build, {BuildStep::CompileArm32, std::nullopt, "b.c \"quoted\""});
  build_progress(build, {BuildStep::CompileArm32, 40, std::nullopt});  // dropped
  build_progress(build, {BuildStep::CompileArm32, 100, std::nullopt});
  clock.advance(50ms);
  build_progress(build, {BuildStep::CompileArm32, 100, "done"});
  // Fields without a value are left out instead of written as null, and percent comes before line.
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            R"({"phase":"unpack"})", R"({"phase":"compile_arm32","line":"a.c: warning"})",
                            R"({"phase":"compile_arm32","line":"b.c \"quoted\""})",
                            R"({"phase":"compile_arm32","percent":100})",
                            R"({"phase":"compile_arm32","percent":100,"line":"done"})"}));
}

TEST_F(Progress, ScanAndUploadForceTheirEnds) {
  ProgressEmitter scan(app, "scan-progress", clock);
  // The arguments are done, total and pass, while the JSON puts pass first.
  scan_progress(scan, {0, 254, 1});
  scan_progress(scan, {100, 254, 1});  // dropped
  scan_progress(scan, {254, 254, 1});
  // The same instant as the end of pass 1, but done is 0 again, so the start of the second pass is
  // sent.
  scan_progress(scan, {0, 254, 2});
  // The gap is kept per emitter: this one's first report passes although the scan has just sent at
  // the same clock time.
  ProgressEmitter upload(app, "upload-progress", clock);
  upload_progress(upload, 0, 9);
  upload_progress(upload, 4, 9);  // dropped
  upload_progress(upload, 9, 9);
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"pass":1,"done":0,"total":254})",
                                                  R"({"pass":1,"done":254,"total":254})",
                                                  R"({"pass":2,"done":0,"total":254})", R"({"sent":0,"total":9})",
                                                  R"({"sent":9,"total":9})"}));
}

TEST_F(Progress, SharedFetchEmitterThrottlesAcrossThreads) {
  SharedEmitter shared{{}, ProgressEmitter(app, "download-progress", clock)};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Done stays between 1 and 100 of 1000, so none of the 400 reports is forced. Two threads
      // passing the time check together would show as a second event.
      for (int i = 1; i <= 100; ++i) fetch_release_progress(shared, {static_cast<std::uint64_t>(i), 1000});
    });
  }
  // The events are counted once all threads have ended, so none can arrive late.
  for (auto& t : threads) t.join();
  // The clock stands still: only the first report goes out.
  EXPECT_EQ(app.events().size(), 1u);
}

TEST_F(Progress, AFailedSendIsLoggedAndStillCounts) {
  ProgressEmitter emitter(app, "download-progress", clock);
  // The failed attempt still sets the time of the last report, so a broken window is not tried
  // again on every call.
  app.fail_emits("the window is gone");
  download_progress(emitter, {5, 100});
  app.fail_emits(std::nullopt);
  clock.advance(10ms);
  download_progress(emitter, {6, 100});  // within 50 ms of the failed one: dropped
  EXPECT_TRUE(app.events().empty());
  // One record, not two: the dropped report never tried to send. It must stop the test, since the
  // next lines index the first record.
  ASSERT_EQ(log.sink().records().size(), 1u);
  EXPECT_EQ(log.sink().records()[0].level, logging::Level::Debug);
  EXPECT_EQ(log.lines()[0], "DEBUG velmora_desktop::commands: could not send a progress event "
                            "event=\"download-progress\" error=the window is gone");
  // 10 + 40 makes exactly 50 ms since the failed attempt, so the next report is due.
  clock.advance(40ms);
  download_progress(emitter, {7, 100});
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"done":7,"total":100})"});
}

TEST_F(Progress, TotalIsWrittenWithOrWithoutAComma) {
  std::string a = "{";
  // The flag says whether a field already stands in the text and a comma is needed. The closing
  // brace is left to the caller, so both results stay open.
  write_total(a, false, std::nullopt);
  std::string b = R"({"done":1)";
  write_total(b, true, 18446744073709551615ull);
  EXPECT_EQ(a, R"({"total":null)");
  EXPECT_EQ(b, R"({"done":1,"total":18446744073709551615)");
}

}  // namespace
}  // namespace velmora
