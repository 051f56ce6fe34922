// The waveform display as the host sees it: automation calls recorded by
// mpchost and the display cells they leave behind.
#include <gtest/gtest.h>

#include <set>

#include "plugins/testkit/testkit.h"
#include "plugins/harmonizer/tests/rig.h"

namespace tessarel::test {
namespace {

// This equals five blocks of 441 frames, which lets the tests below stop exactly on a refresh or
// one block short of it.
constexpr std::int32_t kRefresh = 2205;  // 50 ms at 44100

// The dry signal reaches the display unchanged at mix 0.
void dryOnly(Rig& rig) {
    // Out is in decibels, so 0 here means unity gain and not silence.
    rig.set(Mix, 0);
    rig.set(Out, 0);
}

std::vector<int> cellValues(Rig& rig) {
    std::vector<int> values;
    // The cells come back from normalized floats and may miss a whole number by a hair, so they
    // are rounded before being compared or split.
    for (std::int32_t j = 0; j < 64; ++j) values.push_back(static_cast<int>(std::lround(rig.plain(ScopeFirst + j))));
    return values;
}

// The 65 levels of a trace; false when neighbouring cells disagree.
bool decode(const std::vector<int>& values, std::vector<int>& levels) {
    // 64 cells describe 64 line segments, which have 65 end points.
    levels.assign(65, 0);
    for (int j = 0; j < 64; ++j) {
        // The idle value 441 is refused here, because it is not a pair of levels.
        if (values[static_cast<std::size_t>(j)] < 0 || values[static_cast<std::size_t>(j)] > 440) return false;
        // A cell packs its left and right level as left * 21 + right, with levels from 0 to 20. A
        // value of 222 is left 10 and right 12, and the largest pair, 20 and 20, gives 440.
        levels[static_cast<std::size_t>(j)] = values[static_cast<std::size_t>(j)] / 21;
        const int right = values[static_cast<std::size_t>(j)] % 21;
        // The line is unbroken only if the next cell starts at the level where this one ends. The
        // last cell has no neighbour to compare with.
        if (j < 63 && values[static_cast<std::size_t>(j + 1)] / 21 != right) return false;
        // The next cell writes this level again with the same value, so the write matters for the
        // last cell, where it fills point 64.
        levels[static_cast<std::size_t>(j + 1)] = right;
    }
    return true;
}

TEST(TessarelScope, SteadySineShowsThreeCyclesFromARisingCrossing) {
    Rig rig(44100.0, 441, true);
    ASSERT_TRUE(rig.ok()) << rig.error();
    dryOnly(rig);
    rig.host.resume();
    std::vector<float> block(441);  // 100 samples a cycle
    for (int b = 0; b < 100; ++b) {
        for (int i = 0; i < 441; ++i) {
            block[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * (b * 441 + i) / 44100.0));
        }
        rig.run(block);
        // The first refresh completes with block 4, so the period is checked from the block after
        // it. Three cycles of 100 samples make 300.
        if (b >= 5) {
            EXPECT_NEAR(rig.plugin().scope().period(), 300.0f, 0.05f) << "block " << b;
        }
    }
    // Index n means g = 2^(-n/4), and the display spans -2g to 2g. Index 7 puts the top at about
    // 0.595, just above the peak of 0.5, while index 8 would put it at exactly 0.5 with no
    // headroom.
    EXPECT_EQ(rig.plugin().scope().gainIndex(), 7);
    for (const mpchost::Automation& a : rig.host.automations) {
        EXPECT_GE(a.index, ScopeFirst);
        EXPECT_LT(a.index, ParamCount);
        // A running signal must not send the idle value 441, so a published cell ends at 440.
        EXPECT_LE(std::lround(a.value * 441.0f), 440);
    }

