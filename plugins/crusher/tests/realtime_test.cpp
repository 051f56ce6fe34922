// Grizzet's audio callback allocates nothing and takes no lock, also when the
// host changes the rate or block size mid-run and the chain prepares again.
#include <gtest/gtest.h>

#include "plugins/crusher/tests/rig.h"
#include "plugins/testkit/rt_count.h"
#include "plugins/testkit/testkit.h"

namespace grizzet::tests {
namespace {

TEST(GrizzetRealtime, ProcessMakesNoAllocationOrLockCall) {
    const std::uint64_t seed = testkit::Random::seedFor("GrizzetRealtime");
    testkit::Random random(seed);
    Rig rig(44100.0, 256);
    ASSERT_TRUE(rig.loaded());
    testkit::Driver driver(rig.host, random);
    std::vector<std::vector<float>> input(2);
    driver.randomInput(input, 4096, true);
    const float* inputs[2] = {input[0].data(), input[1].data()};
    rig.host.runBlock(4096, inputs);  // the host's buffers reach full size outside the count

    testkit::rt::watchHost();
    testkit::rt::reset();
    for (int round = 0; round < 24; ++round) {
        if (round == 6) rig.host.setSampleRate(48000.0);
        if (round == 12) rig.host.setBlockSize(64);
        if (round == 16) rig.host.setProgram(6);
        if (round % 5 == 0) driver.randomParameters();
        rig.host.runBlock(driver.randomBlockSize(1, 4096), inputs);
    }
    const testkit::rt::Counts counts = testkit::rt::counts();
    mpchost::Host::processMarks = {};
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    EXPECT_EQ(counts.locks, 0);
}

}  // namespace
}  // namespace grizzet::tests
