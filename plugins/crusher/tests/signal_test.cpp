// Grizzet's sound, measured: quantization, sample-and-hold, the filters,
// drive, the modulated delay, hiss, the dry path and the input guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "plugins/crusher/tests/rig.h"
#include "plugins/testkit/testkit.h"

namespace grizzet::tests {
namespace {

std::vector<float> ramp(double from, double step, std::size_t frames) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(from + step * static_cast<double>(i));
    return x;
}

// The gain of two equal one-pole low-passes in a row with coefficient c at
// hz: the squared magnitude of one.
double twoPoleGain(double c, double hz, double rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double a = 1.0 - c;
    return c * c / (1.0 - 2.0 * a * std::cos(w) + a * a);
}

TEST(GrizzetChain, QuantizesToNearestLevelWithHalvesAwayFromZero) {
    struct Row {
        float bits;
        std::size_t levels;  // distinct values over the -1..1 ramp; 0: not counted
    };
    const Row rows[] = {{1, 3}, {2, 5}, {4, 17}, {8, 257}, {12, 0}, {16, 0}};
    const std::vector<float> x = ramp(-1.0, 0.0005, 4001);  // -1 and 1 included
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        Rig rig;
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Bits, row.bits);
        rig.restart();
        const Stereo out = rig.render(x);
        std::set<float> seen;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = quantized(x[i], row.bits);
            ASSERT_NEAR(out.left[i], want, 1e-6) << "input " << x[i];
            ASSERT_NEAR(out.right[i], want, 1e-6) << "input " << x[i];
            seen.insert(out.left[i]);
            if (row.bits == 1 && std::fabs(x[i]) < 0.5f) {
                ASSERT_EQ(out.left[i], 0.0f) << "input " << x[i];
            }
        }
        if (row.levels != 0) {
            EXPECT_EQ(seen.size(), row.levels);
        }
    }
}

TEST(GrizzetChain, HoldsRunsFromTheFirstSampleAfterReset) {
    struct Row {
        float rate;
        double factor;  // the mean run length expected
    };
    const Row rows[] = {{1, 1}, {2, 2}, {1.99f, 2}, {2.01f, 2}, {3, 3}, {4, 4}, {16, 16}, {64, 64}, {2.5f, 2.5}};
    // Rising by more than one 16-bit level per sample: every new hold shows.
    const std::vector<float> x = ramp(-0.9, 0.0007, 2560);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        Rig rig;
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Rate, row.rate);
        rig.restart();
        const Stereo out = rig.render(x);
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 1; i < x.size(); ++i) {
            // The dry-wet sum may move a held value by a rounding step, never by a level.
            if (std::fabs(out.left[i] - out.left[i - 1]) > 1e-5f) starts.push_back(i);
        }
        ASSERT_GE(starts.size(), 3u);
        // Each run holds the input taken at its first sample.
        for (std::size_t s : starts) ASSERT_NEAR(out.left[s], quantized(x[s], 16), 1e-6) << "run at " << s;
        const double lo = std::floor(row.factor);
        const double hi = std::ceil(row.factor);
        for (std::size_t k = 1; k < starts.size(); ++k) {
            const double length = static_cast<double>(starts[k] - starts[k - 1]);
            ASSERT_TRUE(length == lo || length == hi) << "run of " << length << " at " << starts[k - 1];
        }
        const double mean = static_cast<double>(starts.back()) / static_cast<double>(starts.size() - 1);
        EXPECT_NEAR(mean, row.factor, 0.01);
        EXPECT_EQ(out.left, out.right);
    }
}

TEST(GrizzetChain, ToneFilterFallsOffAroundItsFrequency) {
    struct Row {
        float tone;
        double probe;
    };
    const Row rows[] = {{1000, 250}, {1000, 1000}, {1000, 3000}, {4000, 2000}, {4000, 12000}};
    const double rate = 44100.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.probe);
        Rig rig(rate);
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Tone, row.tone);
        rig.restart();
        const std::vector<float> x = sine(row.probe, 0.5, 44100, rate);
        const Stereo out = rig.render(x);
        const std::span<const float> settled(out.left.data() + 4410, out.left.size() - 4410);
        const std::span<const float> source(x.data() + 4410, x.size() - 4410);
        const double measured = testkit::toDb(testkit::rms(settled) / testkit::rms(source));
        const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * row.tone / rate);
        const double expected = testkit::toDb(twoPoleGain(c, row.probe, rate));
        EXPECT_NEAR(measured, expected, 0.2);
    }
}

