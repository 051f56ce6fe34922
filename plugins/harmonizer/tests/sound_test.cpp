// Tessarel's sound, measured: pitch of the shifted voices, the spread delay,
// the dry path, the rate fallback and the input guard.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "plugins/testkit/testkit.h"
#include "plugins/harmonizer/tests/rig.h"

namespace tessarel::test {
namespace {

// The pitch test slices and analyses its output at this rate but builds its Rig without naming
// one, so the two must agree; otherwise every measured frequency is off by the same factor.
constexpr double kRate = 44100.0;

// Voice A alone, fully wet, without feedback.
void voiceAOnly(Rig& rig, int interval, float detune) {
    // Each other path is shut because it would add a peak of its own. In the 50 cent case a
    // leaking 220 Hz input lies 6.45 Hz from the expected 226.45, enough to fail the 5 Hz check on
    // the peaks.
    rig.set(BLvl, 0);
    rig.set(Mix, 100);
    rig.set(Feedback, 0);
    rig.set(AInt, static_cast<float>(interval));
    rig.set(ADet, detune);
}

TEST(TessarelPitch, VoiceAShiftsASineCleanly) {
    struct Case {
        int interval;
        float detune;
        double hz;
    };
    // The expected pitch is 220 * 2^((interval + detune / 100) / 12): seven semitones give 220 *
    // 1.4983 = 329.63 Hz, and 50 cents alone give 220 * 1.0293 = 226.45 Hz.
    const Case cases[] = {{12, 0, 440.0}, {-12, 0, 110.0}, {7, 0, 329.63}, {0, 50, 226.45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a_int " << c.interval << " a_det " << c.detune);
        Rig rig;
        ASSERT_TRUE(rig.ok()) << rig.error();
        voiceAOnly(rig, c.interval, c.detune);
        rig.host.resume();
        const Stereo out = rig.run(sine(220.0, 0.5, static_cast<std::size_t>(1.2 * kRate)));
        // The analysis starts 0.2 s in, about 8820 samples, so that the onset does not smear the
        // spectrum; roughly a second of steady tone is left.
        const std::vector<float> tail = slice(out.left, static_cast<std::size_t>(0.2 * kRate));
        EXPECT_NEAR(testkit::strongestFrequency(tail, kRate), c.hz, 1.0);
        // Splices that land in phase leave no sidebands worth hearing.
        for (const testkit::Peak& peak : testkit::spectralPeaks(tail, kRate, 30.0)) {
            EXPECT_NEAR(peak.frequency, c.hz, 5.0) << "peak at " << peak.levelDb << " dB";
        }
    }
}

// Index of the largest magnitude.
std::size_t loudest(const std::vector<float>& x) {
    // The strict comparison keeps the earliest of equal peaks. An empty or all-zero vector yields
    // 0, so a caller has to check the sample found there before trusting the index.
    std::size_t best = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    }
    return best;
}

// Renders the same impulse with the spread at 0 and at 120 ms and compares arrival times. Whatever
// delay the voice has of its own is in both runs and cancels in the subtraction, so only the
// spread is measured.
TEST(TessarelSpread, DelaysVoiceBByItsTime) {
    struct Case {
        double rate;
        std::size_t extra;
    };
    // The extra delay is 0.12 s in samples: 0.12 * 44100 = 5292, 0.12 * 48000 = 5760 and 0.12 *
    // 192000 = 23040.
    const Case cases[] = {{44100.0, 5292}, {48000.0, 5760}, {192000.0, 23040}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        std::size_t arrival[2] = {};
        for (int k = 0; k < 2; ++k) {
            Rig rig(c.rate);
            ASSERT_TRUE(rig.ok()) << rig.error();
            rig.set(ALvl, 0);
            rig.set(BInt, 0);
            rig.set(BDet, 0);
            rig.set(BLvl, 100);
            rig.set(Mix, 100);
            rig.set(Tone, 18000);
            rig.set(Spread, k == 0 ? 0.0f : 120.0f);
            rig.host.resume();
            // The buffer must hold the impulse position, the spread and the voice's own delay. At
            // 44100 Hz that is about 8820 samples, of which 100 + 5292 are spoken for.
            std::vector<float> impulse(static_cast<std::size_t>(0.2 * c.rate), 0.0f);
            impulse[100] = 1.0f;
            const Stereo out = rig.run(impulse);
            arrival[k] = loudest(out.left);
            // Without this check a silent render would pass off index 0 as an arrival time.
            EXPECT_GT(std::fabs(out.left[arrival[k]]), 0.1f);
        }
        // The comparison is exact to the sample. Should the spread run arrive earlier, the
        // unsigned difference wraps to a huge value and still fails.
        EXPECT_EQ(arrival[1] - arrival[0], c.extra);
    }
}

TEST(TessarelDryPath, MixZeroIsTheInputTimesTheOutputGain) {
    testkit::Random random(testkit::Random::seedFor("TessarelDryPath"));
    for (float out : {0.0f, -6.0f, 6.0f, -24.0f}) {
        SCOPED_TRACE(testing::Message() << "out " << out);
        Rig rig;
        ASSERT_TRUE(rig.ok()) << rig.error();
        rig.set(Mix, 0);
        // High feedback is set on purpose: anything leaking from the wet path at mix 0 would break
        // the exact comparison below.
        rig.set(Feedback, 85);
        rig.set(Out, out);
        rig.host.resume();
        // The gain comes from the value the plugin reports back, not from the loop variable,
        // because the samples are compared exactly and a tiny change in the stored parameter would
        // show.
        const float gain = std::pow(10.0f, rig.plain(Out) * 0.05f);
        std::vector<float> left(8192), right(8192);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = static_cast<float>(random.uniform(-1, 1));
            right[i] = static_cast<float>(random.uniform(-1, 1));
        }
        const Stereo result = rig.run(left, right);
        for (std::size_t i = 0; i < left.size(); ++i) {
            // Exact equality also shows that nothing limits the dry path here: at +6 dB a sample
            // near 1 has to come out near 1.995. Stopping at the first mismatch avoids thousands
            // of failure lines.
            ASSERT_EQ(result.left[i], left[i] * gain) << i;
            ASSERT_EQ(result.right[i], right[i] * gain) << i;
        }
    }
}

// A noisy signal with a tune in it.
std::vector<float> busyInput(std::uint64_t seed) {
    // The seed fixes the noise, so equal seeds give equal signals. Samples stay within 0.5 + 0.3 =
    // 0.8, well inside the +-8 that the guard test expects as the input limit.
    testkit::Random random(seed);
    std::vector<float> x(12000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)) + random.uniform(-0.3, 0.3));
    }
    return x;
}

