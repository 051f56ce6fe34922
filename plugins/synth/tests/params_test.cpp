// Identity, descriptors, factory programs and display texts.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "plugins/synth/tests/quellis_test_util.h"

namespace {

using Q = Quellis;
using K = mpc::ParamKind;

// Uses the built library, so the names and counts are those a host would receive. Version 1000
// appears both in the vendor query and in the effect struct, and the two have to change together.
TEST(QuellisIdentity, TheHostSeesTheSynthesizer) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    const mpc::AEffect* e = host->effect();
    EXPECT_EQ(host->effectName(), "Quellis");
    EXPECT_EQ(host->productString(), "Quellis");
    EXPECT_EQ(host->vendorString(), "Olvo Plugins");
    EXPECT_EQ(e->uniqueID, 0x4F76516C);
    EXPECT_EQ(host->vendorVersion(), 1000);
    EXPECT_EQ(e->version, 1000);
    EXPECT_EQ(e->flags, 0x130);
    EXPECT_EQ(e->numInputs, 0);
    EXPECT_EQ(e->numOutputs, 2);
    EXPECT_EQ(e->initialDelay, 0);
    // The counts 47 and 16 are repeated as plain numbers in the program test below, so a new
    // parameter or program needs those loops, the name list and kTable changed as well.
    EXPECT_EQ(host->numParams(), 47);
    EXPECT_EQ(host->numPrograms(), 16);
    EXPECT_EQ(host->dispatch(mpc::effGetTailSize), 0);
}

// A row's position is its parameter index: row i is compared with params[i], and the tests also
// use Quellis::Param values to look up ids for their messages. Rows must therefore stay in the
// order of that enum.
struct Row {
    const char* id;
    const char* name;
    const char* label;
    K kind;
    // In plain units, not the 0 to 1 of the host. For a choice they are indices, so Osc1 Wave with
    // 0, 3 and 3 has four entries and starts on the last, "Super".
    float lo, hi, def;
    char curve;  // 'l' linear, 'g' logarithmic, 's' skew 0.35
    int decimals;
};

