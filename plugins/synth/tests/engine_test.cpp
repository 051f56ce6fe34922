// The performance engine seen from inside: voice allocation, mono and legato
// play, the pedal, the controllers, mode changes and the working rate.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include "plugins/synth/tests/quellis_test_util.h"
#include "plugins/testkit/testkit.h"

namespace {

using Q = Quellis;

// Sums the active flags, so a voice that is still fading out counts too: after control 123 the
// three voices are in release and the result is still 3.
int activeVoices(const Quellis& q) {
    int n = 0;
    for (int i = 0; i < Q::kVoices; ++i) n += q.voice(i).active;
    return n;
}

// Returns a pointer into the engine's own voice array, which lets a check compare it with
// &q.voice(i) and so learn which slot was chosen. The first match in slot order wins, a releasing
// voice matches as well, and null means that no active voice has the note.
const Q::Voice* voicePlaying(const Quellis& q, int note) {
    for (int i = 0; i < Q::kVoices; ++i) {
        if (q.voice(i).active && q.voice(i).note == note) return &q.voice(i);
    }
    return nullptr;
}

// One step of a scenario: MIDI queued at an offset of the next block, a
// parameter set as text, or a run of blocks.
struct Step {
    // The kind decides how the fields are read. On and Control use both numbers, Off reads a note
    // from a, Bend reads one 14-bit value from a, Set takes a parameter index in a and its value
    // in text, and Run takes milliseconds in a.
    enum Kind { On, Off, Control, Bend, Set, Run } kind;
    int a = 0, b = 0;
    std::string text = {};
};
Step on(int note, int velocity = 100) { return {Step::On, note, velocity}; }
Step off(int note) { return {Step::Off, note}; }
Step cc(int number, int value) { return {Step::Control, number, value}; }
Step set(Q::Param p, std::string text) { return {Step::Set, p, 0, std::move(text)}; }
Step runMs(int ms) { return {Step::Run, ms}; }

// The steps run first and the check reads the engine once, after the last step, so a scenario must
// leave the state it wants to see standing at its end.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::function<void(const Quellis&)> check;
};

// MIDI steps only queue events at offset 0 and take effect in the next Run, while Set reaches the
// host at once. A list therefore has to end in a Run if its last notes are to count. The ASSERT
// leaves this function only, so the caller carries on after a refused text.
void play(mpchost::Host& host, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::On:
                host.noteOn(0, static_cast<std::uint8_t>(s.a), static_cast<std::uint8_t>(s.b));
                break;
            case Step::Off:
                host.noteOff(0, static_cast<std::uint8_t>(s.a));
                break;
            case Step::Control:
                host.queueMidi(0, 0xB0, static_cast<std::uint8_t>(s.a), static_cast<std::uint8_t>(s.b));
                break;
            case Step::Bend:
                // The bend is sent as two 7-bit halves, low half first: 8192 becomes 0 and 64, and
                // 16383 becomes 127 and 127.
                host.queueMidi(0, 0xE0, static_cast<std::uint8_t>(s.a & 0x7F), static_cast<std::uint8_t>(s.a >> 7));
                break;
            case Step::Set:
                ASSERT_TRUE(host.setParameterText(s.a, s.text)) << s.text;
                break;
            case Step::Run: {
                // The 44.1 samples per millisecond match the default rate of attach(); a host at
                // another rate would run for a different time.
                const int frames = static_cast<int>(std::lround(s.a * 44.1));
                // Time is rounded up to whole blocks of 64, and the test for done == 0 gives even
                // a zero-length run one block. One millisecond is 44 samples, so one block; 20 ms
                // is 882 samples, so 14 blocks or 896 samples.
                for (int done = 0; done < frames || done == 0; done += 64) host.runBlock(64);
                break;
            }
        }
    }
}