// A fixed, busy setting: both voices, feedback, spread and short grains.
Stereo renderBusy(Rig& rig, const std::vector<float>& input) {
    // Every rig gets the same settings in the same order before it resumes, so two renders can
    // differ only through the rate or the input.
    rig.set(AInt, 12);
    rig.set(BInt, -7);
    rig.set(Feedback, 60);
    rig.set(Spread, 40);
    rig.set(Grain, 20);
    rig.host.resume();
    return rig.run(input);
}

bool bitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes is stricter than comparing values: 0 and -0 differ, while identical NaNs
    // count as equal. The size test comes first so that memcmp never reads past the shorter
    // vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(TessarelRate, UnusableRatesRunAs44100) {
    const std::uint64_t seed = testkit::Random::seedFor("TessarelRate");
    Rig reference(44100.0);
    ASSERT_TRUE(reference.ok()) << reference.error();
    const std::vector<float> input = busyInput(seed);
    const Stereo expected = renderBusy(reference, input);
    // Exactly 1000 Hz is on the list as well as 999, so the lowest usable rate lies above 1000.
    const double rates[] = {0.0, 1000.0, 999.0, -48000.0, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double rate : rates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        Rig rig(rate);
        ASSERT_TRUE(rig.ok()) << rig.error();
        const Stereo out = renderBusy(rig, input);
        EXPECT_TRUE(bitEqual(out.left, expected.left));
        EXPECT_TRUE(bitEqual(out.right, expected.right));
    }
}

TEST(TessarelGuard, BadSamplesCountAsTheirSafeEquivalent) {
    struct Case {
        float hostile;
        float equivalent;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The table pins the edges of the guard: non-finite values and magnitudes from 1e6 up become
    // 0, as do 1e-16 and the smallest denormal, while 100 and -5e5 are still taken as signal and
    // clamp to 8 and -8.
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {inf, 0.0f},
        {-inf, 0.0f},
        {1e7f, 0.0f},
        {-1e6f, 0.0f},
        {1e-16f, 0.0f},
        {std::numeric_limits<float>::denorm_min(), 0.0f},
        {100.0f, 8.0f},
        {-5e5f, -8.0f},
    };
    const std::uint64_t seed = testkit::Random::seedFor("TessarelGuard");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sample " << c.hostile);
        // The same signal with some samples replaced, on two fresh plugins.
        std::vector<float> bad = busyInput(seed);
        std::vector<float> good = bad;
        // Thirteen samples are replaced, at 3, 1000, 1997 and so on up to 11967. The odd step
        // makes them fall at changing offsets within any power-of-two block.
        for (std::size_t i = 3; i < bad.size(); i += 997) {
            bad[i] = c.hostile;
            good[i] = c.equivalent;
        }
        Rig a;
        Rig b;
        ASSERT_TRUE(a.ok() && b.ok()) << a.error();
        const Stereo hostile = renderBusy(a, bad);
        const Stereo safe = renderBusy(b, good);
        // Finiteness needs its own check, since the bitwise comparison would accept the same NaN
        // in both renders.
        EXPECT_TRUE(testkit::allFinite(hostile.left) && testkit::allFinite(hostile.right));
        EXPECT_TRUE(bitEqual(hostile.left, safe.left));
        EXPECT_TRUE(bitEqual(hostile.right, safe.right));
    }
}

TEST(TessarelMemory, ARateBeyondReachLeavesItSilentUntilAUsableOne) {
    // This rate is finite and positive, so it is not replaced by 44100 like those in the rate
    // test. A 120 ms spread alone would need 1.2e11 samples.
    Rig rig(1e12);
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Capture starts before resume so that a message from there or from any later block is
    // counted; exactly one line is allowed for the whole silent run.
    testing::internal::CaptureStderr();
    rig.host.resume();
    const Stereo out = rig.run(sine(441.0, 0.5, 20000));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("[plugin] Tessarel"), std::string::npos) << log;
    EXPECT_EQ(testkit::peakAbs(out.left), 0.0f);
    EXPECT_EQ(testkit::peakAbs(out.right), 0.0f);
    EXPECT_TRUE(rig.host.automations.empty());

    // The same rig gets a usable rate, and the test does not call resume again itself: sound and
    // automation must both come back.
    rig.host.setSampleRate(44100.0);
    const Stereo back = rig.run(sine(441.0, 0.5, 20000));
    EXPECT_GT(testkit::peakAbs(back.left), 0.1f);
    EXPECT_FALSE(rig.host.automations.empty());
}

}  // namespace
}  // namespace tessarel::test
