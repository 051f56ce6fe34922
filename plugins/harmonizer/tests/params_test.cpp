// What the MPC sees of Tessarel: identity, parameters, programs and texts.
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/harmonizer/tests/rig.h"

namespace tessarel::test {
namespace {

// The identity is read through the host, the way a session would see it, so a change to an ID,
// name or channel count shows up here first. The ASSERT on the rig ends the test when the library
// fails to load, because the calls below need a loaded effect.
TEST(TessarelIdentity, HostSeesTheHarmonizer) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    mpchost::Host& host = rig.host;
    EXPECT_EQ(host.effectName(), "Tessarel");
    EXPECT_EQ(host.productString(), "Tessarel");
    EXPECT_EQ(host.vendorString(), "Olvo Plugins");
    EXPECT_EQ(host.effect()->uniqueID, 0x4F765465);
    EXPECT_EQ(host.vendorVersion(), 1101);
    EXPECT_EQ(host.effect()->version, 1101);
    EXPECT_EQ(host.effect()->flags, 0x30);
    EXPECT_EQ(host.effect()->numInputs, 2);
    EXPECT_EQ(host.effect()->numOutputs, 2);
    EXPECT_EQ(host.effect()->initialDelay, 0);
    EXPECT_EQ(host.dispatch(mpc::effGetTailSize), 0);
    // 79 is the 15 values a program stores plus the 64 display cells.
    EXPECT_EQ(host.numParams(), 79);
    EXPECT_EQ(host.numPrograms(), 7);
}

TEST(TessarelIdentity, DisplayCellsAreIdleIntegersTheHostDoesNotAutomate) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    mpchost::Host& host = rig.host;
    // The parameters in front of the display cells must stay automatable, so the two loops
    // together pin where automation stops.
    for (std::int32_t i = 0; i < ScopeFirst; ++i) {
        EXPECT_EQ(host.dispatch(mpc::effCanBeAutomated, i), 1) << i;
    }
    for (std::int32_t j = 0; j < 64; ++j) {
        // Ids count from 0 and shown names from 1, so cell 0 is "scope0" to the code and "Scope 1"
        // to the user.
        const std::int32_t index = ScopeFirst + j;
        const mpc::ParamDesc& desc = model().params[static_cast<std::size_t>(index)];
        EXPECT_EQ(desc.id, "scope" + std::to_string(j));
        EXPECT_EQ(host.paramName(index), "Scope " + std::to_string(j + 1));
        EXPECT_EQ(desc.kind, mpc::ParamKind::Int);
        EXPECT_EQ(host.dispatch(mpc::effCanBeAutomated, index), 0);
        mpc::VstParameterProperties props{};
        // This has to succeed before the integer range is read, since props starts zeroed and a
        // minimum of 0 would pass even if nothing were filled in.
        ASSERT_EQ(host.dispatch(mpc::effGetParameterProperties, index, 0, &props), 1);
        EXPECT_EQ(props.minInteger, 0);
        // Cells hold 0 to 440 for a drawn trace, and 441 is one past that and marks an idle cell.
        // That is why a fresh plugin reports the normalized value 1.0 below.
        EXPECT_EQ(props.maxInteger, 441);
        EXPECT_EQ(host.getParameter(index), 1.0f);
        EXPECT_EQ(rig.plain(index), 441.0f);
        EXPECT_EQ(host.paramDisplay(index), "");
    }
}

TEST(TessarelPrograms, NamesAndTheFirstIsTheDefaults) {
    const char* names[] = {"Third & Fifth", "Octave Choir", "Power Chord", "Minor Stack",
                           "Shimmer",       "Wide Doubler", "Sub Octave"};
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    mpchost::Host& host = rig.host;
    for (int p = 0; p < 7; ++p) EXPECT_EQ(host.programName(p), names[p]);

    std::vector<float> defaults;
    // The values are taken before any program change, so they are the state a new instance starts
    // with.
    for (std::int32_t i = 0; i < host.numParams(); ++i) defaults.push_back(host.getParameter(i));
    // A program has 15 values and none for the display cells, so loading one has nothing to write
    // into them.
    for (const mpc::Program& program : model().programs) EXPECT_EQ(program.values.size(), 15u);

    // Another program goes first, otherwise selecting 0 could pass without restoring anything.
    // Tone tells the two apart: 3000 in the last program against 9000 in the first.
    host.setProgram(6);
    EXPECT_NE(host.getParameter(Tone), defaults[Tone]);
    host.setProgram(0);
    EXPECT_EQ(host.program(), 0);
    for (std::int32_t i = 0; i < host.numParams(); ++i) EXPECT_EQ(host.getParameter(i), defaults[i]) << i;
}

