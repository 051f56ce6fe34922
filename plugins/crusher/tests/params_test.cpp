// What the MPC shows of Grizzet: identity, parameters, programs and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/crusher/tests/rig.h"

namespace grizzet::tests {
namespace {

// Compares what a host reads from the plugin with tables written out by hand. Most tests load the
// library through a Rig, stop if loading failed and then ask the host; the test of the edge forms
// builds a Grizzet directly. The parameter and program tables are indexed by number, so their row
// order must follow the plugin's own, and their row count is asserted before the loops use them.
TEST(GrizzetIdentity, LoadsAsAStereoEffect) {
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    mpchost::Host& host = rig.host;
    EXPECT_EQ(host.effectName(), "Grizzet");
    EXPECT_EQ(host.vendorString(), "Olvo Plugins");
    EXPECT_EQ(host.effect()->uniqueID, 0x4F764772);
    EXPECT_EQ(host.effect()->version, 1100);
    EXPECT_EQ(host.vendorVersion(), 1100);
    EXPECT_EQ(host.effect()->numInputs, 2);
    EXPECT_EQ(host.effect()->numOutputs, 2);
    EXPECT_EQ(host.effect()->initialDelay, 0);
    // Compares the whole flag word, so an extra flag fails the test just as a missing one does.
    EXPECT_EQ(host.effect()->flags, mpc::kFlagCanReplacing | mpc::kFlagProgramChunks);  // 0x30: no synth flag
    EXPECT_EQ(host.numParams(), 11);
    EXPECT_EQ(host.numPrograms(), 7);
}

TEST(GrizzetIdentity, ParametersShowTheirNamesUnitsAndDefaults) {
    struct Row {
        const char* name;
        const char* label;
        const char* shown;  // the default's text
    };
    const Row rows[] = {
        {"Output", "dB", "+0.0 dB"},   {"Mix", "%", "100 %"},        {"Bits", "bit", "12.0 bit"},
        {"Rate", "x", "2.0x"},         {"AA Filter", "", "On"},      {"Drive", "%", "20 %"},
        {"Wow Rate", "Hz", "0.80 Hz"}, {"Wow", "%", "10 %"},         {"Flutter", "%", "10 %"},
        {"Noise", "%", "10 %"},        {"Tone", "Hz", "12.0 kHz"},
    };
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    // Asserted rather than expected, because i indexes rows below: a twelfth parameter would read
    // past the table.
    ASSERT_EQ(rig.host.numParams(), static_cast<std::int32_t>(std::size(rows)));
    for (std::int32_t i = 0; i < rig.host.numParams(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.host.paramName(i), rows[i].name);
        EXPECT_EQ(rig.host.paramLabel(i), rows[i].label);
        EXPECT_EQ(rig.host.paramDisplay(i), rows[i].shown);
        EXPECT_EQ(rig.host.dispatch(mpc::effCanBeAutomated, i), 1);
    }
}

TEST(GrizzetPrograms, EachProgramSetsAllElevenValues) {
    struct Row {
        const char* name;
        // One text per parameter, in parameter order. The inner loop indexes this up to numParams,
        // so a new parameter needs a new text in each row.
        std::vector<std::string> shown;
    };
    const Row rows[] = {
        {"Grizzet", {"+0.0 dB", "100 %", "12.0 bit", "2.0x", "On", "20 %", "0.80 Hz", "10 %", "10 %", "10 %", "12.0 kHz"}},
        {"SP-1200 Vibes", {"+0.0 dB", "100 %", "12.0 bit", "1.7x", "Off", "30 %", "0.50 Hz", "0 %", "0 %", "5 %", "14.0 kHz"}},
        {"Walkman", {"+0.0 dB", "100 %", "16.0 bit", "1.0x", "On", "30 %", "0.60 Hz", "45 %", "35 %", "30 %", "7.0 kHz"}},
        {"8-bit Game", {"-3.0 dB", "100 %", "6.0 bit", "4.0x", "Off", "0 %", "0.80 Hz", "0 %", "0 %", "0 %", "Off"}},
        {"Radio", {"+0.0 dB", "100 %", "10.0 bit", "3.0x", "On", "50 %", "0.30 Hz", "0 %", "10 %", "25 %", "3.5 kHz"}},
        {"Dusty Tape", {"+0.0 dB", "100 %", "14.0 bit", "1.0x", "On", "35 %", "0.40 Hz", "30 %", "20 %", "25 %", "9.0 kHz"}},
        {"Destroy", {"-6.0 dB", "100 %", "3.0 bit", "16x", "Off", "90 %", "3.00 Hz", "40 %", "40 %", "40 %", "Off"}},
    };
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    ASSERT_EQ(rig.host.numPrograms(), static_cast<std::int32_t>(std::size(rows)));
    for (std::int32_t p = 0; p < rig.host.numPrograms(); ++p) {
        SCOPED_TRACE(rows[p].name);
        EXPECT_EQ(rig.host.programName(p), rows[p].name);
        // Every cell away from the program's value first: a program that
        // skipped one would leave it showing.
        for (std::int32_t i = 0; i < rig.host.numParams(); ++i) {
            rig.host.setParameter(i, rig.host.getParameter(i) < 0.5f ? 0.93f : 0.07f);
        }
        rig.host.setProgram(p);
        EXPECT_EQ(rig.host.program(), p);
        for (std::int32_t i = 0; i < rig.host.numParams(); ++i) {
            // Compares rounded texts, so a difference smaller than the last shown digit passes
            // here.
            EXPECT_EQ(rig.host.paramDisplay(i), rows[p].shown[static_cast<std::size_t>(i)]) << "parameter " << i;
        }
    }
}

// Compares raw normalized values for exact equality, between an instance left untouched and one
// that was moved and then set to program 0. This catches differences that the rounded texts would
// hide.
TEST(GrizzetPrograms, FirstProgramIsTheDefaults) {
    Rig fresh;
    Rig chosen;
    ASSERT_TRUE(fresh.loaded() && chosen.loaded());
    // Without this move the second instance would still hold the defaults, and the test would pass
    // even if setProgram did nothing.
    for (std::int32_t i = 0; i < chosen.host.numParams(); ++i) chosen.host.setParameter(i, 0.5f);
    chosen.host.setProgram(0);
    for (std::int32_t i = 0; i < fresh.host.numParams(); ++i) {
        EXPECT_EQ(chosen.host.getParameter(i), fresh.host.getParameter(i)) << "parameter " << i;
    }
}

// The texts at the edges where their form changes, from exact plain values.
TEST(GrizzetTexts, FormsChangeAtTheirEdges) {
    struct Row {
        Param param;
        // In the parameter's own unit, such as Hz or dB, not the host's 0 to 1 form.
        float plain;
        const char* text;
    };
    // The form is chosen before rounding: 999.6 lies below 1000 and so reads 1000 Hz, while 1000
    // reads 1.0 kHz; likewise a rate of 9.96 gives 10.0x and 10 gives 10x. A rate of 10.5 must
    // give 11x, where rounding halves to even would give 10x. A small negative output level keeps
    // its minus sign, but Noise at -0.2 must read 0 %.
    const Row rows[] = {
        {Tone, 19499.0f, "19.5 kHz"}, {Tone, 19500.0f, "Off"},     {Tone, 20000.0f, "Off"},
        {Tone, 999.6f, "1000 Hz"},    {Tone, 999.4f, "999 Hz"},    {Tone, 1000.0f, "1.0 kHz"},
        {Tone, 500.0f, "500 Hz"},     {Rate, 9.96f, "10.0x"},      {Rate, 10.0f, "10x"},
        {Rate, 1.7f, "1.7x"},         {Rate, 10.5f, "11x"},        {Rate, 64.0f, "64x"},
        {Out, -0.04f, "-0.0 dB"},     {Out, 6.0f, "+6.0 dB"},      {Out, -24.0f, "-24.0 dB"},
        {Bits, 1.0f, "1.0 bit"},      {Bits, 12.34f, "12.3 bit"},  {WowRate, 0.1f, "0.10 Hz"},
        {WowRate, 8.0f, "8.00 Hz"},   {Mix, 0.0f, "0 %"},          {Mix, 49.6f, "50 %"},
        {Drive, 100.0f, "100 %"},     {Noise, -0.2f, "0 %"},       {AntiAlias, 0.0f, "Off"},
        {AntiAlias, 1.0f, "On"},
    };
    // Built without a host so that the values arrive exactly. On the way through the 0 to 1 form a
    // value such as 19499 may shift slightly, which matters this close to an edge.
    auto plugin = std::make_unique<Grizzet>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string text;
        // A false return means the plugin has no text of its own for this parameter, as in the
        // base class, and the framework's general formatter supplies it.
        if (!plugin->formatParameter(row.param, text, row.plain)) {
            text = mpc::formatParameterValue(plugin->params[static_cast<std::size_t>(row.param)], row.plain);
        }
        EXPECT_EQ(text, row.text) << "parameter " << row.param << " at " << row.plain;
    }
}

// The same texts as the host asks for them after a write.
TEST(GrizzetTexts, HostReadsTheTextsOfWrittenValues) {
    Rig rig;
    ASSERT_TRUE(rig.loaded());
    // These values do pass through the 0 to 1 form and back, so all four sit well clear of the
    // points where their text would change.
    rig.set(Tone, 20000.0f);
    EXPECT_EQ(rig.host.paramDisplay(Tone), "Off");
    rig.set(Tone, 700.0f);
    EXPECT_EQ(rig.host.paramDisplay(Tone), "700 Hz");
    rig.set(Rate, 64.0f);
    EXPECT_EQ(rig.host.paramDisplay(Rate), "64x");
    rig.set(Out, -24.0f);
    EXPECT_EQ(rig.host.paramDisplay(Out), "-24.0 dB");
}

}  // namespace
}  // namespace grizzet::tests