// Plays notes 60 to 69 with a 2 ms run (two blocks) after each, so that they start in different
// blocks and have a clear order of age. From a fresh engine the checks expect note 60 + k in voice
// k.
std::vector<Step> tenNotes() {
    std::vector<Step> steps;
    for (int k = 0; k < 10; ++k) {
        steps.push_back(on(60 + k));
        steps.push_back(runMs(2));
    }
    return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(QuellisEngine, Scenarios) {
    const Scenario scenarios[] = {
        {"the same note twice uses one voice and restarts its attack",
         {set(Q::kAAtt, "20"), on(60), runMs(50), on(60), runMs(1)},
         [](const Quellis& q) {
             // The second note comes after 50 ms, well past the 20 ms attack, so finding the
             // attack stage again proves a restart. An age of 2 shows that the voice carries the
             // stamp of the second note and not of the first.
             EXPECT_EQ(activeVoices(q), 1);
             EXPECT_EQ(q.voice(0).ampStage, Q::kAttack);
             EXPECT_EQ(q.voice(0).age, 2u);
         }},
        {"an eleventh note takes the oldest voice",
         concat(tenNotes(), {on(80), runMs(1)}),
         [](const Quellis& q) {
             // Note 60 was played first and sits in voice 0, so that slot must now hold note 80
             // and no voice may hold 60.
             EXPECT_EQ(activeVoices(q), 10);
             EXPECT_EQ(voicePlaying(q, 60), nullptr);
             ASSERT_NE(voicePlaying(q, 80), nullptr);
             EXPECT_EQ(voicePlaying(q, 80), &q.voice(0));
         }},
        {"an eleventh note takes a released voice before the oldest",
         concat(tenNotes(), {set(Q::kARel, "5000"), runMs(1), off(65), runMs(20), on(80), runMs(1)}),
         [](const Quellis& q) {
             // The 5000 ms release keeps voice 5 sounding when note 80 arrives 20 ms later; with a
             // short release the slot could simply be free and the test would prove nothing about
             // priority. Note 65 is 60 + 5, hence voice 5, and the older note 60 must survive.
             EXPECT_NE(voicePlaying(q, 60), nullptr);
             EXPECT_EQ(voicePlaying(q, 65), nullptr);
             EXPECT_EQ(voicePlaying(q, 80), &q.voice(5));
         }},
        {"a key released under the pedal holds until the pedal is up",
         {cc(64, 127), on(60), runMs(5), off(60), runMs(20)},
         [](const Quellis& q) {
             // A key let go under the pedal moves from held to sustained, and the envelope must
             // not enter release while sustained is set.
             EXPECT_TRUE(q.sustainPedal());
             EXPECT_EQ(q.voice(0).held, 0);
             EXPECT_EQ(q.voice(0).sustained, 1);
             EXPECT_NE(q.voice(0).ampStage, Q::kRelease);
         }},
        {"pedal up releases the sustained voices",
         {cc(64, 127), on(60), on(64), runMs(5), off(60), runMs(5), cc(64, 0), runMs(1)},
         [](const Quellis& q) {
             // Only note 60 was let go, so the pedal's rise releases it and leaves 64 alone. Some
             // 13 ms have passed by then, more than the default attack of 8 ms, which is why 64 is
             // expected in decay.
             EXPECT_FALSE(q.sustainPedal());
             EXPECT_EQ(voicePlaying(q, 60)->ampStage, Q::kRelease);
             EXPECT_EQ(voicePlaying(q, 64)->ampStage, Q::kDecay);  // still held
         }},
        {"control 120 silences every voice at once",
         {cc(64, 127), on(60), on(64), on(67), runMs(10), cc(120, 0), runMs(1)},
         [](const Quellis& q) {
             // The default release lasts 700 ms, so voices that were merely released would still
             // be active after this 1 ms run. The control also clears the pedal, which was down.
             EXPECT_EQ(activeVoices(q), 0);
             EXPECT_FALSE(q.sustainPedal());
         }},
        {"control 123 lets every voice ring out",
         {set(Q::kARel, "2000"), cc(64, 127), on(60), on(64), on(67), runMs(10), cc(123, 0), runMs(1)},
         [](const Quellis& q) {
             // The 2000 ms release keeps the voices active long enough to read their stage. The
             // keys and the pedal are both still down when the control arrives, so this also shows
             // that it overrides them and clears both counts.
             EXPECT_EQ(activeVoices(q), 3);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(q.voice(i).ampStage, Q::kRelease);
                 EXPECT_EQ(q.voice(i).filterStage, Q::kRelease);
                 EXPECT_EQ(q.voice(i).held, 0);
                 EXPECT_EQ(q.voice(i).sustained, 0);
             }
             EXPECT_FALSE(q.sustainPedal());
         }},
        {"a mode change releases the voices at the next block",
         {set(Q::kARel, "2000"), on(60), on(64), runMs(10), set(Q::kMode, "Mono"), runMs(1)},
         [](const Quellis& q) {
             // The mode is set between blocks and the engine picks it up when the next block runs,
             // so the final run is needed. The list of held keys is emptied too, or the new mode
             // would start with keys left over from the old one.
             EXPECT_EQ(q.rememberedMode(), Q::kMono);
             EXPECT_EQ(q.heldCount(), 0);
             EXPECT_EQ(q.voice(0).ampStage, Q::kRelease);
             EXPECT_EQ(q.voice(1).ampStage, Q::kRelease);
             EXPECT_EQ(q.voice(1).held, 0);
         }},
        {"legato without glide changes the note without a new attack",
         {set(Q::kMode, "Legato"), runMs(1), on(60), runMs(100), on(67), runMs(1)},
         [](const Quellis& q) {
             // After 100 ms the default 8 ms attack is long over, so an attack stage here could
             // only come from a retrigger. With glide off the pitch must land on 67 exactly, and
             // both keys stay in the held list.
             EXPECT_EQ(activeVoices(q), 1);
             EXPECT_EQ(q.voice(0).note, 67);
             EXPECT_EQ(q.voice(0).currentPitch, 67.0f);
             EXPECT_NE(q.voice(0).ampStage, Q::kAttack);
             EXPECT_EQ(q.heldCount(), 2);
         }},
        {"legato release goes back to the key still held",
         {set(Q::kMode, "Legato"), runMs(1), on(60), runMs(100), on(67), runMs(5), off(67), runMs(1)},
         [](const Quellis& q) {
             // Key 60 was never let go, so releasing 67 returns the voice to it, with the pitch
             // exact again and the envelope not released.
             EXPECT_EQ(q.voice(0).note, 60);
             EXPECT_EQ(q.voice(0).currentPitch, 60.0f);
             EXPECT_EQ(q.voice(0).held, 1);
             EXPECT_NE(q.voice(0).ampStage, Q::kRelease);
         }},
        {"legato with glide moves the pitch gradually",
         {set(Q::kMode, "Legato"), set(Q::kGlide, "200"), runMs(1), on(60), runMs(50), on(72), runMs(30)},
         [](const Quellis& q) {
             // About 30 ms into a 200 ms glide the pitch must have left 60 and not yet reached 72.
             // The half-semitone margins avoid tying the test to the shape of the glide, while the
             // target is already the new note.
             EXPECT_GT(q.voice(0).currentPitch, 60.5f);
             EXPECT_LT(q.voice(0).currentPitch, 71.5f);
             EXPECT_EQ(q.voice(0).targetPitch, 72.0f);
         }},
        {"mono restarts the envelopes on each new key",
         {set(Q::kMode, "Mono"), runMs(1), on(60), runMs(100), on(67), runMs(1)},
         [](const Quellis& q) {
             // The run after the second key lasts one block, about 1.5 ms, which is shorter than
             // the default 8 ms attack, so a restarted envelope is still caught in its attack.
             EXPECT_EQ(activeVoices(q), 1);
             EXPECT_EQ(q.voice(0).note, 67);
             EXPECT_EQ(q.voice(0).ampStage, Q::kAttack);
         }},
        {"mono keeps the last sixteen keys",
         [] {
             // Built in a lambda called on the spot, since a loop cannot stand inside the
             // initializer list. The keys are 40 to 56, all queued for one block.
             std::vector<Step> steps{set(Q::kMode, "Mono"), runMs(1)};
             for (int k = 0; k < 17; ++k) steps.push_back(on(40 + k));
             steps.push_back(runMs(1));
             return steps;
         }(),
         [](const Quellis& q) {
             // Seventeen keys into sixteen places push out the first, 40, so entry i is 41 + i and
             // the last entry, 56, is the one that sounds. The ASSERT protects the indexing below
             // it.
             ASSERT_EQ(q.heldCount(), 16);
             for (int i = 0; i < 16; ++i) EXPECT_EQ(q.heldNotes()[i], 41 + i);
             EXPECT_EQ(q.voice(0).note, 56);
         }},
        {"notes above 127 are ignored",
         {{Step::On, 200, 100}, runMs(1)},
         [](const Quellis& q) {
             // The cast to a byte keeps 200 as it is, so the engine itself has to turn the note
             // away. The counter must stay at 0 as well: an ignored note may not age the voices.
             EXPECT_EQ(activeVoices(q), 0);
             EXPECT_EQ(q.noteCounter(), 0u);
         }},
        {"the mod wheel is read as a fraction",
         {cc(1, 127), runMs(1)},
         [](const Quellis& q) { EXPECT_EQ(q.modWheel(), 1.0f); }},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A fresh engine for each scenario, because the checks name voice slots, ages and counters
        // that hold only when counting starts from nothing.
        auto host = qtest::attach();
        ASSERT_NE(host, nullptr);
        host->resume();
        play(*host, s.steps);
        s.check(qtest::engineOf(*host));
    }
}

