// Inside processReplacing the plugin neither allocates nor locks: after a
// resume, and when a changed block size makes it prepare inside a block.
#include <gtest/gtest.h>

#include "plugins/synth/tests/quellis_test_util.h"
#include "plugins/testkit/rt_count.h"
#include "plugins/testkit/testkit.h"

namespace {

using Q = Quellis;

void busyBlocks(mpchost::Host& host, testkit::Driver& driver, int count) {
    for (int b = 0; b < count; ++b) {
        driver.randomMidi(256, 6);
        host.runBlock(256);
    }
}

TEST(QuellisRealtime, ProcessingNeitherAllocatesNorLocks) {
    testkit::Random random(testkit::Random::seedFor("QuellisRealtime"));
    auto host = qtest::load(44100.0, 256);
    ASSERT_NE(host, nullptr);
    testkit::Driver driver(*host, random);
    ASSERT_TRUE(host->setParameterText(Q::kO2Wave, "Super"));
    host->resume();
    for (int n = 0; n < 10; ++n) host->noteOn(0, static_cast<std::uint8_t>(50 + 3 * n), 100);

    testkit::rt::watchHost();
    testkit::rt::reset();
    busyBlocks(*host, driver, 20);
    EXPECT_TRUE(testkit::rt::counts().clean()) << "after resume: " << testkit::rt::counts().allocations
                                               << " allocations, " << testkit::rt::counts().locks << " locks";

    // A new block size or rate makes the next block prepare lazily; a program
    // change makes it reset.
    testkit::rt::reset();
    host->setBlockSize(1024);
    busyBlocks(*host, driver, 4);
    host->setSampleRate(48000.0);
    busyBlocks(*host, driver, 4);
    host->setProgram(5);
    busyBlocks(*host, driver, 4);
    driver.randomParameters();
    busyBlocks(*host, driver, 4);
    const testkit::rt::Counts counts = testkit::rt::counts();
    EXPECT_TRUE(counts.clean()) << "mid-run: " << counts.allocations << " allocations, " << counts.locks
                                << " locks";
    mpchost::Host::processMarks = {};
}

}  // namespace
