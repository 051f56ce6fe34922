// The audio callback makes no allocator or lock calls, through display
// refreshes, the idle trace, program and state changes, and a new sample
// rate or block size mid-run (the framework prepares again inside a block).
#include <gtest/gtest.h>

#include "plugins/testkit/rt_count.h"
#include "plugins/testkit/testkit.h"
#include "plugins/harmonizer/tests/rig.h"

namespace tessarel::test {
namespace {

TEST(TessarelRealtime, ProcessNeitherAllocatesNorLocks) {
    testkit::Random random(testkit::Random::seedFor("TessarelRealtime"));
    Rig rig(44100.0, 441);
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.set(Grain, 20);
    rig.set(Feedback, 85);
    rig.host.resume();
    rig.host.runBlock(441);
    const std::vector<std::uint8_t> saved = rig.host.saveChunk();
    std::vector<float> tone = sine(441.0, 0.5, 2 * 44100);
    std::vector<float> noise(44100);
    for (float& x : noise) x = static_cast<float>(random.uniform(-1, 1));
    const std::vector<float> silence(22050, 0.0f);

    testkit::rt::watchHost();
    testkit::rt::reset();
    rig.run(tone);
    rig.run(noise);
    rig.run(silence);  // the idle trace
    rig.host.setSampleRate(48000.0);
    rig.run(tone);
    rig.host.setBlockSize(256);
    rig.run(noise);
    rig.host.setProgram(4);
    rig.run(tone);
    rig.host.loadChunk(saved);
    rig.run(noise);
    const testkit::rt::Counts counts = testkit::rt::counts();
    mpchost::Host::processMarks = {};

    EXPECT_TRUE(counts.clean()) << counts.allocations << " allocations, " << counts.frees << " frees, "
                                << counts.locks << " locks";
    EXPECT_GT(rig.host.automations.size(), 64u);  // the display published inside the callbacks
}

}  // namespace
}  // namespace tessarel::test