// The value maps as (value - 8192) / 8192, so 4096 gives -0.5 and the top value 16383 stops just
// short of 1. Dividing by a power of two is exact in a float, which allows plain equality. One
// host serves all cases, each bend replacing the one before.
TEST(QuellisEngine, PitchBendSpansMinusOneToAlmostOne) {
    const std::pair<int, float> cases[] = {{0, -1.0f}, {8192, 0.0f}, {16383, 8191.0f / 8192.0f}, {4096, -0.5f}};
    auto host = qtest::attach();
    ASSERT_NE(host, nullptr);
    host->resume();
    for (const auto& [value, bend] : cases) {
        play(*host, {{Step::Bend, value}, runMs(1)});
        EXPECT_EQ(qtest::engineOf(*host).pitchBend(), bend) << value;
    }
}

// A rate of 1000 falls back to 44100 while 1001 is used as given, which pins the lower limit. The
// two huge rates are compared after a trip through float, so the expected value carries the same
// rounding as the working rate.
TEST(QuellisEngine, UnusableRatesRunAt44100) {
    const std::pair<double, double> cases[] = {{0.0, 44100.0},
                                               {1000.0, 44100.0},
                                               {std::numeric_limits<double>::infinity(), 44100.0},
                                               {-48000.0, 44100.0},
                                               {1001.0, 1001.0},
                                               {48000.0, 48000.0},
                                               {192000.0, 192000.0},
                                               // Absurd but finite: taken as given, and still
                                               // rendered without undefined conversions.
                                               {1e12, static_cast<float>(1e12)},
                                               {3e38, static_cast<float>(3e38)}};
    for (const auto& [given, used] : cases) {
        auto host = qtest::attach(given);
        ASSERT_NE(host, nullptr);
        host->resume();
        // A sounding note makes the block pass through the oscillators and envelopes, where a
        // rate-derived number that is not finite would reach the output.
        host->noteOn(0, 69, 100);
        host->runBlock(256);
        const Quellis& q = qtest::engineOf(*host);
        EXPECT_EQ(q.workingRate(), used) << given;
        EXPECT_TRUE(std::isfinite(q.controls().lfoInc)) << given;
        EXPECT_TRUE(testkit::allFinite(host->output(0))) << given;
    }
}

