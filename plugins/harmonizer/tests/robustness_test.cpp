// Hostile use: random settings, rates, block sizes and input, the loudest
// setting, saved state carried to another instance, and leftovers of tiny
// values in the signal path's states.
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/testkit/testkit.h"
#include "plugins/harmonizer/tests/rig.h"

namespace tessarel::test {
namespace {

// In numbers, 8 times two voices times about 2 for +6 dB gives 32, which leaves a factor of about
// 1.4 for overshoot.
constexpr float kBound = 45.0f;  // input +-8, interpolation overshoot, two voices, +6 dB

void expectSane(const std::vector<float>& x, const char* where) {
    // A fatal failure only leaves this helper, so the peak is not taken over NaN or infinity,
    // while the calling test carries on with its next block.
    ASSERT_TRUE(testkit::allFinite(x)) << where;
    EXPECT_LE(testkit::peakAbs(x), kBound) << where;
    // Subnormal values are counted separately because they pass both checks above, yet can make
    // arithmetic far slower on many processors.
    EXPECT_EQ(testkit::countSubnormal(x), 0u) << where;
}

TEST(TessarelRobustness, RandomUseStaysFiniteAndBounded) {
    // One generator feeds all four rounds, so adding or removing a single draw changes everything
    // that follows it.
    testkit::Random random(testkit::Random::seedFor("TessarelRobustness"));
    for (int run = 0; run < 4; ++run) {
        Rig rig;
        ASSERT_TRUE(rig.ok()) << rig.error();
        testkit::Driver driver(rig.host, random);
        rig.host.setSampleRate(driver.randomRate());
        driver.randomParameters();
        if (random.chance(0.5)) driver.randomProgram();
        rig.host.resume();
        std::vector<std::vector<float>> input(2);
        for (int b = 0; b < 16; ++b) {
            if (random.chance(0.3)) driver.someParameters(4);
            if (random.chance(0.1)) driver.randomProgram();
            // Rate and block size change here without another resume, so the plugin has to adapt
            // between two blocks of a running stream.
            if (random.chance(0.1)) rig.host.setSampleRate(driver.randomRate());
            if (random.chance(0.1)) rig.host.setBlockSize(driver.randomBlockSize());
            // The frame count is drawn separately from the block size set above, so the two need
            // not agree.
            const std::int32_t frames = driver.randomBlockSize(1, 4096);
            driver.randomInput(input, frames, true);
            // The pointers are taken again after each fill, because a vector that is resized may
            // move its samples.
            const float* channels[2] = {input[0].data(), input[1].data()};
            rig.host.runBlock(frames, channels);
            expectSane(rig.host.output(0), "left");
            expectSane(rig.host.output(1), "right");
        }
    }
}

TEST(TessarelRobustness, LoudestSettingStaysWithinItsBound) {
    testkit::Random random(testkit::Random::seedFor("TessarelRobustness loudest"));
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Both voices are panned hard left at full level, so they add up in one channel, and the long
    // feedback keeps feeding the sum.
    const std::pair<std::int32_t, float> loudest[] = {
        {Out, 6},     {Mix, 100},  {ALvl, 100}, {BLvl, 100},   {APan, -100}, {BPan, -100},
        {AInt, 24},   {BInt, -24}, {Feedback, 85}, {Tone, 18000}, {Grain, 20}, {Spread, 120},
    };
    for (const auto& [index, plain] : loudest) rig.set(index, plain);
    rig.host.resume();
    std::vector<float> left(44100), right(44100);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Left stays at full amplitude with random signs. Right goes far past the 8 that the bound
        // assumes, so -1e5 passing through unlimited would break it at once.
        left[i] = random.chance(0.5) ? 8.0f : -8.0f;
        right[i] = random.chance(0.5) ? 20.0f : -1e5f;
    }
    const Stereo out = rig.run(left, right);
    expectSane(out.left, "left");
    expectSane(out.right, "right");
    // Only the left channel is held to this, since both voices are panned there.
    EXPECT_GT(testkit::peakAbs(out.left), 8.0f);  // the setting really is loud
}

TEST(TessarelState, ChunkCarriesEverythingToAnotherInstance) {
    testkit::Random random(testkit::Random::seedFor("TessarelState"));
    Rig first;
    Rig second;
    ASSERT_TRUE(first.ok() && second.ok()) << first.error();
    testkit::Driver driver(first.host, random);
    driver.randomParameters();  // the 64 display cells too
    ASSERT_EQ(second.host.loadChunk(first.host.saveChunk()), 1);
    // Both instances resume after the state is in place, so they start processing from the same
    // point.
    first.host.resume();
    second.host.resume();

    for (std::int32_t i = 0; i < first.host.numParams(); ++i) {
        const float a = first.host.getParameter(i);
        const float b = second.host.getParameter(i);
        // Comparing bytes is stricter than comparing floats: it tells -0 from 0 and accepts a NaN
        // that was carried over unchanged.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
        EXPECT_EQ(first.host.paramDisplay(i), second.host.paramDisplay(i)) << i;
    }
    std::vector<float> left(30000), right(30000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(random.uniform(-1, 1) * std::sin(1e-3 * static_cast<double>(i)));
        right[i] = static_cast<float>(random.uniform(-1, 1));
    }
    const Stereo a = first.run(left, right);
    const Stereo b = second.run(left, right);
    EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)), 0);
    // The loop below indexes both lists by the first one's size, so unequal sizes must stop the
    // test here.
    ASSERT_EQ(first.host.automations.size(), second.host.automations.size());
    for (std::size_t k = 0; k < first.host.automations.size(); ++k) {
        EXPECT_EQ(first.host.automations[k].index, second.host.automations[k].index);
        EXPECT_EQ(first.host.automations[k].value, second.host.automations[k].value);
    }
}