// Holding every second sample folds 15 kHz onto 7.05 kHz; the anti-alias
// filter in front takes that image down by its own response at 15 kHz.
TEST(GrizzetChain, AntiAliasFilterTakesDownTheFoldedImage) {
    const double rate = 44100.0;
    const std::vector<float> x = sine(15000.0, 0.5, 44100, rate);
    double image[2] = {};
    for (int on = 0; on < 2; ++on) {
        Rig rig(rate);
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Rate, 2.0f);
        rig.set(AntiAlias, static_cast<float>(on));
        rig.restart();
        const Stereo out = rig.render(x);
        const testkit::Spectrum spectrum =
            testkit::magnitudeSpectrum(std::span<const float>(out.left).subspan(4410), rate);
        image[on] = spectrum.maxIn(7000.0, 7100.0);
    }
    const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * (0.5 * rate / 2.0) / rate);
    EXPECT_NEAR(testkit::toDb(image[1] / image[0]), testkit::toDb(twoPoleGain(c, 15000.0, rate)), 0.3);
}

TEST(GrizzetChain, FullDriveSquaresOffASineWithoutEvenHarmonics) {
    const double rate = 44100.0;
    Rig rig(rate);
    ASSERT_TRUE(rig.loaded());
    rig.plain();
    rig.set(Drive, 100.0f);
    rig.restart();
    const Stereo out = rig.render(sine(441.0, 0.5, 44100, rate));
    const std::span<const float> settled = std::span<const float>(out.left).subspan(4410);
    const testkit::Spectrum s = testkit::magnitudeSpectrum(settled, rate);
    const double h1 = s.maxIn(431, 451);
    // A square wave's third harmonic is a third of its fundamental (-9.5 dB);
    // rounded corners lower it a little.
    EXPECT_NEAR(testkit::toDb(s.maxIn(1313, 1333) / h1), -10.0, 1.0);
    EXPECT_LT(testkit::toDb(s.maxIn(872, 892) / h1), -80.0);
    EXPECT_LT(testkit::toDb(s.maxIn(1754, 1774) / h1), -80.0);
    // The level is compensated: the flattened top sits near half scale.
    EXPECT_NEAR(testkit::peakAbs(settled), 0.5f, 0.01f);
}

// An impulse arrives as late as the wow or flutter delay says, in samples of
// the working rate; unusable rates run at 44100.
TEST(GrizzetChain, WowAndFlutterDelayByTheirDepth) {
    struct Row {
        double rate;
        float wow;
        float flutter;
        double delay;  // samples
        double tolerance;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {44100, 0, 0, 0.0, 1e-9},      {44100, 100, 0, 176.4, 2.0},  {48000, 100, 0, 192.0, 2.0},
        {192000, 100, 0, 768.0, 6.0},  {0, 100, 0, 176.4, 2.0},      {1000, 100, 0, 176.4, 2.0},
        {inf, 100, 0, 176.4, 2.0},     {44100, 50, 0, 88.2, 1.0},    {44100, 0, 100, 11.0, 1.6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.rate << " Hz, wow " << row.wow << ", flutter " << row.flutter);
        Rig rig(row.rate);
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Wow, row.wow);
        rig.set(WowRate, 0.1f);
        rig.set(Flutter, row.flutter);
        rig.restart();
        std::vector<float> x(4096, 0.0f);
        x[64] = 0.5f;
        const Stereo out = rig.render(x);
        double weight = 0.0;
        double moment = 0.0;
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            weight += out.left[i];
            moment += out.left[i] * static_cast<double>(i);
        }
        // A delay that grows while the impulse passes stretches it a little.
        ASSERT_NEAR(weight, 0.5, 0.01);
        EXPECT_NEAR(moment / weight - 64.0, row.delay, row.tolerance);
    }
}

TEST(GrizzetChain, HissFollowsTheInput) {
    const double rate = 44100.0;
    const std::vector<float> x = sine(441.0, 0.5, 44100, rate);
    Stereo out[2];
    for (int noisy = 0; noisy < 2; ++noisy) {
        Rig rig(rate);
        ASSERT_TRUE(rig.loaded());
        rig.plain();
        rig.set(Noise, noisy ? 100.0f : 0.0f);
        rig.restart();
        out[noisy] = rig.render(x);
    }
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& with = c == 0 ? out[1].left : out[1].right;
        const std::vector<float>& without = c == 0 ? out[0].left : out[0].right;
        std::vector<float> hiss(with.size() - 4410);
        for (std::size_t i = 0; i < hiss.size(); ++i) hiss[i] = with[i + 4410] - without[i + 4410];
        EXPECT_NEAR(testkit::rms(hiss), 0.0316, 0.0316 * 0.05) << "channel " << c;
    }
    // Two channels, two noise sequences.
    EXPECT_NE(out[1].left[5000] - out[0].left[5000], out[1].right[5000] - out[0].right[5000]);

    // Silence stays silence, at full hiss and with every other stage on.
    Rig rig(rate);
    ASSERT_TRUE(rig.loaded());
    rig.set(Noise, 100.0f);
    rig.set(Drive, 100.0f);
    rig.restart();
    const std::vector<float> quiet(44100, 0.0f);
    const Stereo silent = rig.render(quiet);
    EXPECT_EQ(std::count(silent.left.begin(), silent.left.end(), 0.0f), 44100);
    EXPECT_EQ(std::count(silent.right.begin(), silent.right.end(), 0.0f), 44100);
}

