// Random use and saved state: whatever the host sends, the output stays
// finite and within the ceiling, and a saved chunk restores the same sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plugins/synth/tests/quellis_test_util.h"
#include "plugins/testkit/testkit.h"

namespace {

using Q = Quellis;

// The finite test is needed beside the comparison, because a NaN compares false with the ceiling
// and would otherwise pass.
bool withinCeiling(const std::vector<float>& samples) {
    for (float x : samples) {
        if (!std::isfinite(x) || std::fabs(x) > Q::kCeiling) return false;
    }
    return true;
}

TEST(QuellisRobustness, RandomUseStaysFiniteAndWithinTheCeiling) {
    // One generator feeds all four instances in turn, so adding or removing a draw anywhere
    // changes every later choice in the test.
    testkit::Random random(testkit::Random::seedFor("QuellisRobustness.RandomUse"));
    for (int instance = 0; instance < 4; ++instance) {
        auto host = qtest::load();
        ASSERT_NE(host, nullptr);
        testkit::Driver driver(*host, random);
        host->setSampleRate(driver.randomRate());
        host->setBlockSize(driver.randomBlockSize());
        driver.randomParameters();
        host->resume();
        for (int block = 0; block < 40; ++block) {
            // The length is drawn independently of the block size last announced to the host, so a
            // block may be longer than the engine was told to expect.
            const std::int32_t frames = driver.randomBlockSize(1, 4096);
            driver.randomMidi(frames, 12, true);
            if (random.chance(0.2)) driver.someParameters(6);
            if (random.chance(0.1)) driver.randomParameters();
            if (random.chance(0.05)) driver.randomProgram();
            if (random.chance(0.05)) host->setSampleRate(driver.randomRate());
            if (random.chance(0.05)) host->setBlockSize(driver.randomBlockSize());
            host->runBlock(frames);
            ASSERT_TRUE(withinCeiling(host->output(0))) << "instance " << instance << " block " << block;
            ASSERT_TRUE(withinCeiling(host->output(1))) << "instance " << instance << " block " << block;
        }
    }
}

// Compares by value, which also catches a stored NaN, since it is unequal to everything. The note
// at the end shows that the engine still makes a bounded sound and has not just gone silent.
TEST(QuellisRobustness, NonFiniteParameterWritesChangeNothing) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    host->resume();
    std::vector<float> before;
    for (std::int32_t i = 0; i < host->numParams(); ++i) before.push_back(host->getParameter(i));
    for (std::int32_t i = 0; i < host->numParams(); ++i) {
        for (float bad : {std::nanf(""), INFINITY, -INFINITY}) host->setParameter(i, bad);
    }
    for (std::int32_t i = 0; i < host->numParams(); ++i) EXPECT_EQ(host->getParameter(i), before[i]) << i;
    host->noteOn(0, 60, 127);
    host->runBlocks(8, 512);
    EXPECT_TRUE(withinCeiling(host->output(0)));
    EXPECT_GT(testkit::peakAbs(host->output(0)), 0.0f);
}

// Builds its own generator from the seed, so two hosts given the same seed receive the same events
// in the same blocks. The fixed first note does not depend on what the generator draws.
void playSequence(mpchost::Host& host, std::uint64_t seed, qtest::Render& into) {
    testkit::Random random(seed);
    testkit::Driver driver(host, random);
    host.noteOn(0, 60, 100);
    for (int block = 0; block < 24; ++block) {
        driver.randomMidi(300, 6);
        qtest::run(host, 300, into, 300);
    }
}

TEST(QuellisRobustness, AChunkRestoresCellsTextsAndSound) {
    const std::uint64_t seed = testkit::Random::seedFor("QuellisRobustness.Chunk");
    testkit::Random random(seed);
    auto first = qtest::load();
    auto second = qtest::load();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    testkit::Driver driver(*first, random);
    // Only the first instance is changed; the second can match it through the chunk alone, which
    // is loaded before either one is resumed.
    driver.randomParameters();
    const std::vector<std::uint8_t> chunk = first->saveChunk();
    ASSERT_FALSE(chunk.empty());
    EXPECT_GT(second->loadChunk(chunk), 0);
    first->resume();
    second->resume();
    for (std::int32_t i = 0; i < first->numParams(); ++i) {
        const float a = first->getParameter(i), b = second->getParameter(i);
        // Compares bits and not values, so that even 0 and -0 count as different.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
        EXPECT_EQ(first->paramDisplay(i), second->paramDisplay(i)) << i;
    }
    // Both fresh, so their note counters (which survive a reset) agree too.
    qtest::Render a, b;
    // The altered seed gives the events another random stream than the one that drew the
    // parameters, and it must be the same in both calls.
    playSequence(*first, seed ^ 0x5EED, a);
    playSequence(*second, seed ^ 0x5EED, b);
    // Has to stop the test on a difference, because the comparisons below read a.size() samples
    // from both buffers.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.right.data(), b.right.data(), a.size() * sizeof(float)), 0);
}

}  // namespace
