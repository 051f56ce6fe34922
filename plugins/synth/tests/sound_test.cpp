// The sound measured from outside: pitch by spectrum, the look-ahead onset,
// release time, and the ping-pong delay's echoes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "plugins/synth/tests/quellis_test_util.h"
#include "plugins/testkit/testkit.h"

namespace {

using Q = Quellis;

// One row per sound. Each frequency in expected must have a spectral peak within 0.5 Hz, and a row
// that lists just one also requires it to be the strongest peak.
struct PitchCase {
    const char* name;
    qtest::Settings settings;
    int bend;  // 14-bit pitch-bend value sent before the note, -1 for none
    std::vector<double> expected;
};

// Saw only through an open filter, effects off; the cases add what they hear.
qtest::Settings saw(qtest::Settings extra) {
    qtest::Settings s = qtest::quietPatch();
    s.push_back({Q::kO1Wave, "Saw"});
    s.push_back({Q::kO1Lvl, "100"});
    s.push_back({Q::kVol, "-12"});
    // The extras go last because some rows repeat a key set above: osc2Fifth adds kO1Lvl 0 after
    // the 100 here and relies on the later entry winning.
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}

// Expected lanes at full detune: each offset is scaled by 0.0646 around 440 Hz. The outer lanes
// land at 440 * (1 - 0.0646) = 411.58 Hz and 440 * (1 + 0.9767 * 0.0646) = 467.76 Hz. The closest
// pair is still about 5 Hz apart, ten times the test's tolerance.
std::vector<double> superLanes() {
    std::vector<double> f;
    for (double offset : {-1.0, -0.5716, -0.1775, 0.0, 0.181, 0.565, 0.9767}) f.push_back(440.0 * (1.0 + offset * 0.0646));
    return f;
}

// Every row plays note 69, 440 Hz. The bend rows expect two semitones either way at the extremes
// (392.00 and 493.88 Hz), and the sub rows expect 220 Hz, one octave down, whatever kO1Oct says.
const PitchCase kPitchCases[] = {
    {"note69", saw({}), -1, {440.0}},
    {"octaveUp", saw({{Q::kO1Oct, "1"}}), -1, {880.0}},
    {"osc2Fifth",
     saw({{Q::kO1Lvl, "0"}, {Q::kO2Wave, "Saw"}, {Q::kO2Lvl, "100"}, {Q::kO2Semi, "7"}, {Q::kO2Fine, "0"}}),
     -1,
     {659.26}},
    {"subAlone", saw({{Q::kO1Lvl, "0"}, {Q::kSub, "100"}}), -1, {220.0}},
    {"subIgnoresOctave", saw({{Q::kO1Lvl, "0"}, {Q::kSub, "100"}, {Q::kO1Oct, "2"}}), -1, {220.0}},
    {"bendDown", saw({}), 0, {392.00}},
    {"bendCentre", saw({}), 8192, {440.0}},
    {"bendUp", saw({}), 16383, {493.88}},
    {"superLanes", saw({{Q::kO1Wave, "Super"}, {Q::kDetune, "100"}, {Q::kSpread, "0"}}), -1, superLanes()},
};

// The parameters are an index into kPitchCases and a sample rate.
class QuellisPitch : public ::testing::TestWithParam<std::tuple<int, double>> {};

TEST_P(QuellisPitch, SpectralPeaksSitOnTheNote) {
    const PitchCase& c = kPitchCases[std::get<0>(GetParam())];
    const double rate = std::get<1>(GetParam());
    auto host = qtest::load(rate);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(qtest::apply(*host, c.settings));
    host->resume();
    if (c.bend >= 0) {
        // MIDI sends the low seven bits first: 8192 becomes 0 and 64, 16383 becomes 127 and 127.
        host->queueMidi(0, 0xE0, static_cast<std::uint8_t>(c.bend & 0x7F), static_cast<std::uint8_t>(c.bend >> 7));
        // A block runs here so that the bend is already in force when the note starts.
        host->runBlock(64);
    }
    host->noteOn(0, 69, 100);
    qtest::run(*host, qtest::samples(0.2, rate));  // past the attack
    // Four seconds give the window a main lobe about 2 Hz wide, narrow enough to separate super
    // lanes 5 Hz apart.
    const qtest::Render r = qtest::run(*host, qtest::samples(4.0, rate));
    EXPECT_LT(testkit::peakAbs(r.left), Q::kCeiling);  // the limiter stayed out of it
    const auto peaks = testkit::spectralPeaks(r.left, rate, 60.0);
    for (double want : c.expected) {
        // Starting from 0 Hz makes an empty peak list fail the check below, since 0 is far from
        // any expected pitch.
        double nearest = 0.0;
        for (const auto& p : peaks) {
            if (std::fabs(p.frequency - want) < std::fabs(nearest - want)) nearest = p.frequency;
        }
        EXPECT_NEAR(nearest, want, 0.5) << c.name << " at " << rate;
    }
    // With several lanes any of them may be the loudest, so the strongest peak is only checked for
    // single pitches.
    if (c.expected.size() == 1) {
        EXPECT_NEAR(testkit::strongestFrequency(r.left, rate), c.expected[0], 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuellisPitch,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kPitchCases))),
                                            ::testing::Values(44100.0, 48000.0)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // rate is cut to an integer, as in note69_44100.
                             return std::string(kPitchCases[std::get<0>(info.param)].name) + "_" +
                                    std::to_string(static_cast<int>(std::get<1>(info.param)));
                         });