// The parameter list as the MPC shows it, in host order.
const Row kTable[] = {
    {"vol", "Volume", "dB", K::Float, -30, 6, 0, 'l', 1},
    {"o1_wave", "Osc1 Wave", "", K::Choice, 0, 3, 3, 'l', 2},
    {"o1_oct", "Osc1 Octave", "oct", K::Int, -2, 2, 0, 'l', 0},
    {"pw", "Pulse Width", "%", K::Float, 5, 95, 50, 'l', 0},
    {"o1_lvl", "Osc1 Level", "%", K::Float, 0, 100, 85, 'l', 0},
    {"o2_wave", "Osc2 Wave", "", K::Choice, 0, 3, 0, 'l', 2},
    {"o2_semi", "Osc2 Semi", "st", K::Int, -24, 24, 0, 'l', 0},
    {"o2_fine", "Osc2 Fine", "ct", K::Float, -50, 50, 7, 'l', 0},
    {"o2_lvl", "Osc2 Level", "%", K::Float, 0, 100, 45, 'l', 0},
    {"detune", "Detune", "%", K::Float, 0, 100, 35, 'l', 0},
    {"spread", "Spread", "%", K::Float, 0, 100, 70, 'l', 0},
    {"sub", "Sub", "%", K::Float, 0, 100, 20, 'l', 0},
    {"noise", "Noise", "%", K::Float, 0, 100, 0, 'l', 0},
    {"mode", "Mode", "", K::Choice, 0, 2, 0, 'l', 2},
    {"glide", "Glide", "ms", K::Float, 0, 2000, 0, 's', 0},
    {"bend", "Bend Range", "st", K::Int, 0, 24, 2, 'l', 0},
    {"cutoff", "Cutoff", "Hz", K::Float, 20, 20000, 6000, 'g', 0},
    {"reso", "Resonance", "%", K::Float, 0, 100, 15, 'l', 0},
    {"env_amt", "Env Amount", "%", K::Float, -100, 100, 25, 'l', 0},
    {"drive", "Drive", "%", K::Float, 0, 100, 15, 'l', 0},
    {"f_att", "F Attack", "ms", K::Float, 1, 10000, 5, 'g', 0},
    {"f_dec", "F Decay", "ms", K::Float, 5, 10000, 600, 'g', 0},
    {"f_sus", "F Sustain", "%", K::Float, 0, 100, 40, 'l', 0},
    {"f_rel", "F Release", "ms", K::Float, 5, 15000, 600, 'g', 0},
    {"a_att", "Attack", "ms", K::Float, 1, 10000, 8, 'g', 0},
    {"a_dec", "Decay", "ms", K::Float, 5, 10000, 400, 'g', 0},
    {"a_sus", "Sustain", "%", K::Float, 0, 100, 85, 'l', 0},
    {"a_rel", "Release", "ms", K::Float, 5, 15000, 700, 'g', 0},
    {"key_trk", "Key Track", "%", K::Float, 0, 100, 50, 'l', 0},
    {"vel_amp", "Vel > Amp", "%", K::Float, 0, 100, 50, 'l', 0},
    {"vel_flt", "Vel > Filter", "%", K::Float, 0, 100, 30, 'l', 0},
    {"lfo_shape", "LFO Shape", "", K::Choice, 0, 4, 0, 'l', 2},
    {"lfo_rate", "LFO Rate", "Hz", K::Float, 0.05f, 20, 0.3f, 'g', 2},
    {"lfo_pitch", "LFO > Pitch", "ct", K::Float, 0, 200, 0, 'l', 0},
    {"lfo_flt", "LFO > Filter", "%", K::Float, 0, 100, 8, 'l', 0},
    {"lfo_amp", "LFO > Amp", "%", K::Float, 0, 100, 0, 'l', 0},
    {"wheel", "Wheel Vib", "ct", K::Float, 0, 200, 40, 'l', 0},
    {"lfo_fade", "LFO Fade", "ms", K::Float, 0, 5000, 0, 's', 0},
    {"lfo_retrig", "LFO Retrig", "", K::Bool, 0, 1, 0, 'l', 2},
    {"ch_rate", "Chorus Rate", "Hz", K::Float, 0.05f, 5, 0.6f, 'g', 2},
    {"ch_depth", "Chorus Depth", "%", K::Float, 0, 100, 40, 'l', 0},
    {"ch_mix", "Chorus Mix", "%", K::Float, 0, 100, 35, 'l', 0},
    {"width", "Width", "%", K::Float, 0, 200, 110, 'l', 0},
    {"dl_time", "Delay Time", "ms", K::Float, 20, 1500, 375, 'g', 0},
    {"dl_fb", "Feedback", "%", K::Float, 0, 95, 35, 'l', 0},
    {"dl_tone", "Delay Tone", "Hz", K::Float, 500, 20000, 5000, 'g', 0},
    {"dl_mix", "Delay Mix", "%", K::Float, 0, 100, 18, 'l', 0},
};

// Attaches the linked engine, because the descriptors are read straight from its params; the
// host's own view of names, labels and automation is compared in the same loop.
TEST(QuellisParameters, DescriptorsMatchTheTable) {
    auto host = qtest::attach();
    ASSERT_NE(host, nullptr);
    const Quellis& q = qtest::engineOf(*host);
    // Must stop the test on a mismatch, since the loop below indexes params by the length of the
    // table.
    ASSERT_EQ(q.params.size(), std::size(kTable));
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const Row& row = kTable[i];
        const mpc::ParamDesc& d = q.params[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(d.id, row.id);
        EXPECT_EQ(d.name, row.name);
        EXPECT_EQ(d.label, row.label);
        EXPECT_EQ(d.kind, row.kind);
        EXPECT_EQ(d.minValue, row.lo);
        EXPECT_EQ(d.maxValue, row.hi);
        EXPECT_EQ(d.defaultValue, row.def);
        // The curve letter unfolds into two descriptor fields: 'g' sets logScale and leaves the
        // skew at 1, 's' sets the skew to 0.35 without logScale, and 'l' leaves both neutral.
        EXPECT_EQ(d.logScale, row.curve == 'g');
        EXPECT_EQ(d.skew, row.curve == 's' ? 0.35f : 1.0f);
        EXPECT_EQ(d.decimals, row.decimals);
        EXPECT_TRUE(d.automatable);
        // What the host reads back through the dispatcher.
        EXPECT_EQ(host->paramName(static_cast<std::int32_t>(i)), row.name);
        EXPECT_EQ(host->paramLabel(static_cast<std::int32_t>(i)), row.label);
        EXPECT_EQ(host->dispatch(mpc::effCanBeAutomated, static_cast<std::int32_t>(i)), 1);
    }
    using Labels = std::vector<std::string>;
    // The order matters as much as the words, because a choice is stored by index: default 3 for
    // the first oscillator means "Super" and default 0 for the second means "Saw".
    EXPECT_EQ(q.params[Q::kO1Wave].choices, (Labels{"Saw", "Square", "Tri", "Super"}));
    EXPECT_EQ(q.params[Q::kO2Wave].choices, (Labels{"Saw", "Square", "Tri", "Super"}));
    EXPECT_EQ(q.params[Q::kMode].choices, (Labels{"Poly", "Mono", "Legato"}));
    EXPECT_EQ(q.params[Q::kLfoShape].choices, (Labels{"Sine", "Tri", "Saw", "Square", "S&H"}));
    // The curves as the host's knob travels: the middle of a log range is
    // its geometric mean, of a skewed one the 0.35 power law.
    EXPECT_NEAR(q.params[Q::kCutoff].toPlain(0.5f), std::sqrt(20.0f * 20000.0f), 0.01f);
    // Half way gives 0.5 to the power 1 / 0.35, about 0.138, so the knob's middle is near 276 ms
    // and not 1000 ms.
    EXPECT_NEAR(q.params[Q::kGlide].toPlain(0.5f), 2000.0f * std::pow(0.5f, 1.0f / 0.35f), 0.01f);
}

