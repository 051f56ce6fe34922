// What the MPC sees of Ambrel: identity, the parameter list, the factory
// programs and the display texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plugins/reverb/tests/ambrel_host.h"

namespace {

using ambrel_test::loadAmbrel;

// Checks the plug-in's public face against a second, hand-written copy of its specification. kRows
// holds range, curve, default text and program values per parameter, and normalized turns plain
// values into what the host should report. Most tests load the built library and compare through
// the host, while the last one calls formatParameter on an engine directly. Since the expectations
// do not come from the engine's tables, an intended change to a parameter has to be made in both
// places.
enum class Kind { Float, Choice, Bool };
enum class Curve { Linear, Log, Skew };

// Describes one parameter in plain units. For a choice, lo and hi are the first and last label
// positions, so 14 sync labels give 0 to 13.
struct Row {
    const char* name;
    const char* label;
    Kind kind;
    float lo;
    float hi;
    float def;
    Curve curve;
    const char* defaultText;
    // Indexed by program, which makes this the transpose of the engine's table, where each row is
    // a whole program.
    float programs[12];
};

// One row per parameter, the programs 0 to 11 across.
const Row kRows[] = {
    {"Output", "dB", Kind::Float, -24, 6, 0, Curve::Linear, "+0.0 dB", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Mix", "%", Kind::Float, 0, 100, 35, Curve::Linear, "35 %", {35, 25, 40, 55, 50, 40, 60, 35, 20, 60, 35, 45}},
    {"Size", "%", Kind::Float, 0, 100, 60, Curve::Linear, "60 %", {60, 42, 100, 90, 85, 50, 85, 70, 15, 100, 40, 100}},
    {"Decay", "s", Kind::Float, 0.2f, 30, 2.5f, Curve::Log, "2.5 s",
     {2.5f, 1.8f, 7.5f, 12, 9, 2, 30, 3.5f, 0.6f, 15, 1.2f, 10}},
    {"Pre-Delay", "ms", Kind::Float, 0, 500, 20, Curve::Skew, "20 ms", {20, 30, 45, 60, 40, 10, 0, 35, 5, 80, 15, 50}},
    {"Damping", "Hz", Kind::Float, 1000, 20000, 9000, Curve::Log, "9.0 kHz",
     {9000, 7500, 6000, 8000, 7000, 6000, 5000, 7000, 8000, 5000, 9000, 2500}},
    {"Low Cut", "Hz", Kind::Float, 20, 1000, 120, Curve::Log, "120 Hz",
     {120, 180, 90, 250, 220, 150, 80, 180, 150, 150, 150, 60}},
    {"Width", "%", Kind::Float, 0, 150, 100, Curve::Linear, "100 %",
     {100, 110, 130, 140, 130, 110, 140, 120, 100, 150, 90, 120}},
    {"Diffusion", "%", Kind::Float, 0, 100, 75, Curve::Linear, "75 %", {75, 90, 80, 85, 85, 70, 90, 80, 90, 85, 70, 80}},
    {"Shimmer", "%", Kind::Float, 0, 100, 0, Curve::Linear, "0 %", {0, 0, 0, 55, 45, 0, 25, 0, 0, 20, 0, 0}},
    {"Pitch", "", Kind::Choice, 0, 3, 0, Curve::Linear, "+12 st", {0, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0}},
    {"Delay Level", "%", Kind::Float, 0, 100, 0, Curve::Linear, "0 %", {0, 0, 0, 0, 0, 80, 0, 30, 0, 40, 55, 0}},
    {"Delay Time", "ms", Kind::Float, 10, 2000, 375, Curve::Log, "375 ms",
     {375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 110, 375}},
    {"Delay Sync", "", Kind::Choice, 0, 13, 0, Curve::Linear, "Free", {0, 0, 0, 0, 0, 8, 0, 9, 0, 11, 0, 0}},
    {"Feedback", "%", Kind::Float, 0, 100, 40, Curve::Linear, "40 %", {40, 30, 40, 40, 40, 65, 40, 35, 40, 55, 10, 40}},
    {"Delay Tone", "Hz", Kind::Float, 500, 20000, 6000, Curve::Log, "6.0 kHz",
     {6000, 6000, 6000, 6000, 6000, 2500, 6000, 5000, 6000, 4000, 7000, 6000}},
    {"Dly Diffuse", "%", Kind::Float, 0, 100, 20, Curve::Linear, "20 %", {20, 20, 20, 20, 20, 30, 20, 25, 20, 60, 0, 20}},
    {"To Ambrel", "%", Kind::Float, 0, 100, 30, Curve::Linear, "30 %", {30, 20, 30, 30, 30, 35, 30, 40, 30, 70, 15, 30}},
    {"Mod Depth", "%", Kind::Float, 0, 100, 30, Curve::Linear, "30 %", {30, 25, 45, 50, 45, 35, 40, 30, 10, 60, 15, 35}},
    {"Mod Rate", "Hz", Kind::Float, 0.05f, 5, 0.6f, Curve::Log, "0.60 Hz",
     {0.6f, 0.8f, 0.4f, 0.35f, 0.45f, 0.5f, 0.3f, 0.6f, 0.8f, 0.25f, 0.6f, 0.3f}},
    {"Freeze", "", Kind::Bool, 0, 1, 0, Curve::Linear, "Off", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Duck", "%", Kind::Float, 0, 100, 0, Curve::Linear, "0 %", {0, 0, 0, 0, 0, 0, 0, 70, 0, 0, 0, 0}},
    {"Duck Release", "ms", Kind::Float, 20, 2000, 250, Curve::Log, "250 ms",
     {250, 250, 250, 250, 250, 250, 250, 300, 250, 250, 250, 250}},
    {"Ping-Pong", "", Kind::Bool, 0, 1, 1, Curve::Linear, "On", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
};

// Must follow the same program order as the programs column in each row.
const char* const kProgramNames[12] = {"Init Ambrel",  "Vocal Plate",   "Huge Hall",    "Shimmer Pad",
                                       "Fifth Heaven", "Dub Ping-Pong", "Frozen Drone", "Ducked Vocal",
                                       "Drum Room",    "Ambient Wash",  "Slapback Echo", "Dark Cathedral"};

// The host's normalized value for a plain one, from the curve alone.
double normalized(const Row& row, double plain) {
    // Widened to double so that the expected value adds little rounding error of its own to the
    // comparison.
    const double lo = row.lo, hi = row.hi;
    switch (row.curve) {
        case Curve::Log:
            // Needs lo above zero, which holds for each Log row. Decay at 2.5 s gives ln(12.5) /
            // ln(150), about 0.504.
            return std::log(plain / lo) / std::log(hi / lo);
        case Curve::Skew:
            // The inverse of a squared taper: 20 ms of 500 is 0.04, and its root is 0.2.
            return std::sqrt((plain - lo) / (hi - lo));
        case Curve::Linear:
            break;
    }
    // Serves choices and switches as well: sync position 9 becomes 9/13, and Output at 0 dB
    // becomes 24/30 = 0.8.
    return (plain - lo) / (hi - lo);
}

TEST(AmbrelParams, IdentityAsTheHostSeesIt) {
    auto host = loadAmbrel();
    const mpc::AEffect* effect = host->effect();
    // Fatal on purpose, because the checks below dereference the pointer.
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(host->effectName(), "Ambrel");
    EXPECT_EQ(host->vendorString(), "Olvo Plugins");
    // The bytes 4F 76 41 6D are the characters O, v, A and m given to fourCC in the constructor.
    EXPECT_EQ(effect->uniqueID, 0x4F76416D);
    EXPECT_EQ(effect->version, 1000);
    EXPECT_EQ(host->vendorVersion(), 1000);
    EXPECT_EQ(effect->flags, 0x30);
    EXPECT_EQ(effect->numInputs, 2);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->initialDelay, 0);
    EXPECT_EQ(host->numParams(), 24);
    EXPECT_EQ(host->numPrograms(), 12);
}

TEST(AmbrelParams, ParametersAndDefaults) {
    auto host = loadAmbrel();
    // The loop takes its bound from the host but indexes kRows, so a differing count has to stop
    // the test here.
    ASSERT_EQ(host->numParams(), static_cast<std::int32_t>(std::size(kRows)));
    for (std::int32_t i = 0; i < host->numParams(); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(host->paramName(i), row.name);
        EXPECT_EQ(host->paramLabel(i), row.label);
        // Read before any program is selected or value set, so this is the text of the declared
        // default.
        EXPECT_EQ(host->paramDisplay(i), row.defaultText);
        // The host side is a float and the expectation a double, hence a tolerance in place of
        // equality.
        EXPECT_NEAR(host->getParameter(i), normalized(row, row.def), 1e-6);
        EXPECT_EQ(host->dispatch(mpc::effCanBeAutomated, i), 1);
        mpc::VstParameterProperties props{};
        host->dispatch(mpc::effGetParameterProperties, i, 0, &props);
        if (row.kind == Kind::Choice) {
            // Choices report their last position as the largest integer, so Pitch with four labels
            // gives 3.
            EXPECT_EQ(props.maxInteger, static_cast<std::int32_t>(row.hi));
        } else if (row.kind == Kind::Bool) {
            // Compares the whole field, so a switch may carry no other flag.
            EXPECT_EQ(props.flags, mpc::kParamIsSwitch);
        }
    }
    // Program 0 is the defaults, bit for bit.
    std::vector<float> fresh;
    // The snapshot has to be taken before setProgram, or the comparison would only hold program 0
    // against itself.
    for (std::int32_t i = 0; i < host->numParams(); ++i) fresh.push_back(host->getParameter(i));
    host->setProgram(0);
    // Exact equality is meant here. Both sides come from the engine, so the first row of kPrograms
    // must repeat the declared defaults, for example 35 for Mix in both places.
    for (std::int32_t i = 0; i < host->numParams(); ++i) EXPECT_EQ(host->getParameter(i), fresh[i]) << kRows[i].name;
}

TEST(AmbrelParams, FactoryPrograms) {
    auto host = loadAmbrel();
    for (std::int32_t p = 0; p < 12; ++p) {
        SCOPED_TRACE(kProgramNames[p]);
        EXPECT_EQ(host->programName(p), kProgramNames[p]);
        host->setProgram(p);
        // Confirms that the selection was taken before the values are read, so a wrong value
        // points to the program's data.
        EXPECT_EQ(host->program(), p);
        for (std::int32_t i = 0; i < host->numParams(); ++i) {
            // Covers each parameter of each program, including those a program leaves at its
            // default, so a value shifted by one column shows up under the parameter's name.
            EXPECT_NEAR(host->getParameter(i), normalized(kRows[i], kRows[i].programs[p]), 2e-6) << kRows[i].name;
        }
    }
}

TEST(AmbrelParams, DisplayTextsThroughTheHost) {
    auto host = loadAmbrel();
    // Program 5 sets sync position 8, level 80, tone 2500 Hz and Ping-Pong on, which are the four
    // texts expected next.
    host->setProgram(5);
    EXPECT_EQ(host->paramDisplay(ambrel::kDlySync), "1/8D");
    EXPECT_EQ(host->paramDisplay(ambrel::kDlyLevel), "80 %");
    EXPECT_EQ(host->paramDisplay(ambrel::kDlyTone), "2.5 kHz");
    EXPECT_EQ(host->paramDisplay(ambrel::kPingPong), "On");

    struct Case {
        std::int32_t index;
        float value;
        const char* text;
    };
    // Values here are normalized, so each case also runs the conversion to plain units. Pre-Delay
    // at 0.5 is 0.25 of 500 ms, Pitch at 1/3 of the range 0 to 3 is position 1, and Damping at 1.0
    // is 20000 Hz, which is past the "Off" threshold.
    const Case cases[] = {
        {ambrel::kPredelay, 0.5f, "125 ms"},     {ambrel::kPitch, 1.0f / 3.0f, "+7 st"},
        {ambrel::kPitch, 1.0f, "-12 st"},        {ambrel::kFreeze, 1.0f, "On"},
        {ambrel::kFreeze, 0.0f, "Off"},          {ambrel::kDamp, 1.0f, "Off"},
        {ambrel::kDlySync, 9.0f / 13.0f, "1/4"}, {ambrel::kOut, 0.0f, "-24.0 dB"},
    };
    for (const Case& c : cases) {
        // The changes pile up on one host, which does no harm because each case reads only the
        // parameter it has just set.
        host->setParameter(c.index, c.value);
        EXPECT_EQ(host->paramDisplay(c.index), c.text) << "parameter " << c.index << " at " << c.value;
    }
}

TEST(AmbrelParams, FormattedTexts) {
    // Built without a host and never prepared; formatting needs only the descriptors made by the
    // constructor.
    ambrel::Ambrel plugin;
    struct Case {
        std::int32_t index;
        float plain;
        const char* text;  // null: the framework's default text is used
    };
    // Plain values on both sides of the format switches: 9.96 and 10.0 for decay, 19499 and 19500
    // for damping, 999.6 and 1000 for Low Cut. The indices -1 and 24 lie just outside the 24
    // parameters.
    const Case cases[] = {
        {ambrel::kDecay, 9.96f, "10.0 s"},    {ambrel::kDecay, 10.0f, "10 s"},
        {ambrel::kDecay, 12.5f, "13 s"},      {ambrel::kDecay, 0.2f, "0.2 s"},
        {ambrel::kDamp, 19500.0f, "Off"},     {ambrel::kDamp, 19499.0f, "19.5 kHz"},
        {ambrel::kDlyTone, 20000.0f, "Off"},  {ambrel::kDlyTone, 500.0f, "500 Hz"},
        {ambrel::kLowcut, 999.6f, "1000 Hz"}, {ambrel::kLowcut, 999.4f, "999 Hz"},
        {ambrel::kLowcut, 1000.0f, "1.0 kHz"}, {ambrel::kMix, 35.0f, "35 %"},
        {ambrel::kOut, 0.0f, "+0.0 dB"},      {ambrel::kOut, 6.0f, "+6.0 dB"},
        {ambrel::kOut, -12.0f, "-12.0 dB"},   {ambrel::kModRate, 0.6f, "0.60 Hz"},
        {ambrel::kPredelay, 20.0f, "20 ms"},  {ambrel::kDuckRel, 2000.0f, "2000 ms"},
        {ambrel::kPitch, 1.0f, nullptr},      {ambrel::kDlySync, 3.0f, nullptr},
        {ambrel::kFreeze, 1.0f, nullptr},     {ambrel::kPingPong, 0.0f, nullptr},
        {-1, 0.0f, nullptr},                  {24, 0.0f, nullptr},
    };
    for (const Case& c : cases) {
        std::string text;
        const bool formatted = plugin.formatParameter(c.index, text, c.plain);
        // A null text expects a refusal, so only the return value is checked.
        if (c.text == nullptr) {
            EXPECT_FALSE(formatted) << "parameter " << c.index;
        } else {
            EXPECT_TRUE(formatted) << "parameter " << c.index;
            EXPECT_EQ(text, c.text) << "parameter " << c.index << " at " << c.plain;
        }
    }
}

}  // namespace
