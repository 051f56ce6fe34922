// Voice allocation heard from outside: each note plays only its sub-oscillator,
// a pure tone an octave below it, so the spectrum tells which notes sound.
#include <gtest/gtest.h>

#include <cmath>

#include "plugins/synth/tests/quellis_test_util.h"
#include "plugins/testkit/testkit.h"

namespace {

using Q = Quellis;

// Equal temperament from note 69 at 440 Hz, then halved for the sub's octave: note 69 gives 220 Hz
// and note 60 gives 130.81 Hz.
double subHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0) / 2.0; }

// The value is the key for On and Off, and the controller value for Pedal, where 127 is down and 0
// is up.
struct Action {
    enum Kind { On, Off, Pedal } kind;
    int value;
};

// Notes listed in neither sounding nor silent are not checked; the mono row, for one, names only
// four of its seventeen keys.
struct VoiceCase {
    const char* name;
    const char* mode;
    std::vector<Action> actions;
    std::vector<int> sounding;
    std::vector<int> silent;
};

std::vector<Action> pressAll(std::initializer_list<int> notes) {
    std::vector<Action> a;
    for (int n : notes) a.push_back({Action::On, n});
    return a;
}

std::vector<Action> operator+(std::vector<Action> a, const std::vector<Action>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Steps of three semitones keep the subs well apart: the lowest two are at 130.81 and 155.56 Hz.
const std::initializer_list<int> kTen = {60, 63, 66, 69, 72, 75, 78, 81, 84, 87};

// Presses 50, 53 and so on up to 98, then releases from 98 down to 56. Keys 50 and 53 stay held,
// and the row expects the later of the two, 53, to sound.
std::vector<Action> monoSeventeen() {
    std::vector<Action> a;
    for (int k = 0; k < 17; ++k) a.push_back({Action::On, 50 + 3 * k});
    for (int k = 16; k >= 2; --k) a.push_back({Action::Off, 50 + 3 * k});
    return a;
}

const VoiceCase kCases[] = {
    {"eleventh note takes the oldest voice", "Poly", pressAll(kTen) + pressAll({90}),
     {63, 66, 69, 72, 75, 78, 81, 84, 87, 90}, {60}},
    {"eleventh note takes the released voice that still rings", "Poly",
     pressAll(kTen) + std::vector<Action>{{Action::Off, 72}} + pressAll({90}),
     {60, 63, 66, 69, 75, 78, 81, 84, 87, 90}, {72}},
    {"mono released in reverse ends on the second key", "Mono", monoSeventeen(), {53}, {50, 56, 98}},
    {"a key released under the pedal sounds on", "Poly",
     {{Action::Pedal, 127}, {Action::On, 69}, {Action::Off, 69}}, {69}, {}},
    {"pedal up ends it", "Poly",
     {{Action::Pedal, 127}, {Action::On, 69}, {Action::Off, 69}, {Action::Pedal, 0}}, {}, {69}},
};

// The parameter is an index into kCases.
class QuellisVoices : public ::testing::TestWithParam<int> {};

TEST_P(QuellisVoices, TheSpectrumShowsWhichNotesSound) {
    const VoiceCase& c = kCases[GetParam()];
    auto host = qtest::load(44100.0, 256);
    ASSERT_NE(host, nullptr);
    qtest::Settings s = qtest::quietPatch();
    s.insert(s.end(), {{Q::kSub, "100"}, {Q::kASus, "100"}, {Q::kAAtt, "1"}, {Q::kARel, "60"},
                       {Q::kVol, "-20"}, {Q::kMode, c.mode}});
    ASSERT_TRUE(qtest::apply(*host, s));
    host->resume();
    for (const Action& a : c.actions) {
        const auto v = static_cast<std::uint8_t>(a.value);
        // Each action gets its own block of 256 samples, about 6 ms, so actions reach the synth
        // one at a time. With a 60 ms release, the key let go in the second row is still ringing
        // when note 90 arrives.
        if (a.kind == Action::On) host->noteOn(0, v, 127);
        if (a.kind == Action::Off) host->noteOff(0, v);
        if (a.kind == Action::Pedal) host->queueMidi(0, 0xB0, 64, v);
        // A released voice rings on for a while; the next note comes within it.
        host->runBlock(256);
    }
    qtest::run(*host, 22050, 256);  // every change settled, releases over
    const qtest::Render r = qtest::run(*host, 22050, 256);
    // Over half a second the window's main lobe reaches about 8 Hz to each side. The closest subs
    // compared, notes 50 and 53, are about 14 Hz apart, so a sounding note does not leak into a
    // silent one's range.
    const testkit::Spectrum spectrum = testkit::magnitudeSpectrum(r.left, 44100.0);
    // One voice alone reads about 0.035 here.
    for (int note : c.sounding) EXPECT_GT(spectrum.maxIn(subHz(note) - 2, subHz(note) + 2), 0.01) << note;
    // About 60 dB below what one voice reads, so even a faint leftover of a stolen or released
    // note fails.
    for (int note : c.silent) EXPECT_LT(spectrum.maxIn(subHz(note) - 2, subHz(note) + 2), 3e-5) << note;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuellisVoices, ::testing::Range(0, static_cast<int>(std::size(kCases))));

}  // namespace