// The render is analysed as 44100 Hz audio, so a synth running at another rate would read off
// pitch: at 48000 Hz the note would show up near 404 Hz.
TEST(QuellisSound, UnusableRatesPlayInTuneAt44100) {
    for (double rate : {0.0, 1000.0, std::numeric_limits<double>::infinity()}) {
        auto host = qtest::load(rate);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(qtest::apply(*host, saw({})));
        host->resume();
        host->noteOn(0, 69, 100);
        qtest::run(*host, 4410);
        const qtest::Render r = qtest::run(*host, 44100);
        EXPECT_NEAR(testkit::strongestFrequency(r.left, 44100.0), 440.0, 0.5) << rate;
    }
}

// The note is queued at sample 37 and the output lags by 64, so samples 0 to 100 must be exactly
// zero and sample 101 is the first with sound. The host is told of no delay.
TEST(QuellisSound, ANoteSoundsAfterTheLookAheadWithNoLatencyReported) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->effect()->initialDelay, 0);
    host->resume();
    host->noteOn(37, 60, 100);
    host->runBlock(512);
    const auto& left = host->output(0);
    const auto& right = host->output(1);
    for (int i = 0; i <= 100; ++i) {
        ASSERT_EQ(left[i], 0.0f) << i;
        ASSERT_EQ(right[i], 0.0f) << i;
    }
    EXPECT_NE(left[101], 0.0f);
    EXPECT_NE(right[101], 0.0f);
}

// The parameter is the release time in milliseconds.
class QuellisRelease : public ::testing::TestWithParam<double> {};