// Feedback at 95, the top of its range, makes the delay tail fade slowly through very small
// values, and the short release ends the voices early, so that the remaining time tests the decay
// of the stored state.
TEST(QuellisEngine, NothingIsSubnormalAfterAChordAndSilence) {
    auto host = qtest::attach();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->setParameterText(Q::kDlFb, "95"));
    ASSERT_TRUE(host->setParameterText(Q::kARel, "100"));
    host->resume();
    for (int note : {48, 55, 60, 64, 67, 72}) host->noteOn(0, static_cast<std::uint8_t>(note), 127);
    host->runBlocks(40, 512);
    for (int note : {48, 55, 60, 64, 67, 72}) host->noteOff(0, static_cast<std::uint8_t>(note));
    std::size_t subnormal = 0;
    // Thirty seconds come to 2583 whole blocks of 512, the fraction being dropped.
    const int blocks = static_cast<int>(30.0 * 44100.0 / 512.0);
    for (int b = 0; b < blocks; ++b) {
        host->runBlock(512);
        subnormal += testkit::countSubnormal(host->output(0)) + testkit::countSubnormal(host->output(1));
    }
    EXPECT_EQ(subnormal, 0u);
    const Quellis& q = qtest::engineOf(*host);
    EXPECT_EQ(activeVoices(q), 0);
    const Q::EffectState& fx = q.effects();
    // A clean output is not enough: filter memories, delay lines and voice ladders can hold
    // subnormal values that never show in the samples, and still slow the arithmetic down.
    for (float s : {fx.toneA, fx.toneB, fx.dcInput[0], fx.dcInput[1], fx.dcOutput[0], fx.dcOutput[1],
                    fx.limiterGain}) {
        EXPECT_FALSE(testkit::isSubnormal(s));
    }
    EXPECT_EQ(testkit::countSubnormal(std::span<const float>(fx.delayA, Q::kDelaySize)), 0u);
    EXPECT_EQ(testkit::countSubnormal(std::span<const float>(fx.delayB, Q::kDelaySize)), 0u);
    for (int v = 0; v < Q::kVoices; ++v) {
        EXPECT_EQ(testkit::countSubnormal(std::span<const float>(q.voice(v).ladder, 8)), 0u);
    }
}

}  // namespace