    std::vector<int> levels;
    ASSERT_TRUE(decode(cellValues(rig), levels));
    // The trace starts on the zero line going up, and follows three cycles
    // of the sine at the display's gain.
    EXPECT_EQ(levels[0], 10);
    EXPECT_GT(levels[1], 10);
    const double g = std::exp2(-7.0 / 4.0);
    for (int i = 0; i <= 64; ++i) {
        const double y = 0.5 * std::sin(2.0 * M_PI * 3.0 * i / 64.0);
        // This maps -2g to level 0, zero to 10 and 2g to 20. The peak of 0.5 lands at about 18.4.
        const double expected = std::clamp((y + 2.0 * g) * 10.0 / (2.0 * g), 0.0, 20.0);
        // The expected value is not rounded but the level is whole, so the tolerance is just over
        // one level.
        EXPECT_NEAR(levels[static_cast<std::size_t>(i)], expected, 1.01) << "point " << i;
    }
}

TEST(TessarelScope, GainFollowsTheLevelAndRisesAtOnce) {
    struct Case {
        double amplitude;
        int index;
    };
    // By the same rule, index 20 puts the top at 0.0625 for a peak of 0.05, and index 4 puts it at
    // 1.0 for a peak of 0.8.
    const Case cases[] = {{0.5, 7}, {0.05, 20}, {0.8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "amplitude " << c.amplitude);
        Rig rig(44100.0, kRefresh, true);
        ASSERT_TRUE(rig.ok()) << rig.error();
        dryOnly(rig);
        rig.host.resume();
        // The gain gets six refreshes to settle, whereas the loud signal at the end of this test
        // gets only one.
        rig.run(sine(300.0, c.amplitude, 6 * kRefresh));
        EXPECT_EQ(rig.plugin().scope().gainIndex(), c.index);
    }

    // A loud signal after a soft one needs no waiting.
    Rig rig(44100.0, kRefresh, true);
    ASSERT_TRUE(rig.ok()) << rig.error();
    dryOnly(rig);
    rig.host.resume();
    rig.run(sine(300.0, 0.05, 6 * kRefresh));
    // If the gain had not settled on the soft signal, the jump to 4 below would prove nothing.
    ASSERT_EQ(rig.plugin().scope().gainIndex(), 20);
    rig.run(sine(300.0, 0.8, kRefresh));
    EXPECT_EQ(rig.plugin().scope().gainIndex(), 4);
}

TEST(TessarelScope, QuietAfterSoundPublishesTheIdleTraceOnce) {
    Rig rig(44100.0, 441);
    ASSERT_TRUE(rig.ok()) << rig.error();
    dryOnly(rig);
    rig.host.resume();
    rig.run(sine(441.0, 0.5, 10 * kRefresh));  // ends on a refresh
    ASSERT_NE(cellValues(rig), std::vector<int>(64, 441));
    // Clearing the record leaves only what silence causes to be counted.
    rig.host.automations.clear();

    const std::vector<float> silence(441, 0.0f);
    // 29 blocks are 12789 samples, one block short of the 13230 that make six refreshes. Until
    // then the last trace has to stay up.
    for (int b = 1; b <= 29; ++b) rig.run(silence);  // five quiet refreshes and most of a sixth
    EXPECT_TRUE(rig.host.automations.empty());
    rig.run(silence);
    ASSERT_EQ(rig.host.automations.size(), 64u);
    // A set drops duplicates, so 64 entries mean that 64 different cells were sent and not some of
    // them twice.
    std::set<std::int32_t> indices;
    for (const mpchost::Automation& a : rig.host.automations) {
        indices.insert(a.index);
        EXPECT_EQ(a.value, 1.0f);
    }
    EXPECT_EQ(indices.size(), 64u);
    EXPECT_EQ(*indices.begin(), ScopeFirst);
    // Another second of silence covers 20 refreshes and must add nothing, since the idle trace is
    // already showing.
    rig.run(std::vector<float>(44100, 0.0f));
    EXPECT_EQ(rig.host.automations.size(), 64u);
    EXPECT_EQ(cellValues(rig), std::vector<int>(64, 441));
}

TEST(TessarelScope, ChangingSignalStaysWithinTheBudget) {
    testkit::Random random(testkit::Random::seedFor("TessarelScope budget"));
    Rig rig(44100.0, kRefresh);
    ASSERT_TRUE(rig.ok()) << rig.error();
    dryOnly(rig);
    rig.host.resume();
    constexpr int kRefreshes = 120;
    std::vector<float> block(kRefresh);
    std::size_t before = 0;
    // A block is exactly one refresh long, so the growth of the record in one round is what that
    // refresh sent.
    for (int n = 1; n <= kRefreshes; ++n) {
        const double amplitude = random.uniform(0.01, 1.0);
        const double hz = random.uniform(50.0, 3000.0);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<float>(amplitude * (random.chance(0.5) ? random.uniform(-1, 1)
                                                                          : std::sin(hz * 2e-4 * static_cast<double>(i))));
        }
        rig.run(block);
        const std::size_t total = rig.host.automations.size();
        EXPECT_LE(total - before, 64u) << "refresh " << n;
        // The display may send 25 cells per refresh on average, with 128 to spare for bursts.
        // After four refreshes the limit is 228, less than the 256 that four full redraws would
        // need, so from there on the budget has to hold some back.
        EXPECT_LE(total, static_cast<std::size_t>(25 * n + 128)) << "refresh " << n;
        before = total;
    }
    EXPECT_EQ(rig.host.droppedAutomations, 0);
    // Without a lower limit, a display that sent nothing would pass the checks above.
    EXPECT_GT(before, static_cast<std::size_t>(10 * kRefreshes));  // the display did move
}

TEST(TessarelScope, PublishesNothingWhenThereIsNothingNew) {
    struct Case {
        const char* what;
        bool scopeOn;
        bool sound;
    };
    // The first case has no trace to replace, and the second has sound but a display that is
    // switched off.
    const Case cases[] = {{"silence right after reset", true, false}, {"scope off", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(44100.0, 441);
        ASSERT_TRUE(rig.ok()) << rig.error();
        dryOnly(rig);
        rig.set(Scope, c.scopeOn ? 1.0f : 0.0f);
        rig.host.resume();
        rig.run(c.sound ? sine(441.0, 0.5, 20 * kRefresh) : std::vector<float>(20 * kRefresh, 0.0f));
        // This silence follows the sound in the second case, where a display that was on would
        // send its idle trace.
        rig.run(std::vector<float>(20 * kRefresh, 0.0f));
        EXPECT_TRUE(rig.host.automations.empty());
        // The cells still hold the idle value they started with.
        EXPECT_EQ(cellValues(rig), std::vector<int>(64, 441));
    }
}

TEST(TessarelScope, ProgramChangeLeavesTheTrace) {
    Rig rig(44100.0, 441);
    ASSERT_TRUE(rig.ok()) << rig.error();
    dryOnly(rig);
    rig.host.resume();
    rig.run(sine(441.0, 0.5, 10 * kRefresh));
    std::vector<float> before;
    for (std::int32_t j = 0; j < 64; ++j) before.push_back(rig.host.getParameter(ScopeFirst + j));
    // A real trace must be showing first, otherwise the idle cells would match before and after
    // anyway.
    ASSERT_NE(cellValues(rig), std::vector<int>(64, 441));
    rig.host.setProgram(5);
    EXPECT_EQ(rig.host.programName(5), "Wide Doubler");
    // The normalized values are compared exactly, because a program change should not touch these
    // cells, not even to round them.
    for (std::int32_t j = 0; j < 64; ++j) EXPECT_EQ(rig.host.getParameter(ScopeFirst + j), before[static_cast<std::size_t>(j)]);
}

}  // namespace
}  // namespace tessarel::test
