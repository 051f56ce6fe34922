// Grizzet under a hostile host: random settings, rates, block sizes and
// input; saved state carried to a second instance; decaying sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "plugins/crusher/tests/rig.h"
#include "plugins/testkit/testkit.h"

namespace grizzet::tests {
namespace {

// Drives the loaded plugin through the host and judges its sound by properties or by comparing two
// instances, not by stored audio. The first test changes a setting before each hostile block and
// checks the output at once, so a failure names its round. The second carries saved state to a
// fresh instance and compares bits, and the third lets a sine die away and inspects what is left.
TEST(GrizzetRobustness, RandomSettingsAndHostileInputStayFiniteAndBounded) {
    const std::uint64_t seed = testkit::Random::seedFor("GrizzetRobustness.Random");
    testkit::Random random(seed);
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    testkit::Driver driver(rig.host, random);
    std::vector<std::vector<float>> input(2);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    // One instance serves all sixty rounds, so damage done to a filter or delay in one block can
    // still show in later ones.
    for (int round = 0; round < 60; ++round) {
        switch (random.integer(0, 5)) {
            case 0: driver.randomParameters(); break;
            case 1: driver.randomProgram(); break;
            case 2: rig.host.setSampleRate(driver.randomRate()); break;
            case 3: rig.host.setBlockSize(driver.randomBlockSize()); break;
            case 4:  // the framework drops these; the sound must not notice
                rig.host.setParameter(random.integer(0, 10), specials[random.integer(0, 2)]);
                break;
            default: driver.someParameters(3); break;
        }
        // Drawn separately from the size announced in case 3, so a block may be longer than the
        // host said; processBlock then raises its blockSize.
        const std::int32_t frames = driver.randomBlockSize();
        driver.randomInput(input, frames, true);
        const float* inputs[2] = {input[0].data(), input[1].data()};
        rig.host.runBlock(frames, inputs);
        for (int c = 0; c < 2; ++c) {
            const std::span<const float> out(rig.host.output(c).data(), static_cast<std::size_t>(frames));
            // Checked before the peak, because comparisons with NaN are false and a search for the
            // maximum can miss one.
            ASSERT_TRUE(testkit::allFinite(out)) << "round " << round;
            // The same limit to which the no-mix signal test clamps its expected output.
            ASSERT_LE(testkit::peakAbs(out), 4.0f) << "round " << round;
            ASSERT_EQ(testkit::countSubnormal(out), 0u) << "round " << round;
        }
    }
}

TEST(GrizzetRobustness, SavedStateSoundsTheSameInAnotherInstance) {
    const std::uint64_t seed = testkit::Random::seedFor("GrizzetRobustness.SavedState");
    testkit::Random random(seed);
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        Rig source;
        Rig copy;
        ASSERT_TRUE(source.loaded() && copy.loaded());
        testkit::Driver driver(source.host, random);
        driver.randomParameters();
        ASSERT_EQ(copy.host.loadChunk(source.host.saveChunk()), 1);
        // Both instances must start from a reset chain with settled controls, otherwise the
        // renders could differ through their history alone.
        source.restart();
        copy.restart();
        for (std::int32_t i = 0; i < source.host.numParams(); ++i) {
            const float a = source.host.getParameter(i);
            const float b = copy.host.getParameter(i);
            // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "parameter " << i;
            EXPECT_EQ(source.host.paramDisplay(i), copy.host.paramDisplay(i)) << "parameter " << i;
        }
        std::vector<std::vector<float>> input(2);
        driver.randomInput(input, 6000, trial % 2 == 1);
        const Stereo a = source.render(input[0], input[1]);
        const Stereo b = copy.render(input[0], input[1]);
        EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)), 0);
    }
}

// A tail fading far below audibility ends in true zeros rather than in
// ever smaller numbers that the processor handles slowly.
TEST(GrizzetRobustness, FadingSoundEndsInExactZeros) {
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    rig.set(Noise, 0.0f);
    // By the coefficient formula in the signal tests, a 500 Hz filter keeps about 0.93 of its
    // state per sample. Left alone, such a tail would fall below the smallest normal float, about
    // 1.2e-38, well within the silence that follows.
    rig.set(Tone, 500.0f);
    rig.set(AntiAlias, 1.0f);
    rig.set(Rate, 8.0f);
    rig.restart();
    std::vector<float> x = sine(300.0, 0.9, 22050);
    // The factor falls to about 7e-20 by the last sine sample; the resize then adds 22050 zeros in
    // which the filters run down.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= static_cast<float>(std::exp(-0.002 * static_cast<double>(i)));
    x.resize(44100, 0.0f);
    const Stereo out = rig.render(x);
    EXPECT_EQ(testkit::countSubnormal(out.left) + testkit::countSubnormal(out.right), 0u);
    const std::span<const float> end = std::span<const float>(out.left).last(4096);
    EXPECT_EQ(std::count(end.begin(), end.end(), 0.0f), 4096);
}

}  // namespace
}  // namespace grizzet::tests