// With no mix the output is the guarded input times the output gain, even
// with every stage of the wet path busy.
TEST(GrizzetChain, NoMixGivesTheGuardedInputTimesTheGain) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = {0.25f, -0.7f, nan, 2e6f, -inf, 20.0f, -9.0f, 1e-16f, 3.0f, 999999.0f, 1e6f};
    const std::vector<float> guarded = {0.25f, -0.7f, 0, 0, 0, 8.0f, -8.0f, 0, 3.0f, 8.0f, 0};
    for (float out : {-6.0f, 0.0f, 6.0f}) {
        SCOPED_TRACE(out);
        Rig rig;
        ASSERT_TRUE(rig.loaded());
        rig.host.setProgram(6);
        rig.set(Mix, 0.0f);
        rig.set(Out, out);
        rig.restart();
        const float plain = descriptors()[Out].toPlain(descriptors()[Out].toNormalized(out));
        const double gain = static_cast<float>(std::pow(10.0, plain / 20.0));
        const Stereo y = rig.render(x);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = std::clamp(guarded[i] * gain, -4.0, 4.0);
            EXPECT_NEAR(y.left[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << "input " << x[i];
            EXPECT_EQ(y.left[i], y.right[i]);
        }
    }
}

// Whatever a broken source sends in place of a sample sounds exactly like
// silence there, or like the nearest limit for loud values, down to the bit.
TEST(GrizzetChain, UnusableSamplesSoundLikeTheirReplacement) {
    struct Row {
        float bad;
        float replacement;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {{nan, 0},   {-nan, 0},  {inf, 0},          {-inf, 0}, {1e7f, 0},     {-1e7f, 0},
                        {2e6f, 0},  {1e-40f, 0}, {1e-15f, 0},      {20, 8},   {-5e5f, -8.0f}};
    const std::uint64_t seed = testkit::Random::seedFor("GrizzetChain.UnusableSamples");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bad);
        testkit::Random random(seed);
        std::vector<float> clean(8192);
        for (float& s : clean) s = static_cast<float>(random.uniform(-0.8, 0.8));
        std::vector<float> dirty = clean;
        for (int k = 0; k < 40; ++k) {
            const auto at = static_cast<std::size_t>(random.integer(0, 8191));
            clean[at] = row.replacement;
            dirty[at] = row.bad;
        }
        for (int program : {0, 2, 6}) {
            Rig a;
            Rig b;
            ASSERT_TRUE(a.loaded() && b.loaded());
            a.host.setProgram(program);
            b.host.setProgram(program);
            const Stereo want = a.render(clean);
            const Stereo got = b.render(dirty);
            ASSERT_EQ(std::memcmp(want.left.data(), got.left.data(), want.left.size() * sizeof(float)), 0)
                << "program " << program;
            ASSERT_EQ(std::memcmp(want.right.data(), got.right.data(), want.right.size() * sizeof(float)), 0)
                << "program " << program;
        }
    }
}

// A host that wires one input feeds both channels from it; with one output
// buffer for both, the right channel's value is what remains.
TEST(GrizzetChain, OneInputFeedsBothChannels) {
    auto plugin = std::make_unique<Grizzet>();
    plugin->setParameterPlain(Noise, 0.0f);  // the one stage that differs per channel
    plugin->prepare(44100.0, 256);
    plugin->reset();
    std::vector<float> in = sine(441.0, 0.5, 256);
    std::vector<float> left(256), right(256), shared(256);
    float* inputs[1] = {in.data()};
    float* outputs[2] = {left.data(), right.data()};
    mpc::ProcessContext context;
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = 1;
    context.numOutputs = 2;
    context.frames = 256;
    plugin->process(context);
    EXPECT_GT(testkit::peakAbs(left), 0.3f);
    EXPECT_EQ(left, right);

    plugin->reset();
    float* one[1] = {shared.data()};
    context.outputs = one;
    context.numOutputs = 1;
    plugin->process(context);
    EXPECT_EQ(shared, right);
}

}  // namespace
}  // namespace grizzet::tests
