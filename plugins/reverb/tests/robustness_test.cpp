// Hostile input and random use: bad samples count as silence, output stays
// finite within +-1 and never subnormal, and saved state restores the sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "plugins/reverb/tests/ambrel_host.h"

namespace {

using ambrel_test::attachAmbrel;
using ambrel_test::engineOf;
using ambrel_test::loadAmbrel;
using ambrel_test::render;
using ambrel_test::silence;
using ambrel_test::Stereo;

// Draws left and right in turn for each frame, so the signal depends only on the state of the
// generator and the arguments.
Stereo noise(testkit::Random& random, std::size_t frames, double amplitude) {
    Stereo s = silence(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s.left[i] = static_cast<float>(random.uniform(-amplitude, amplitude));
        s.right[i] = static_cast<float>(random.uniform(-amplitude, amplitude));
    }
    return s;
}

// Compares bytes instead of values: 0.0 and -0.0 count as different, and a NaN matches a NaN with
// the same bits. The size check comes first, so memcmp never reads past the shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A busy setting: shimmer, echo into the reverb, ducking and modulation.
void busy(mpchost::Host& host) {
    host.setProgram(9);
    host.setParameter(ambrel::kDuck, 0.5f);
    host.setParameter(ambrel::kShimmer, 1.0f);
}

TEST(AmbrelRobustness, BadSamplesSoundLikeSilence) {
    // Eight values for 64 draws, so each is used eight times. Besides NaN and infinity the list
    // holds finite values, and 1e6 itself must already count as bad.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         1e7f, -1e7f, 1e6f, std::numeric_limits<float>::max()};
    testkit::Random random(testkit::Random::seedFor("AmbrelBadSamples"));
    const Stereo clean = noise(random, 44100, 0.5);
    Stereo zeroed = clean;
    Stereo hostile = clean;
    for (std::size_t k = 0; k < 64; ++k) {
        // The same place can be drawn twice. That does no harm, because each draw writes both
        // signals: the pair still differs only where one holds a bad value and the other a zero.
        const auto at = static_cast<std::size_t>(random.integer(0, 44099));
        std::vector<float>& channel = random.chance(0.5) ? hostile.left : hostile.right;
        // Finds the matching channel by address, so the zero lands on the same side as the bad
        // sample.
        std::vector<float>& twin = &channel == &hostile.left ? zeroed.left : zeroed.right;
        channel[at] = bad[k % std::size(bad)];
        twin[at] = 0.0f;
    }
    // Rate, block size, settings and the moment of resuming are equal for both hosts, which leaves
    // the input as the only possible cause of a difference.
    auto a = loadAmbrel(44100.0, 333);
    auto b = loadAmbrel(44100.0, 333);
    busy(*a);
    busy(*b);
    a->resume();
    b->resume();
    const Stereo outA = render(*a, hostile, 333);
    const Stereo outB = render(*b, zeroed, 333);
    EXPECT_TRUE(sameBits(outA.left, outB.left));
    EXPECT_TRUE(sameBits(outA.right, outB.right));
    // Two silent outputs would match as well, so the render must also be audible.
    EXPECT_GT(testkit::peakAbs(outA.left), 0.01f);
}

TEST(AmbrelRobustness, RandomUseStaysFiniteAndBounded) {
    testkit::Random random(testkit::Random::seedFor("AmbrelRandomUse"));
    auto host = attachAmbrel(44100.0, 512);
    testkit::Driver driver(*host, random);
    driver.randomParameters();
    host->resume();
    const ambrel::Ambrel& engine = engineOf(*host);
    // Ordinary tempos mixed with zero, negative, huge and non-finite ones, and with values just
    // below and at 999.
    const double tempos[] = {120.0, 0.0, 1.0, 61.5, 998.9, 999.0, 1e9, -20.0,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    const float writes[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -1.0f, 2.0f};
    std::vector<std::vector<float>> input(2);
    for (int round = 0; round < 160; ++round) {
        // Draws 0 to 4 each pick one special action. Draws 5 to 9 share the default, so about half
        // the rounds only move a few parameters.
        switch (random.integer(0, 9)) {
            case 0:
                host->setSampleRate(driver.randomRate());
                break;
            case 1:
                driver.randomProgram();
                break;
            case 2:
                driver.randomParameters();
                break;
            case 3:
                host->setBlockSize(driver.randomBlockSize());
                break;
            case 4:
                // Writes a value that is not finite or lies outside 0 to 1 straight to a random
                // parameter.
                host->setParameter(random.integer(0, ambrel::kParamCount - 1),
                                   writes[random.integer(0, static_cast<int>(std::size(writes)) - 1)]);
                break;
            default:
                driver.someParameters(2);
                break;
        }
        host->transport.tempo = tempos[random.integer(0, static_cast<int>(std::size(tempos)) - 1)];
        // In about a fifth of the rounds the tempo is marked as not valid, though the field still
        // holds the value just drawn.
        host->transport.validFlags = random.chance(0.8) ? mpc::kTimeTempoValid : 0;
        // Drawn independently of the block size announced in case 3, so the two need not agree.
        const std::int32_t frames = driver.randomBlockSize(1, 4096);
        driver.randomInput(input, frames, random.chance(0.7));
        if (random.chance(0.2)) {
            // Silent rounds let the tail decay towards very small values, where subnormal numbers
            // would show up.
            for (auto& channel : input) std::fill(channel.begin(), channel.end(), 0.0f);
        }
        const float* channels[2] = {input[0].data(), input[1].data()};
        host->runBlock(frames, channels);
        for (int c = 0; c < 2; ++c) {
            const std::vector<float>& out = host->output(c);
            ASSERT_TRUE(testkit::allFinite(out)) << "round " << round;
            ASSERT_LE(testkit::peakAbs(out), 1.0f) << "round " << round;
            ASSERT_EQ(testkit::countSubnormal(out), 0u) << "round " << round;
        }
        // Looks inside the engine after every block, since a bad internal state may not have
        // reached the output yet. The round number in the message tells how far the sequence got.
        for (float state : engine.flushedStates()) {
            ASSERT_TRUE(std::isfinite(state)) << "round " << round;
            ASSERT_FALSE(testkit::isSubnormal(state)) << "round " << round;
        }
    }
}

TEST(AmbrelRobustness, SavedStateRestoresTheSound) {
    testkit::Random random(testkit::Random::seedFor("AmbrelChunk"));
    auto original = loadAmbrel(48000.0, 256);
    testkit::Driver(*original, random).randomParameters();
    // Keep the render audible, whatever the draw.
    original->setParameter(ambrel::kFreeze, 0.0f);
    const std::vector<std::uint8_t> chunk = original->saveChunk();
    ASSERT_FALSE(chunk.empty());

    auto restored = loadAmbrel(48000.0, 256);
    // Loaded into a fresh instance that never saw the random parameters, so whatever matches
    // afterwards came from the chunk.
    EXPECT_EQ(restored->loadChunk(chunk), 1);
    original->resume();
    restored->resume();
    for (std::int32_t i = 0; i < original->numParams(); ++i) {
        const float a = original->getParameter(i);
        const float b = restored->getParameter(i);
        // Compares the bits of the value, so even a rounding difference in the saved state fails.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "parameter " << i;
        EXPECT_EQ(original->paramDisplay(i), restored->paramDisplay(i)) << "parameter " << i;
    }
    // Half a second at 48000 Hz. Both instances have just been resumed and get the same input, so
    // the outputs can be compared bit for bit.
    const Stereo in = noise(random, 24000, 0.5);
    const Stereo a = render(*original, in, 256);
    const Stereo b = render(*restored, in, 256);
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));
}

}  // namespace