TEST(TessarelPrograms, EachSetsTheSoundAndLeavesTheDisplayCells) {
    // A row of values per program, parameters 0 to 14.
    const float rows[7][15] = {
        {0, 50, 4, -5, 80, -35, 7, 5, 70, 35, 12, 0, 9000, 45, 1},
        {0, 45, 12, -7, 75, -50, 12, 7, 75, 50, 25, 10, 7000, 60, 1},
        {0, 55, 7, 0, 85, -20, -12, 0, 80, 20, 0, 0, 12000, 40, 1},
        {0, 50, 3, -4, 75, -30, 7, 4, 70, 30, 10, 0, 9000, 45, 1},
        {0, 40, 12, 3, 70, -40, 19, -3, 55, 40, 60, 55, 6000, 80, 1},
        {0, 50, 0, -9, 90, -80, 0, 9, 90, 80, 18, 0, 16000, 30, 1},
        {0, 45, -12, 0, 90, 0, -24, 0, 50, 0, 0, 0, 3000, 70, 1},
    };
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Cell j gets 7j, which runs from 0 to 441, so the cells all differ and one that is reset,
    // shifted or overwritten by a program shows up.
    for (std::int32_t j = 0; j < 64; ++j) rig.set(ScopeFirst + j, static_cast<float>(j * 7));
    for (int p = 0; p < 7; ++p) {
        rig.host.setProgram(p);
        // The tolerance grows with the value because the settings pass through a normalized float:
        // about 0.001 around 0, but about 9 for a tone of 9000.
        for (int i = 0; i < 15; ++i) EXPECT_NEAR(rig.plain(i), rows[p][i], 1e-3f * (1.0f + std::fabs(rows[p][i]))) << p << "/" << i;
        for (std::int32_t j = 0; j < 64; ++j) EXPECT_EQ(rig.plain(ScopeFirst + j), static_cast<float>(j * 7));
    }
}

TEST(TessarelTexts, FormatsEachKindOfValue) {
    struct Case {
        std::int32_t index;
        float plain;
        const char* text;
    };
    // The odd plain values probe rounding. -0.4 must read as 0 without a minus sign, -12.6 rounds
    // to -13, and 999.9 is cut to 999 so that "1000 Hz" never appears below the switch to kHz.
    // Intervals beyond an octave are split, so 19 is 12 + 7 and reads as a fifth plus an octave.
    const Case cases[] = {
        {AInt, 4, "+4 M3"},         {AInt, -5, "-5 P4"},      {AInt, 12, "+12 Oct"},
        {AInt, -24, "-24 2 Oct"},   {BInt, 24, "+24 2 Oct"},  {AInt, 19, "+19 P5+8va"},
        {AInt, 13, "+13 m2+8va"},   {BInt, -18, "-18 TT+8va"}, {AInt, 0, "0 Unison"},
        {AInt, -0.4f, "0 Unison"},  {APan, -0.4f, "C"},       {APan, 100, "R100"},
        {BPan, -35, "L35"},         {ADet, 0, "+0 ct"},       {BDet, -12.6f, "-13 ct"},
        {Tone, 999.9f, "999 Hz"},   {Tone, 1000, "1.0 kHz"},  {Tone, 18000, "18.0 kHz"},
        {Out, 0, "+0.0 dB"},        {Out, -24, "-24.0 dB"},   {Mix, 50, "50 %"},
        {Grain, 45, "45 ms"},       {Spread, 120, "120 ms"},  {Feedback, 85, "85 %"},
        {ScopeFirst, 441, ""},      {ScopeFirst + 63, 0, ""},
    };
    // The formatter is called directly on a plugin object, which lets fractional values reach
    // whole-number parameters without a trip through the host.
    Tessarel plugin;
    for (const Case& c : cases) {
        // The filler text shows that a display cell's empty text was written by the formatter and
        // not just left over.
        std::string text = "unset";
        EXPECT_TRUE(plugin.formatParameter(c.index, text, c.plain)) << c.index << " " << c.plain;
        EXPECT_EQ(text, c.text) << c.index << " " << c.plain;
    }
    // Scope falls back to the framework's own On/Off.
    std::string text;
    EXPECT_FALSE(plugin.formatParameter(Scope, text, 1.0f));
}

TEST(TessarelTexts, HostShowsTheDefaultProgram) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    const char* expected[15] = {"+0.0 dB", "50 %",  "+4 M3", "-5 ct",   "80 %",  "L35",     "+7 P5", "+5 ct",
                                "70 %",    "R35",   "12 ms", "0 %",     "9.0 kHz", "45 ms", "On"};
    // These are the values of the first program after the full path through the host, from
    // normalized value back to text.
    for (std::int32_t i = 0; i < 15; ++i) EXPECT_EQ(rig.host.paramDisplay(i), expected[i]) << i;
    EXPECT_EQ(rig.host.paramLabel(Out), "dB");
    // The formatter declines this parameter, so the text comes from the framework.
    rig.set(Scope, 0);
    EXPECT_EQ(rig.host.paramDisplay(Scope), "Off");
}

}  // namespace
}  // namespace tessarel::test
