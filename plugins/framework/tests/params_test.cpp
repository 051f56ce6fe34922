// Value mapping, display texts, programs and the guards on every cell write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugins/framework/tests/test_synth.h"

namespace {

using mpc::ParamDesc;
using mpc::ParamKind;

// Fills just the fields the mapping cases vary; id, name and default value keep whatever ParamDesc
// starts with.
ParamDesc desc(ParamKind kind, float lo, float hi, float skew = 1.0f, bool logScale = false, int decimals = 2) {
    ParamDesc d;
    d.kind = kind;
    d.minValue = lo;
    d.maxValue = hi;
    d.skew = skew;
    d.logScale = logScale;
    d.decimals = decimals;
    return d;
}

// Takes the labels by value because makeChoiceParam needs a modifiable vector and empties it; the
// table rows can then pass temporaries.
ParamDesc choice(std::vector<std::string> labels) {
    ParamDesc d;
    mpc::makeChoiceParam(d, "c", "C", labels, 0);
    return d;
}

// One row for either direction of the mapping. A tolerance of 0 makes EXPECT_NEAR demand the exact
// value, which suits stepped kinds and clamped ends.
struct MapCase {
    const char* what;
    ParamDesc d;
    float in;
    // The normalizing test reuses this column for its expected result, so there it holds a value
    // in 0..1.
    float plain;       // toPlain(in)
    float tolerance;
};

// The expected numbers follow from the curves. Three labels span 0..2, so 0.74 gives 1.48 and
// picks 1, while 0.75 gives 1.5 and picks 2. The int range -10..0 at 0.75 gives -2.5, which rounds
// away from zero to -3. The log midpoint is sqrt(20 * 20000) = 632.4555, and skew 2 takes the
// square root of 0.25.
TEST(ParamMapping, ToPlainCoversEveryKind) {
    const MapCase cases[] = {
        {"int rounds 2.6 up", desc(ParamKind::Int, 0, 10), 0.26f, 3.0f, 0},
        {"int rounds half away from zero", desc(ParamKind::Int, 0, 10), 0.25f, 3.0f, 0},
        {"int negative half away from zero", desc(ParamKind::Int, -10, 0), 0.75f, -3.0f, 0},
        {"int clamps above 1", desc(ParamKind::Int, 0, 10), 1.5f, 10.0f, 0},
        {"choice 0.74 of three", choice({"A", "B", "C"}), 0.74f, 1.0f, 0},
        {"choice 0.75 of three", choice({"A", "B", "C"}), 0.75f, 2.0f, 0},
        {"choice of one label", choice({"A"}), 0.9f, 0.0f, 0},
        {"bool at half", desc(ParamKind::Bool, 0, 1), 0.5f, 1.0f, 0},
        {"bool below half", desc(ParamKind::Bool, 0, 1), 0.49f, 0.0f, 0},
        {"log geometric mean", desc(ParamKind::Float, 20, 20000, 1, true), 0.5f, 632.4555f, 0.01f},
        {"log with zero minimum is linear", desc(ParamKind::Float, 0, 20000, 1, true), 0.5f, 10000.0f, 0},
        {"linear", desc(ParamKind::Float, -12, 12), 0.25f, -6.0f, 0},
        {"skew 2", desc(ParamKind::Float, 0, 1, 2), 0.25f, 0.5f, 1e-6f},
        {"clamps below 0", desc(ParamKind::Float, 5, 9), -3.0f, 5.0f, 0},
        {"NaN maps to the minimum", desc(ParamKind::Float, 5, 9), std::nanf(""), 5.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.d.toPlain(c.in), c.plain, c.tolerance) << c.what;
    }
}

// The inverse direction: skew 2 squares 0.5 into 0.25, and the reversed range gives (2.5 - 10) /
// (0 - 10) = 0.75. Equal bounds and a single label leave no span to divide by, so they must yield
// 0 whatever the input.
TEST(ParamMapping, ToNormalizedCoversEveryKind) {
    const MapCase cases[] = {
        {"int 7 of 0..10", desc(ParamKind::Int, 0, 10), 7.0f, 0.7f, 1e-6f},
        {"int above range", desc(ParamKind::Int, 0, 10), 12.0f, 1.0f, 0},
        {"choice middle of three", choice({"A", "B", "C"}), 1.0f, 0.5f, 0},
        {"choice of one label", choice({"A"}), 3.0f, 0.0f, 0},
        {"choice above range", choice({"A", "B"}), 9.0f, 1.0f, 0},
        {"bool", desc(ParamKind::Bool, 0, 1), 0.5f, 1.0f, 0},
        {"log top", desc(ParamKind::Float, 20, 20000, 1, true), 20000.0f, 1.0f, 1e-6f},
        {"log middle", desc(ParamKind::Float, 20, 20000, 1, true), 632.4555f, 0.5f, 1e-5f},
        {"skew 2", desc(ParamKind::Float, 0, 1, 2), 0.5f, 0.25f, 1e-6f},
        {"equal bounds", desc(ParamKind::Float, 3, 3), 3.0f, 0.0f, 0},
        {"equal bounds int", desc(ParamKind::Int, 3, 3), 7.0f, 0.0f, 0},
        {"reversed range", desc(ParamKind::Float, 10, 0), 2.5f, 0.75f, 1e-6f},
        {"below range", desc(ParamKind::Float, -1, 1), -5.0f, 0.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.d.toNormalized(c.in), c.plain, c.tolerance) << c.what;
    }
}

TEST(ParamMapping, RoundTripsInsideTheRange) {
    const ParamDesc curves[] = {desc(ParamKind::Float, 20, 20000, 1, true), desc(ParamKind::Float, -12, 12),
                                desc(ParamKind::Float, 0, 100, 3.0f)};
    for (const auto& d : curves) {
        for (float p : {d.minValue, d.maxValue, (d.minValue + d.maxValue) / 2, d.minValue + 0.1f}) {
            // The allowance grows with the value, about 0.2 at 20000, and the constant part keeps
            // it above zero for p = 0, the midpoint of -12..12.
            EXPECT_NEAR(d.toPlain(d.toNormalized(p)), p, std::fabs(p) * 1e-5f + 1e-5f);
        }
    }
    // A stepped kind comes back as the nearest step instead of the value put in, so it is checked
    // apart from the curves.
    const ParamDesc steps = desc(ParamKind::Int, 0, 10);
    EXPECT_EQ(steps.toPlain(steps.toNormalized(2.7f)), 3.0f);
}

// A small negative value that rounds to zero must lose its sign: -0.01 at one decimal reads "0.0",
// while -0.06 still reads "-0.1". Choice values round to an index and are held inside the list, so
// 1.4 shows the second label and 7 the last.
TEST(ParamDisplay, DefaultTexts) {
    struct Case {
        ParamDesc d;
        float plain;
        const char* text;
    } const cases[] = {
        {desc(ParamKind::Float, -1, 1, 1, false, 1), -0.01f, "0.0"},
        {desc(ParamKind::Float, -1, 1, 1, false, 1), -0.06f, "-0.1"},
        {desc(ParamKind::Float, -1, 1, 1, false, 0), -0.4f, "0"},
        {desc(ParamKind::Float, 0, 1), 0.5f, "0.50"},
        {desc(ParamKind::Float, 0, 20000, 1, false, 3), 1234.5678f, "1234.568"},
        {desc(ParamKind::Int, 0, 10), 2.5f, "3"},
        {desc(ParamKind::Int, -10, 10), -2.5f, "-3"},
        {desc(ParamKind::Bool, 0, 1), 0.5f, "On"},
        {desc(ParamKind::Bool, 0, 1), 0.49f, "Off"},
        {choice({"A", "B", "C"}), 1.4f, "B"},
        {choice({"A", "B", "C"}), 7.0f, "C"},
        {choice({"A", "B", "C"}), -2.0f, "A"},
        {choice({}), 0.0f, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mpc::formatParameterValue(c.d, c.plain), c.text) << c.plain;
    }
}

TEST(ParamDescriptors, ChoiceMakerTakesTheLabels) {
    std::vector<std::string> labels{"Sine", "Square", "Saw"};
    ParamDesc d;
    // A stale unit is planted here so that the check below can tell clearing it from never
    // touching it.
    d.label = "old";
    mpc::makeChoiceParam(d, "wave", "Wave", labels, 2);
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(d.kind, ParamKind::Choice);
    EXPECT_EQ(d.label, "");
    EXPECT_EQ(d.maxValue, 2.0f);
    EXPECT_EQ(d.defaultValue, 2.0f);
    EXPECT_EQ(d.choices.size(), 3u);

    std::vector<std::string> none;
    // The descriptor still describes three labels at this point, so a maximum of 0 can come only
    // from the empty list; count - 1 would give -1.
    mpc::makeChoiceParam(d, "x", "X", none, 0);
    EXPECT_EQ(d.maxValue, 0.0f);
}

// GoogleTest builds a new fixture for each test, so the synth's cells and its recording counters
// start fresh every time.
class SynthParams : public ::testing::Test {
protected:
    testsynth::TestSynth synth;
};

TEST_F(SynthParams, CellsStartAtTheDefaults) {
    EXPECT_FLOAT_EQ(synth.plainValue(testsynth::Gain), 0.5f);
    EXPECT_NEAR(synth.plainValue(testsynth::Cutoff), 1000.0f, 0.01f);
    EXPECT_EQ(synth.plainValue(testsynth::Voices), 4.0f);
    EXPECT_EQ(synth.currentProgram, 0);
    // Filling the cells during construction must not be reported as a parameter change.
    EXPECT_EQ(synth.changeCalls, 0);
}

TEST_F(SynthParams, SetProgramAppliesValuesAndRaisesStateChanged) {
    // Tune leaves its default of 0 first; otherwise a program load that reset it could not be told
    // from one that left it alone.
    synth.setParameterPlain(testsynth::Tune, 5.0f);
    synth.setProgram(2);  // "Quiet" holds only gain and cutoff
    EXPECT_EQ(synth.currentProgram, 2);
    EXPECT_NEAR(synth.plainValue(testsynth::Gain), 0.1f, 1e-6f);
    EXPECT_NEAR(synth.plainValue(testsynth::Cutoff), 400.0f, 0.01f);
    EXPECT_NEAR(synth.plainValue(testsynth::Tune), 5.0f, 1e-5f) << "values the program lacks stay";
    EXPECT_TRUE(synth.stateChanged.load());
    // The values go in by index, so the last report names the last value the program holds.
    EXPECT_EQ(synth.lastChangedIndex, testsynth::Cutoff);
}

TEST_F(SynthParams, SetProgramOutOfRangeChangesNothing) {
    // Three programs make 0..2 valid, so 3 is the first index past the end.
    for (int index : {3, -1, 100}) {
        synth.setProgram(index);
        EXPECT_EQ(synth.currentProgram, 0);
        EXPECT_FALSE(synth.stateChanged.load());
        EXPECT_EQ(synth.changeCalls, 0);
    }
}

TEST_F(SynthParams, PlainSetReportsTheValueAsItMapsBack) {
    // Voices is an Int, so 2.7 lands on 3, and the report must carry 3, the value a later read
    // returns, not the one requested.
    synth.setParameterPlain(testsynth::Voices, 2.7f);
    EXPECT_EQ(synth.lastChangedPlain, 3.0f);
    EXPECT_FALSE(synth.stateChanged.load());
    // Indices on both sides of the valid range are ignored, so the count stays at the single call
    // made above.
    synth.setParameterPlain(-1, 1.0f);
    synth.setParameterPlain(testsynth::ParamCount, 1.0f);
    EXPECT_EQ(synth.changeCalls, 1);
}

TEST_F(SynthParams, NonFiniteWritesLeaveTheCell) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float before = synth.normalizedValue(testsynth::Gain);
    synth.setParameterNormalized(testsynth::Gain, nan);
    synth.setParameterNormalized(testsynth::Gain, -inf);
    synth.setParameterPlain(testsynth::Gain, nan);
    synth.setParameterPlain(testsynth::Gain, inf);
    // Exact equality, because a refused write leaves the cell untouched. Clamping the infinities
    // would have moved gain from 0.5 to an end of its range.
    EXPECT_EQ(synth.normalizedValue(testsynth::Gain), before);
    EXPECT_EQ(synth.changeCalls, 0);
}

}  // namespace
