// Ambrel's sound, measured: decay times, echo timing, freeze, the dry path,
// shimmer's pitch cascade and the idle path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <numbers>
#include <string>
#include <utility>

#include "plugins/reverb/tests/ambrel_host.h"

namespace {

using ambrel_test::attachAmbrel;
using ambrel_test::engineOf;
using ambrel_test::impulse;
using ambrel_test::loadAmbrel;
using ambrel_test::render;
using ambrel_test::setText;
using ambrel_test::silence;
using ambrel_test::Stereo;

// ---- decay ------------------------------------------------------------------

struct DecayCase {
    double rate;
    // Used as parameter text, parsed by std::stod and built into the test name, so it must be a
    // plain number without a unit.
    const char* decay;
};

// GoogleTest finds this overload by itself and uses it to show the case in messages.
void PrintTo(const DecayCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.decay << " s"; }

class AmbrelDecay : public testing::TestWithParam<DecayCase> {};

// Renders the impulse response fully wet and measures its decay. Shimmer, modulation and echo are
// off and damping is at 20000, so that nothing but the decay setting shapes the slope.
TEST_P(AmbrelDecay, SchroederSlopeMatchesTheDecayTime) {
    const DecayCase& c = GetParam();
    auto host = loadAmbrel(c.rate, 1024);
    setText(*host, ambrel::kDecay, c.decay);
    setText(*host, ambrel::kShimmer, "0");
    setText(*host, ambrel::kModDepth, "0");
    setText(*host, ambrel::kDamp, "20000");
    setText(*host, ambrel::kDlyLevel, "0");
    setText(*host, ambrel::kDlySend, "0");
    setText(*host, ambrel::kMix, "100");
    host->resume();

    const double decay = std::stod(c.decay);
    // The render outlasts the decay by a quarter plus 0.3 s. For 2.5 s that is 3.425 s, about
    // 151042 frames at 44100 Hz.
    const auto frames = static_cast<std::size_t>(c.rate * (1.25 * decay + 0.3));
    const Stereo out = render(*host, impulse(frames), 1024);
    const double t60 = testkit::decayTime(out.left, out.right, c.rate);
    // The tolerance is a tenth of the setting, so 7.5 s may measure between 6.75 and 8.25 s.
    EXPECT_NEAR(t60, decay, 0.1 * decay) << "rate " << c.rate;
}

INSTANTIATE_TEST_SUITE_P(Cases, AmbrelDecay,
                         testing::Values(DecayCase{44100, "1"}, DecayCase{44100, "2.5"}, DecayCase{44100, "7.5"},
                                         DecayCase{48000, "1"}, DecayCase{48000, "2.5"}, DecayCase{48000, "7.5"}),
                         [](const testing::TestParamInfo<DecayCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // point in the decay text is replaced: 44100 and "2.5" become
                             // 44100Hz_2_5s.
                             std::string name = std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                                info.param.decay + "s";
                             for (char& ch : name) ch = ch == '.' ? '_' : ch;
                             return name;
                         });

// ---- echo timing ------------------------------------------------------------

struct EchoCase {
    const char* name;
    const char* sync;
    const char* freeTime;  // dly_time text, or null to keep the default
    // Set on the transport even where the case marks it invalid or withholds the time info, so an
    // engine that used it anyway would miss the expected time.
    double tempo;
    // False clears only the valid flag; the tempo value itself stays in place.
    bool tempoValid;
    // False makes the host offer no time info at all.
    bool transport;
    bool pingPong;
    // A quarter note lasts 60000 / tempo ms, 500 at 120. The cases at 1 and 999 expect the same
    // 500, as do those without a usable tempo. A dotted eighth at 100 is 600 * 0.75 = 450, and a
    // whole note at 60 would be 4000 but is held to 2700.
    double expectedMs;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class AmbrelEcho : public testing::TestWithParam<EchoCase> {};

// Freeze from reset leaves an empty, lossless tank that takes no input, so
// only the echo reaches the output.
TEST_P(AmbrelEcho, RepeatsAtTheEchoTime) {
    const EchoCase& c = GetParam();
    constexpr double rate = 44100.0;
    auto host = loadAmbrel(rate, 512);
    host->setParameter(ambrel::kFreeze, 1.0f);
    // Diffusion and modulation are off and the tone is at 20000, so each repeat stays a sharp
    // click whose onset can be placed to the sample.
    setText(*host, ambrel::kDlyDiff, "0");
    setText(*host, ambrel::kModDepth, "0");
    setText(*host, ambrel::kDlyTone, "20000");
    setText(*host, ambrel::kMix, "100");
    setText(*host, ambrel::kDlyLevel, "50");
    // High feedback keeps the second repeat well above the onset threshold.
    setText(*host, ambrel::kDlyFb, "80");
    setText(*host, ambrel::kDlySync, c.sync);
    if (c.freeTime != nullptr) setText(*host, ambrel::kDlyTime, c.freeTime);
    host->setParameter(ambrel::kPingPong, c.pingPong ? 1.0f : 0.0f);
    host->transport.tempo = c.tempo;
    // With the tempo left at 90, ignoring the flag would give 60000 / 90 = 667 ms instead of the
    // expected 500.
    if (!c.tempoValid) host->transport.validFlags &= ~mpc::kTimeTempoValid;
    host->transport.available = c.transport;
    host->resume();
    // The engine learns the tempo with its first block; switching it off and
    // on again settles the echo time there instead of gliding to it.
    host->runBlock(512);
    host->suspend();
    host->resume();

    // The echo time in samples: 500 ms gives 22050, and 375 ms gives 16537.5, which rounds to
    // 16538.
    const auto period = static_cast<std::ptrdiff_t>(std::lround(c.expectedMs * rate / 1000.0));
    // Long enough for the repeats at one and two periods and too short for a third, since every
    // period here is far longer than 2000 samples. The exact onset counts below rely on this.
    const Stereo out = render(*host, impulse(static_cast<std::size_t>(2 * period + 2000)), 512);
    constexpr float threshold = 0.05f;
    // Half the spacing of the repeats, so that two neighbours still count as separate onsets.
    const auto gap = static_cast<std::size_t>(period / 2);
    const auto left = testkit::onsets(out.left, threshold, gap);
    const auto right = testkit::onsets(out.right, threshold, gap);
    // Assertions rather than expectations, because the first elements are read next.
    ASSERT_GE(left.size(), 1u);
    ASSERT_GE(right.size(), 1u);
    EXPECT_NEAR(static_cast<double>(left[0]), static_cast<double>(period), 2.0);
    if (c.pingPong) {
        // Left first, then right, each alone.
        EXPECT_NEAR(static_cast<double>(right[0]), static_cast<double>(2 * period), 2.0);
        // The next repeat on the left would come at three periods, after the end of the render.
        EXPECT_EQ(left.size(), 1u);
    } else {
        EXPECT_NEAR(static_cast<double>(right[0]), static_cast<double>(period), 2.0);
        // Both counts must hold before the second elements are read.
        ASSERT_EQ(left.size(), 2u);
        ASSERT_EQ(right.size(), 2u);
        EXPECT_NEAR(static_cast<double>(left[1]), static_cast<double>(2 * period), 2.0);
        EXPECT_NEAR(static_cast<double>(right[1]), static_cast<double>(2 * period), 2.0);
    }
    // Nothing may sound before the first repeat, neither the dry impulse nor the tank. The range
    // stops two samples early to match the tolerance of the onset.
    EXPECT_LT(testkit::peakAbs(std::span(out.left).first(static_cast<std::size_t>(period - 2))), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbrelEcho,
    testing::Values(EchoCase{"Quarter_120", "1/4", nullptr, 120, true, true, true, 500},
                    EchoCase{"Quarter_1", "1/4", nullptr, 1, true, true, true, 500},
                    EchoCase{"Quarter_999", "1/4", nullptr, 999, true, true, true, 500},
                    EchoCase{"Quarter_TempoNotValid", "1/4", nullptr, 90, false, true, true, 500},
                    EchoCase{"Quarter_NoTimeInfo", "1/4", nullptr, 90, true, false, false, 500},
                    EchoCase{"Whole_60_Limited", "1/1", nullptr, 60, true, true, true, 2700},
                    EchoCase{"DottedEighth_100", "1/8D", nullptr, 100, true, true, false, 450},
                    EchoCase{"Free_375", "Free", "375", 120, true, true, true, 375},
                    EchoCase{"Free_375_Straight", "Free", "375", 120, true, true, false, 375}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// ---- freeze -----------------------------------------------------------------

TEST(AmbrelFreeze, HoldsTheTailAndNeverGoesIdle) {
    // Fills the tank with noise, freezes it and compares the level of the tail nine seconds apart.
    constexpr double rate = 44100.0;
    auto host = attachAmbrel(rate, 1024);
    host->resume();
    testkit::Random random(testkit::Random::seedFor("AmbrelFreeze"));
    Stereo noise = silence(static_cast<std::size_t>(0.3 * rate));
    for (std::size_t i = 0; i < noise.left.size(); ++i) {
        noise.left[i] = static_cast<float>(random.uniform(-0.5, 0.5));
        noise.right[i] = static_cast<float>(random.uniform(-0.5, 0.5));
    }
    // The output is dropped; this render only puts sound into the tank for the freeze to hold.
    render(*host, noise, 1024);
    host->setParameter(ambrel::kFreeze, 1.0f);
    // The late window covers 10.0 to 10.5 s, so 10.6 s of silence leaves a little room after it.
    const Stereo tail = render(*host, silence(static_cast<std::size_t>(10.6 * rate)), 1024);
    // Adds the levels of both channels over half a second. The start plus 0.5 s must lie inside
    // the tail, as subspan does not check it.
    auto windowRms = [&](double from) {
        const auto begin = static_cast<std::size_t>(from * rate);
        const auto n = static_cast<std::size_t>(0.5 * rate);
        return testkit::rms(std::span(tail.left).subspan(begin, n)) +
               testkit::rms(std::span(tail.right).subspan(begin, n));
    };
    const double early = windowRms(1.0);
    const double late = windowRms(10.0);
    // Shows that there is a tail at all; without it the ratio below would say nothing.
    EXPECT_GT(early, 1e-3);
    EXPECT_NEAR(testkit::toDb(late / early), 0.0, 1.0);
    // The input has been silent for more than ten seconds, which must not switch a frozen tank
    // off.
    EXPECT_FALSE(engineOf(*host).idle());
}

// ---- dry path -----------------------------------------------------------------

TEST(AmbrelDry, MixZeroIsInputTimesOutputGain) {
    struct Case {
        const char* out;
        double gainDb;
    };
    // Covers unity, a cut and a boost. At +3 dB the noise peaks near 0.5 * 1.41 = 0.71, still
    // below full scale.
    for (const Case c : {Case{"0", 0.0}, Case{"-12", -12.0}, Case{"3", 3.0}}) {
        SCOPED_TRACE(c.out);
        auto host = loadAmbrel(44100.0, 256);
        host->setProgram(9);  // shimmer, echo and a long tail, all muted by the mix
        // Set after the program, which would otherwise bring its own mix and output gain.
        setText(*host, ambrel::kMix, "0");
        setText(*host, ambrel::kOut, c.out);
        host->resume();
        testkit::Random random(testkit::Random::seedFor("AmbrelDry"));
        Stereo in = silence(22050);
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            in.left[i] = static_cast<float>(random.uniform(-0.5, 0.5));
            in.right[i] = static_cast<float>(random.uniform(-0.5, 0.5));
        }
        const Stereo out = render(*host, in, 256);
        const auto gain = static_cast<float>(std::pow(10.0, c.gainDb / 20.0));
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            // At 0 dB the input must come through exactly. With a gain the test allows a few units
            // in the last place, as the factor computed here may round differently from the
            // engine's.
            if (c.gainDb == 0.0) {
                ASSERT_EQ(out.left[i], in.left[i]) << i;
                ASSERT_EQ(out.right[i], in.right[i]) << i;
            } else {
                ASSERT_FLOAT_EQ(out.left[i], in.left[i] * gain) << i;
                ASSERT_FLOAT_EQ(out.right[i], in.right[i] * gain) << i;
            }
        }
    }
}

// ---- output stage -------------------------------------------------------------

Stereo noiseBurst(testkit::Random& random, std::size_t frames, std::size_t burst) {
    // Noise for the first part and silence for the rest, so the tail can be heard alone. The burst
    // must not be longer than the whole signal.
    Stereo s = silence(frames);
    for (std::size_t i = 0; i < burst; ++i) {
        s.left[i] = static_cast<float>(random.uniform(-0.5, 0.5));
        s.right[i] = static_cast<float>(random.uniform(-0.5, 0.5));
    }
    return s;
}

// The wet signal alone, quiet enough that the limiter stays out of the way.
Stereo wetRender(const Stereo& in, const char* width, const char* duck) {
    // A new instance for each call, so two renders of the same input differ only by the width and
    // ducking texts.
    auto host = loadAmbrel(44100.0, 512);
    setText(*host, ambrel::kMix, "100");
    setText(*host, ambrel::kOut, "-12");
    setText(*host, ambrel::kWidth, width);
    setText(*host, ambrel::kDuck, duck);
    host->resume();
    return render(*host, in, 512);
}

// Splits wet renders into mid and side and compares each with the render at width 100.
TEST(AmbrelOutput, WidthScalesOnlyTheSide) {
    testkit::Random random(testkit::Random::seedFor("AmbrelWidth"));
    const Stereo in = noiseBurst(random, 44100, 4410);
    // Appends to its vectors, so they must arrive empty. The sum and difference are not halved,
    // because the factor cancels in the ratios below.
    auto midSide = [](const Stereo& s, std::vector<float>& mid, std::vector<float>& side) {
        for (std::size_t i = 0; i < s.left.size(); ++i) {
            mid.push_back(s.left[i] + s.right[i]);
            side.push_back(s.left[i] - s.right[i]);
        }
    };
    std::vector<float> mid100, side100;
    midSide(wetRender(in, "100", "0"), mid100, side100);
    // The side at width 100 is a divisor below, so it must not vanish.
    ASSERT_GT(testkit::rms(side100), 1e-3);
    // Only the first entry names std::pair; the element type is deduced from it and the other
    // braces convert to it. Width 0 expects no side at all, 150 one and a half times as much.
    for (const auto& [width, ratio] : {std::pair{"0", 0.0}, {"50", 0.5}, {"150", 1.5}}) {
        SCOPED_TRACE(width);
        std::vector<float> mid, side;
        midSide(wetRender(in, width, "0"), mid, side);
        EXPECT_NEAR(testkit::rms(mid) / testkit::rms(mid100), 1.0, 1e-5);
        EXPECT_NEAR(testkit::rms(side) / testkit::rms(side100), ratio, 1e-4);
    }
}

TEST(AmbrelOutput, DuckingLowersTheWetWhileInputPlays) {
    testkit::Random random(testkit::Random::seedFor("AmbrelDuck"));
    // One second of noise followed by one second of silence.
    const Stereo in = noiseBurst(random, 88200, 44100);
    // Both renders share input and width, so their ratio shows the ducking alone and the reverb's
    // own decay cancels out.
    const Stereo open = wetRender(in, "100", "0");
    const Stereo ducked = wetRender(in, "100", "100");
    // The window must end within the render. The last one used starts at 1.9 s, frame 83790, and
    // its 4410 frames reach exactly to 88200.
    auto level = [](const Stereo& s, double from, double seconds) {
        const auto begin = static_cast<std::size_t>(from * 44100.0);
        const auto n = static_cast<std::size_t>(seconds * 44100.0);
        return testkit::rms(std::span(s.left).subspan(begin, n)) + testkit::rms(std::span(s.right).subspan(begin, n));
    };
    // While the input plays the wet is held at 3 % (-30.5 dB) ...
    EXPECT_NEAR(testkit::toDb(level(ducked, 0.5, 0.5) / level(open, 0.5, 0.5)), -30.5, 1.5);
    // ... and a second after it stops the release has let the tail back.
    EXPECT_NEAR(testkit::toDb(level(ducked, 1.9, 0.1) / level(open, 1.9, 0.1)), 0.0, 1.0);
}

// ---- shimmer ------------------------------------------------------------------

struct ShimmerCase {
    const char* name;
    const char* shimmer;
    const char* pitch;
    std::vector<double> present;  // multiples of the sine's frequency
    // Multiples again; these must stay at least 50 dB below the strongest peak.
    std::vector<double> absent;
};

void PrintTo(const ShimmerCase& c, std::ostream* os) { *os << c.name; }

class AmbrelShimmer : public testing::TestWithParam<ShimmerCase> {};

// Feeds a sine into the reverb, takes the spectrum of the tail after it has stopped and looks for
// peaks at multiples of its frequency.
TEST_P(AmbrelShimmer, TailPeaksFollowThePitch) {
    const ShimmerCase& c = GetParam();
    constexpr double rate = 44100.0;
    constexpr double hz = 440.0;
    auto host = loadAmbrel(rate, 1024);
    setText(*host, ambrel::kShimmer, c.shimmer);
    setText(*host, ambrel::kPitch, c.pitch);
    setText(*host, ambrel::kMix, "100");
    // Low cut and damping are opened wide, so a missing peak is due to the pitch shift and not to
    // a filter.
    setText(*host, ambrel::kLowcut, "20");
    setText(*host, ambrel::kDamp, "20000");
    setText(*host, ambrel::kDecay, "10");
    setText(*host, ambrel::kModDepth, "0");
    setText(*host, ambrel::kDlySend, "0");
    setText(*host, ambrel::kPredelay, "0");
    host->resume();

    // One second of tone, then 2.5 s in which only the tail sounds.
    Stereo in = silence(static_cast<std::size_t>(3.5 * rate));
    // Faded in and out, so the tail holds the tone and not the clicks of a
    // sudden start and stop.
    const auto length = static_cast<std::size_t>(rate);
    const auto fade = static_cast<std::size_t>(0.1 * rate);
    for (std::size_t i = 0; i < length; ++i) {
        // The distance to the nearer end, 0 at both the first and the last sample. The envelope
        // rises from 0 through 0.5 at 2205 samples to 1 from 4410 on.
        const std::size_t edge = std::min(i, length - 1 - i);
        const double envelope =
            edge < fade ? 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade) : 1.0;
        in.left[i] = in.right[i] =
            static_cast<float>(0.3 * envelope * std::sin(2.0 * std::numbers::pi * hz * i / rate));
    }
    const Stereo out = render(*host, in, 1024);
    // Starts half a second after the sine has ended, so the input itself is not in the spectrum.
    const auto tail = std::span(out.left).subspan(static_cast<std::size_t>(1.5 * rate));
    const testkit::Spectrum spectrum = testkit::magnitudeSpectrum(tail, rate);
    const double strongest = spectrum.maxIn(20.0, 20000.0);
    // The strongest peak is the reference for all levels below, so it must not be zero.
    ASSERT_GT(strongest, 0.0);
    for (double k : c.present) {
        // Searches 1 % to either side, for example 871.2 to 888.8 Hz for the octave above 440 Hz.
        const double level = testkit::toDb(spectrum.maxIn(k * hz * 0.99, k * hz * 1.01) / strongest);
        EXPECT_GT(level, -30.0) << k << " x " << hz << " Hz";
    }
    for (double k : c.absent) {
        const double level = testkit::toDb(spectrum.maxIn(k * hz * 0.99, k * hz * 1.01) / strongest);
        EXPECT_LT(level, -50.0) << k << " x " << hz << " Hz";
    }
}

// With an octave up the tail holds both 2 and 4 times the sine, as shifted sound is shifted again
// on its next pass. With shimmer off only the sine itself remains.
INSTANTIATE_TEST_SUITE_P(Cases, AmbrelShimmer,
                         testing::Values(ShimmerCase{"OctaveUp", "100", "+12 st", {2.0, 4.0}, {0.5}},
                                         ShimmerCase{"OctaveDown", "100", "-12 st", {0.5}, {2.0}},
                                         ShimmerCase{"Off", "0", "+12 st", {1.0}, {0.5, 2.0, 4.0}}),
                         [](const testing::TestParamInfo<ShimmerCase>& info) { return std::string(info.param.name); });

// ---- idle -------------------------------------------------------------------

TEST(AmbrelIdle, ClearsItselfAndPassesTheDrySignal) {
    constexpr double rate = 44100.0;
    // Shared by both instances, so that the comparison at the end starts from equal settings. It
    // resumes last, when all of them are in place.
    auto configure = [](mpchost::Host& host) {
        setText(host, ambrel::kModDepth, "0");
        setText(host, ambrel::kDecay, "1");
        setText(host, ambrel::kDlySend, "0");
        setText(host, ambrel::kMix, "70");
        setText(host, ambrel::kOut, "-6");
        host.resume();
    };
    auto host = attachAmbrel(rate, 2048);
    configure(*host);
    ambrel::Ambrel& engine = engineOf(*host);

    testkit::Random random(testkit::Random::seedFor("AmbrelIdle"));
    Stereo noise = silence(8820);
    for (std::size_t i = 0; i < noise.left.size(); ++i) {
        noise.left[i] = static_cast<float>(random.uniform(-0.5, 0.5));
        noise.right[i] = static_cast<float>(random.uniform(-0.5, 0.5));
    }
    render(*host, noise, 2048);
    int blocks = 0;
    // The limit of 400 blocks, about 18.6 s, turns an engine that never goes idle into a failure
    // instead of an endless loop.
    while (!engine.idle() && blocks < 400) {
        host->runBlock(2048);
        ++blocks;
    }
    ASSERT_TRUE(engine.idle()) << "still running after " << blocks << " silent blocks";
    // A quarter second of silence beyond the predelay before it gives up.
    EXPECT_GT(blocks * 2048, static_cast<int>(0.25 * rate));

    // 363520 floats at 16384 per block.
    host->runBlocks(23, 64);
    // 22 blocks would clear 360448 floats, so the 23rd is needed for the remaining 3072. Every
    // float in use must be zero by then, or old sound could return on waking.
    const float* pool = engine.poolData();
    EXPECT_EQ(std::count(pool, pool + engine.poolUsed(), 0.0f), static_cast<std::ptrdiff_t>(engine.poolUsed()));

    // Input too quiet to wake it passes at dry gain times output gain.
    Stereo quiet = silence(2048);
    for (std::size_t i = 0; i < quiet.left.size(); ++i) {
        quiet.left[i] = static_cast<float>(random.uniform(-9e-7, 9e-7));
        quiet.right[i] = static_cast<float>(random.uniform(-9e-7, 9e-7));
    }
    const Stereo passed = render(*host, quiet, 2048);
    // The dry gain expected at a mix of 70 %.
    const float dryGain = 0.6f;
    const auto outGain = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    for (std::size_t i = 0; i < quiet.left.size(); ++i) {
        // Allows a few units in the last place, since the engine may multiply the gains in another
        // order.
        ASSERT_FLOAT_EQ(passed.left[i], quiet.left[i] * dryGain * outGain) << i;
        ASSERT_FLOAT_EQ(passed.right[i], quiet.right[i] * dryGain * outGain) << i;
    }
    // The quiet block must not have woken it, or the next comparison would not start from idle.
    EXPECT_TRUE(engine.idle());

    // Woken by an impulse, it sounds exactly like a fresh instance.
    auto fresh = attachAmbrel(rate, 2048);
    configure(*fresh);
    const Stereo woken = render(*host, impulse(22050), 2048);
    const Stereo reference = render(*fresh, impulse(22050), 2048);
    // Without this the comparison could pass with an engine that never woke up.
    EXPECT_FALSE(engine.idle());
    EXPECT_GT(testkit::peakAbs(woken.left), 0.01f);
    // Exact comparison of the samples: anything left in the pool or in a filter would show here.
    EXPECT_EQ(woken.left, reference.left);
    EXPECT_EQ(woken.right, reference.right);
}

}  // namespace