TEST(QuellisPrograms, ProgramZeroHoldsTheDefaultsAndOthersStartFromThem) {
    auto host = qtest::load();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->programName(0), "Megaquellis");
    const char* names[] = {"Megaquellis", "Lush Pad",   "Supersaw Lead", "Deep Sub Bass", "Pluck",    "Arp Pluck",
                           "Brass",       "Bell Keys",  "Strings",       "Acid Bass",     "Wobble Bass", "Soft Keys",
                           "Square Lead", "Wind Sweep", "Fat Bass",      "House Stab"};
    for (int p = 0; p < 16; ++p) EXPECT_EQ(host->programName(p), names[p]) << p;

    // Taken before any program change, from the state of a freshly loaded instance, and used as
    // the reference for both halves of the test.
    std::vector<float> defaults;
    for (std::int32_t i = 0; i < 47; ++i) defaults.push_back(host->getParameter(i));
    // The detour through program 1 matters: it moves parameters away, so going back to 0 has to
    // restore them and cannot pass by leaving everything alone.
    host->setProgram(1);
    host->setProgram(0);
    for (std::int32_t i = 0; i < 47; ++i) EXPECT_EQ(host->getParameter(i), defaults[i]) << kTable[i].id;

    // Program 9 after program 1: what 9 names, and every other parameter back
    // at its default (osc 2 is "Super" in program 1 and "Saw" by default).
    host->setProgram(1);
    // Confirms the starting point. Unless program 1 really has "Super" here, finding "Saw" after
    // the next change would not show that the value was put back.
    EXPECT_EQ(host->paramDisplay(Q::kO2Wave), "Super");
    host->setProgram(9);
    EXPECT_EQ(host->program(), 9);
    EXPECT_EQ(host->paramDisplay(Q::kReso), "82 %");
    EXPECT_EQ(host->paramDisplay(Q::kMode), "Legato");
    EXPECT_EQ(host->paramDisplay(Q::kO2Wave), "Saw");
    // The parameters that program 9 may move from their defaults. If the program gains another one
    // it has to be listed here, or the exact comparison below fails.
    const std::set<int> named = {Q::kO1Wave, Q::kO1Lvl, Q::kO2Lvl,  Q::kSpread, Q::kSub,    Q::kMode,  Q::kGlide,
                                 Q::kCutoff, Q::kReso,  Q::kEnvAmt, Q::kDrive,  Q::kFAtt,   Q::kFDec,  Q::kFSus,
                                 Q::kFRel,   Q::kAAtt,  Q::kADec,   Q::kASus,   Q::kARel,   Q::kKeyTrk, Q::kVelFlt,
                                 Q::kLfoFlt, Q::kChMix, Q::kWidth,  Q::kDlTime, Q::kDlFb,   Q::kDlTone, Q::kDlMix};
    for (std::int32_t i = 0; i < 47; ++i) {
        // Named parameters are skipped by this loop; four of them, resonance, mode, glide and
        // cutoff, are checked through their display texts instead.
        if (named.count(i) == 0) {
            EXPECT_EQ(host->getParameter(i), defaults[i]) << kTable[i].id;
        }
    }
    EXPECT_EQ(host->paramDisplay(Q::kGlide), "70 ms");
    EXPECT_EQ(host->paramDisplay(Q::kCutoff), "280 Hz");
}

// The value is in plain units and goes directly to formatParameter, without passing through the 0
// to 1 scale, so that values right beside a rounding limit arrive unchanged.
struct TextCase {
    Q::Param index;
    float plain;
    const char* text;
};

