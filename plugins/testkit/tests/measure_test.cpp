/*
 * Checks the measuring functions against signals whose right answers follow from arithmetic: sines
 * of known frequency and level, noise under a known decay, and a few hand-placed samples. The
 * noise comes from a fixed seed, so repeated runs measure the same samples. Tolerances are set by
 * how finely each measurement can resolve its signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "plugins/testkit/testkit.h"

namespace {

std::vector<float> sine(double hz, double rate, double seconds, double amplitude = 0.5) {
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
    }
    return x;
}

TEST(Spectrum, FindsSinesWithinATenthOfAHertz) {
    // Padding to four times one second of signal allows bins as wide as 0.25 Hz, so the nearest
    // bin could miss by 0.125 Hz; the 0.1 Hz limit relies on the refinement between bins.
    struct Case {
        double hz, rate;
    } cases[] = {{440.0, 44100}, {659.255, 48000}, {27.5, 44100}, {4186.01, 48000}};
    for (const auto& c : cases) {
        const auto x = sine(c.hz, c.rate, 1.0);
        EXPECT_NEAR(testkit::strongestFrequency(x, c.rate), c.hz, 0.1) << c.hz;
    }
}

TEST(Spectrum, SeparatesCloseSinesAndRanksThem) {
    auto a = sine(440.0, 44100, 2.0, 0.5);
    // A tenth of the first amplitude is -20 dB, well inside the 40 dB floor, while the window's
    // side lobes lie far below it and add no third peak.
    const auto b = sine(468.0, 44100, 2.0, 0.05);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    const auto peaks = testkit::spectralPeaks(a, 44100, 40.0);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0].frequency, 440.0, 0.05);
    EXPECT_NEAR(peaks[1].frequency, 468.0, 0.05);
    EXPECT_NEAR(peaks[1].levelDb, -20.0, 0.5);
    const auto spectrum = testkit::magnitudeSpectrum(a, 44100);
    // A sine must read as its own amplitude, whatever the window and the padding.
    EXPECT_NEAR(spectrum.maxIn(430, 450), 0.5, 0.01);
}

TEST(Levels, RmsPeakAndKinds) {
    const auto x = sine(1000.0, 48000, 1.0, 1.0);
    // 1000 Hz at 48 kHz is exactly 48 samples a cycle, so the mean covers whole cycles and sample
    // 12 lands on the crest.
    EXPECT_NEAR(testkit::rms(x), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(testkit::toDb(0.001), -60.0, 1e-9);
    EXPECT_NEAR(testkit::peakAbs(x), 1.0, 1e-4);
    const std::vector<float> odd = {1.0f, 1e-40f, NAN};
    EXPECT_FALSE(testkit::allFinite(odd));
    EXPECT_EQ(testkit::countSubnormal(odd), 1u);
}

TEST(Decay, MeasuresAnExponentialDecay) {
    for (double t60 : {0.5, 2.0}) {
        const double rate = 44100;
        testkit::Random random(7);
        std::vector<float> ir(static_cast<std::size_t>(rate * t60 * 1.5));
        for (std::size_t i = 0; i < ir.size(); ++i) {
            // At i / rate = t60 the exponent is -3, a factor of 0.001 or -60 dB. The response runs
            // on to -90 dB, well past the end of the fitted range.
            const double envelope = std::pow(10.0, -3.0 * (i / rate) / t60);
            ir[i] = static_cast<float>(envelope * random.uniform(-1, 1));
        }
        EXPECT_NEAR(testkit::decayTime(ir, {}, rate), t60, t60 * 0.03);
    }
    // The energy left at the last of 1000 equal samples is 1/1000, or -30 dB, so the curve never
    // gets to -90 dB.
    const std::vector<float> flat(1000, 0.5f);
    EXPECT_LT(testkit::decayTime(flat, {}, 44100, -5, -90), 0.0);
}

TEST(Onsets, CountsSeparatedBursts) {
    std::vector<float> x(1000, 0.0f);
    x[10] = 1.0f;
    x[12] = 1.0f;
    x[500] = -0.8f;
    // Sample 12 comes too soon after 10 to count again; sample 500 counts although it is negative.
    EXPECT_EQ(testkit::onsets(x, 0.5f, 100), (std::vector<std::size_t>{10, 500}));
    EXPECT_EQ(testkit::firstAbove(x, 0.5f, 11), 12);
    EXPECT_EQ(testkit::firstAbove(x, 2.0f), -1);
}

TEST(Random, SameSeedSameSequence) {
    testkit::Random a(42), b(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next(), b.next());
    for (int i = 0; i < 1000; ++i) {
        const int v = a.integer(-3, 3);
        EXPECT_GE(v, -3);
        EXPECT_LE(v, 3);
    }
}

}  // namespace