TEST(TessarelState, FadingSignalLeavesNoSubnormals) {
    // The rig runs in-process because the filter states and the delay line are read from the
    // plugin object itself.
    Rig rig(44100.0, 256, true);
    ASSERT_TRUE(rig.ok()) << rig.error();
    // High feedback and a low tone setting keep small values circulating in the delay line and
    // filters long after the input has faded.
    rig.set(Feedback, 85);
    rig.set(Tone, 1000);
    rig.set(Mix, 100);
    rig.host.resume();
    std::vector<float> block(256);
    double level = 1.0;
    for (int b = 0; b < 200; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<float>(level * std::sin(0.07 * static_cast<double>(b * 256 + i)));
            // At 0.995 a sample, the level passes the smallest normal float, about 1.2e-38, after
            // some 17400 samples, near block 68. From about block 80 the input is plain zero, and
            // the remaining blocks watch the tail die away.
            level *= 0.995;  // down past the smallest normal float within the run
        }
        const Stereo out = rig.run(block);
        ASSERT_EQ(testkit::countSubnormal(out.left) + testkit::countSubnormal(out.right), 0u) << "block " << b;
        // The states are checked as well as the output, because a tiny value could linger in a
        // filter without reaching the output.
        const Tessarel::StateView s = rig.plugin().states();
        ASSERT_FALSE(testkit::isSubnormal(s.toneLeft) || testkit::isSubnormal(s.toneRight) ||
                     testkit::isSubnormal(s.feedbackSample))
            << "block " << b;
    }
    const Tessarel::DelayBuffer& line = rig.plugin().delayBuffer();
    std::size_t subnormal = 0;
    // The whole ring is scanned, and counting gives one failure with a total instead of one per
    // slot.
    for (std::int32_t i = 0; i < line.size; ++i) subnormal += testkit::isSubnormal(line.at(i)) ? 1 : 0;
    EXPECT_EQ(subnormal, 0u);
}

}  // namespace
}  // namespace tessarel::test