TEST(QuellisTexts, FormatsPlainValues) {
    // Many cases sit on either side of a switch. The unit is chosen before rounding: 999.6 ms
    // stays "1000 ms", and 1000 becomes "1.00 s". Glide reads "Off" at 0.4 but "0.5 ms" at 0.5,
    // and kilohertz lose their decimal from 9950 on. Signs follow the rounded number: -0.04 dB
    // shows "+0.0 dB", 0.4 ct shows "0 ct" without a sign, and -0.5 ct rounds away from zero to
    // "-1 ct".
    const TextCase cases[] = {
        {Q::kVol, -0.04f, "+0.0 dB"},    {Q::kVol, -0.06f, "-0.1 dB"},     {Q::kVol, 6.0f, "+6.0 dB"},
        {Q::kVol, -30.0f, "-30.0 dB"},   {Q::kGlide, 0.4f, "Off"},         {Q::kGlide, 0.5f, "0.5 ms"},
        {Q::kGlide, 999.6f, "1000 ms"},  {Q::kGlide, 1000.0f, "1.00 s"},   {Q::kLfoFade, 0.0f, "Off"},
        {Q::kLfoFade, 5000.0f, "5.00 s"}, {Q::kAAtt, 1.0f, "1.0 ms"},      {Q::kARel, 9.96f, "10.0 ms"},
        {Q::kDlTime, 375.0f, "375 ms"},  {Q::kCutoff, 999.4f, "999 Hz"},   {Q::kCutoff, 9949.0f, "9.9 kHz"},
        {Q::kCutoff, 9950.0f, "10 kHz"}, {Q::kDlTone, 1000.0f, "1.0 kHz"}, {Q::kCutoff, 20.0f, "20 Hz"},
        {Q::kO2Fine, 0.4f, "0 ct"},      {Q::kO2Fine, -0.6f, "-1 ct"},     {Q::kO2Fine, 7.0f, "+7 ct"},
        {Q::kO2Fine, -0.5f, "-1 ct"},    {Q::kO2Semi, 0.0f, "0 st"},       {Q::kO2Semi, -24.0f, "-24 st"},
        {Q::kO1Oct, 0.0f, "0 oct"},      {Q::kO1Oct, 2.0f, "+2 oct"},      {Q::kEnvAmt, 0.0f, "0 %"},
        {Q::kEnvAmt, 25.0f, "+25 %"},    {Q::kEnvAmt, -100.0f, "-100 %"},  {Q::kBend, 2.0f, "2 st"},
        {Q::kLfoRate, 0.3f, "0.30 Hz"},  {Q::kLfoRate, 10.0f, "10.0 Hz"},  {Q::kChRate, 5.0f, "5.00 Hz"},
        {Q::kPw, 50.0f, "50 %"},         {Q::kWheel, 40.0f, "40 ct"},      {Q::kWidth, 110.0f, "110 %"},
        {Q::kO2Fine, 0.0f, "0 ct"},
    };
    auto host = qtest::attach();
    ASSERT_NE(host, nullptr);
    Quellis& q = qtest::engineOf(*host);
    for (const TextCase& c : cases) {
        std::string text;
        // True means that the plugin wrote the text itself, so the result is checked together with
        // the string.
        EXPECT_TRUE(q.formatParameter(c.index, text, c.plain)) << kTable[c.index].id;
        EXPECT_EQ(text, c.text) << kTable[c.index].id << " at " << c.plain;
    }
    // Choices, switches and whole numbers are left to the framework's texts.
    for (Q::Param index : {Q::kO1Wave, Q::kMode, Q::kLfoShape, Q::kLfoRetrig}) {
        std::string text;
        // False hands the value back to the framework, whose wording is then checked below through
        // paramDisplay.
        EXPECT_FALSE(q.formatParameter(index, text, 1.0f)) << kTable[index].id;
    }
    EXPECT_EQ(host->paramDisplay(Q::kLfoRetrig), "Off");
    // The host's value runs from 0 to 1, so 1 is the upper end of the switch. The mode and wave
    // texts after it come from untouched defaults.
    host->setParameter(Q::kLfoRetrig, 1.0f);
    EXPECT_EQ(host->paramDisplay(Q::kLfoRetrig), "On");
    EXPECT_EQ(host->paramDisplay(Q::kMode), "Poly");
    EXPECT_EQ(host->paramDisplay(Q::kO1Wave), "Super");
}

}  // namespace