TEST_P(QuellisRelease, FallsSixtyDecibelsInTheReleaseTime) {
    const double release = GetParam();
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    qtest::Settings s = qtest::quietPatch();
    s.insert(s.end(), {{Q::kSub, "100"}, {Q::kASus, "100"}, {Q::kARel, std::to_string(release)}, {Q::kVol, "-6"}});
    ASSERT_TRUE(qtest::apply(*host, s));
    host->resume();
    host->noteOn(0, 57, 100);
    // 0.2 s of held note, so the release starts from the sustain level, which is at full.
    qtest::run(*host, 8820);
    host->noteOff(0, 57);
    // The output runs 64 samples behind the engine; skip them so the tail
    // starts where the release does.
    qtest::Render tail = qtest::run(*host, 64 + qtest::samples(release / 1000.0 * 1.5, 44100.0));
    // Both channels lose the same 64 samples because decayTime adds their energy index by index.
    tail.left.erase(tail.left.begin(), tail.left.begin() + 64);
    tail.right.erase(tail.right.begin(), tail.right.begin() + 64);
    const double t60 = testkit::decayTime(tail.left, tail.right, 44100.0);
    // The tolerance is 5 percent, so 700 ms may read 665 to 735 ms. A decay that could not be
    // measured comes back as -1 and fails here too.
    EXPECT_NEAR(t60, release / 1000.0, 0.05 * release / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Times, QuellisRelease, ::testing::Values(100.0, 700.0, 3000.0));

// A short burst of the sub-oscillator through the delay alone.
qtest::Settings delayAlone() {
    qtest::Settings s = qtest::quietPatch();
    s.insert(s.end(), {{Q::kSub, "100"},
                       {Q::kAAtt, "1"},
                       {Q::kADec, "5"},
                       {Q::kASus, "100"},
                       {Q::kARel, "5"},
                       {Q::kVol, "-12"},
                       {Q::kDlMix, "100"},
                       {Q::kDlFb, "50"},
                       {Q::kDlTime, "300"},
                       {Q::kChMix, "0"},
                       {Q::kWidth, "100"}});
    return s;
}

// Holds the note for 220 samples, about 5 ms. The note-off is only queued for the start of the
// next block, so the caller has to keep running the host for the click to end.
void click(mpchost::Host& host, qtest::Render& into) {
    host.noteOn(0, 69, 127);
    qtest::run(host, 220, into, 220);
    host.noteOff(0, 69);
}

TEST(QuellisDelay, EchoesPingPongBetweenTheChannels) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(qtest::apply(*host, delayAlone()));
    host->resume();
    qtest::Render r;
    click(*host, r);
    qtest::run(*host, 44100, r);

    // The first 100 ms hold only the dry click, as the first echo comes after 300 ms. The
    // threshold is 2 percent of that click's peak.
    const float threshold = 0.02f * testkit::peakAbs(std::span(r.left).first(4410));
    const std::ptrdiff_t dry = testkit::firstAbove(r.left, threshold);
    ASSERT_GE(dry, 64);
    EXPECT_EQ(testkit::firstAbove(r.right, threshold), dry);
    constexpr std::ptrdiff_t delay = 13230;  // 300 ms
    // Searching from 100 ms after the onset skips the dry click, which would otherwise be found
    // again instead of the echo.
    const std::size_t afterDry = static_cast<std::size_t>(dry) + 4410;

    // The first echo: left only.
    EXPECT_NEAR(testkit::firstAbove(r.left, threshold, afterDry), dry + delay, 1);
    // Its repeat: right only, one more delay time later.
    const std::ptrdiff_t repeat = testkit::firstAbove(r.right, threshold, afterDry);
    // Twice the delay is 26460 samples after the dry onset. If there were no repeat, firstAbove
    // would return -1 and this would fail.
    EXPECT_NEAR(repeat, dry + 2 * delay, 3);
    // Covers 100 to 200 ms after the first echo on the left, samples dry + 17640 to dry + 22050.
    // The left channel must be quiet there, well before the repeat is due.
    EXPECT_LT(testkit::peakAbs(std::span(r.left).subspan(static_cast<std::size_t>(dry + delay) + 4410, delay - 8820)),
              threshold);
}

TEST(QuellisDelay, AProgramChangeLeavesNoEarlierEcho) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(qtest::apply(*host, delayAlone()));
    host->resume();
    qtest::Render r;
    click(*host, r);
    // Only about 4630 samples have passed by now, so the first echo at 13230 is still waiting in
    // the delay when the program changes.
    qtest::run(*host, 4410, r);
    // Proves that the click did sound; without it the silence checks below could pass on a synth
    // that played nothing.
    ASSERT_GT(testkit::peakAbs(r.left), 0.01f);
    host->setProgram(0);  // its delay mix is not zero, so an old echo would be heard
    // No note is played after the change, so in these two seconds any nonzero sample would be left
    // over from the old program.
    const qtest::Render after = qtest::run(*host, 2 * 44100);
    EXPECT_EQ(testkit::peakAbs(after.left), 0.0f);
    EXPECT_EQ(testkit::peakAbs(after.right), 0.0f);
}

}  // namespace
