// Parameters, factory programs and display texts.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "plugins/synth/quellis.h"

namespace {

// Defines the parameters, the factory programs and the text shown for each value.
// declareParameters must run before buildPrograms, because the programs copy their starting values
// from the declared defaults. Each preset lists only the values it sets, so changing a default in
// kRows also changes every program that leaves that parameter out. formatParameter writes its own
// text for selected parameters, uses the framework for other numeric ones and returns false for
// the rest.
enum class Curve { Linear, Log, Skew };

// The index ties a row to its enum entry, and declareParameters adds the row only when the two
// meet. Minimum, maximum and default are in the unit named by the label.
struct ParamRow {
    Quellis::Param index;
    const char* id;
    const char* name;
    const char* label;
    mpc::ParamKind kind;
    float minValue, maxValue, defaultValue;
    Curve curve;
    std::int32_t decimals;
};

using K = mpc::ParamKind;
using Q = Quellis;

// Every non-choice parameter in declaration order; the choices are merged in
// by index below.
const ParamRow kRows[] = {
    {Q::kVol, "vol", "Volume", "dB", K::Float, -30, 6, 0, Curve::Linear, 1},
    {Q::kO1Oct, "o1_oct", "Osc1 Octave", "oct", K::Int, -2, 2, 0, Curve::Linear, 0},
    {Q::kPw, "pw", "Pulse Width", "%", K::Float, 5, 95, 50, Curve::Linear, 0},
    {Q::kO1Lvl, "o1_lvl", "Osc1 Level", "%", K::Float, 0, 100, 85, Curve::Linear, 0},
    {Q::kO2Semi, "o2_semi", "Osc2 Semi", "st", K::Int, -24, 24, 0, Curve::Linear, 0},
    {Q::kO2Fine, "o2_fine", "Osc2 Fine", "ct", K::Float, -50, 50, 7, Curve::Linear, 0},
    {Q::kO2Lvl, "o2_lvl", "Osc2 Level", "%", K::Float, 0, 100, 45, Curve::Linear, 0},
    {Q::kDetune, "detune", "Detune", "%", K::Float, 0, 100, 35, Curve::Linear, 0},
    {Q::kSpread, "spread", "Spread", "%", K::Float, 0, 100, 70, Curve::Linear, 0},
    {Q::kSub, "sub", "Sub", "%", K::Float, 0, 100, 20, Curve::Linear, 0},
    {Q::kNoise, "noise", "Noise", "%", K::Float, 0, 100, 0, Curve::Linear, 0},
    {Q::kGlide, "glide", "Glide", "ms", K::Float, 0, 2000, 0, Curve::Skew, 0},
    {Q::kBend, "bend", "Bend Range", "st", K::Int, 0, 24, 2, Curve::Linear, 0},
    {Q::kCutoff, "cutoff", "Cutoff", "Hz", K::Float, 20, 20000, 6000, Curve::Log, 0},
    {Q::kReso, "reso", "Resonance", "%", K::Float, 0, 100, 15, Curve::Linear, 0},
    {Q::kEnvAmt, "env_amt", "Env Amount", "%", K::Float, -100, 100, 25, Curve::Linear, 0},
    {Q::kDrive, "drive", "Drive", "%", K::Float, 0, 100, 15, Curve::Linear, 0},
    {Q::kFAtt, "f_att", "F Attack", "ms", K::Float, 1, 10000, 5, Curve::Log, 0},
    {Q::kFDec, "f_dec", "F Decay", "ms", K::Float, 5, 10000, 600, Curve::Log, 0},
    {Q::kFSus, "f_sus", "F Sustain", "%", K::Float, 0, 100, 40, Curve::Linear, 0},
    {Q::kFRel, "f_rel", "F Release", "ms", K::Float, 5, 15000, 600, Curve::Log, 0},
    {Q::kAAtt, "a_att", "Attack", "ms", K::Float, 1, 10000, 8, Curve::Log, 0},
    {Q::kADec, "a_dec", "Decay", "ms", K::Float, 5, 10000, 400, Curve::Log, 0},
    {Q::kASus, "a_sus", "Sustain", "%", K::Float, 0, 100, 85, Curve::Linear, 0},
    {Q::kARel, "a_rel", "Release", "ms", K::Float, 5, 15000, 700, Curve::Log, 0},
    {Q::kKeyTrk, "key_trk", "Key Track", "%", K::Float, 0, 100, 50, Curve::Linear, 0},
    {Q::kVelAmp, "vel_amp", "Vel > Amp", "%", K::Float, 0, 100, 50, Curve::Linear, 0},
    {Q::kVelFlt, "vel_flt", "Vel > Filter", "%", K::Float, 0, 100, 30, Curve::Linear, 0},
    {Q::kLfoRate, "lfo_rate", "LFO Rate", "Hz", K::Float, 0.05f, 20, 0.3f, Curve::Log, 2},
    {Q::kLfoPitch, "lfo_pitch", "LFO > Pitch", "ct", K::Float, 0, 200, 0, Curve::Linear, 0},
    {Q::kLfoFlt, "lfo_flt", "LFO > Filter", "%", K::Float, 0, 100, 8, Curve::Linear, 0},
    {Q::kLfoAmp, "lfo_amp", "LFO > Amp", "%", K::Float, 0, 100, 0, Curve::Linear, 0},
    {Q::kWheel, "wheel", "Wheel Vib", "ct", K::Float, 0, 200, 40, Curve::Linear, 0},
    {Q::kLfoFade, "lfo_fade", "LFO Fade", "ms", K::Float, 0, 5000, 0, Curve::Skew, 0},
    {Q::kLfoRetrig, "lfo_retrig", "LFO Retrig", "", K::Bool, 0, 1, 0, Curve::Linear, 2},
    {Q::kChRate, "ch_rate", "Chorus Rate", "Hz", K::Float, 0.05f, 5, 0.6f, Curve::Log, 2},
    {Q::kChDepth, "ch_depth", "Chorus Depth", "%", K::Float, 0, 100, 40, Curve::Linear, 0},
    {Q::kChMix, "ch_mix", "Chorus Mix", "%", K::Float, 0, 100, 35, Curve::Linear, 0},
    {Q::kWidth, "width", "Width", "%", K::Float, 0, 200, 110, Curve::Linear, 0},
    {Q::kDlTime, "dl_time", "Delay Time", "ms", K::Float, 20, 1500, 375, Curve::Log, 0},
    {Q::kDlFb, "dl_fb", "Feedback", "%", K::Float, 0, 95, 35, Curve::Linear, 0},
    {Q::kDlTone, "dl_tone", "Delay Tone", "Hz", K::Float, 500, 20000, 5000, Curve::Log, 0},
    {Q::kDlMix, "dl_mix", "Delay Mix", "%", K::Float, 0, 100, 18, Curve::Linear, 0},
};

// A wave is stored as its position in this list, so the order must not change: the default 3 for
// oscillator 1 is Super, and presets rely on these numbers.
const std::vector<std::string> kWaves{"Saw", "Square", "Tri", "Super"};

using P = Quellis::PresetPair;

// Oscillator 1 is not listed and so keeps its default Super wave; oscillator 2 is set to the same
// wave an octave up. The filter attack of 1200 ms outlasts the amplitude attack of 900 ms, so the
// sound goes on brightening after it has reached full level.
const P kLushPad[] = {
    {Q::kO1Lvl, 80}, {Q::kO2Wave, 3}, {Q::kO2Semi, 12}, {Q::kO2Fine, 0}, {Q::kO2Lvl, 30}, {Q::kDetune, 45},
    {Q::kSpread, 90}, {Q::kSub, 15}, {Q::kCutoff, 2500}, {Q::kReso, 10}, {Q::kEnvAmt, 20}, {Q::kDrive, 5},
    {Q::kFAtt, 1200}, {Q::kFDec, 2000}, {Q::kFSus, 60}, {Q::kFRel, 2000}, {Q::kAAtt, 900}, {Q::kADec, 1000},
    {Q::kASus, 90}, {Q::kARel, 2500}, {Q::kVelAmp, 20}, {Q::kLfoShape, 1}, {Q::kLfoRate, 0.25f},
    {Q::kLfoFlt, 15}, {Q::kChRate, 0.4f}, {Q::kChDepth, 60}, {Q::kChMix, 50}, {Q::kWidth, 130},
    {Q::kDlTime, 450}, {Q::kDlFb, 45}, {Q::kDlTone, 3500}, {Q::kDlMix, 22}};
// Both waves come from the defaults, Super and Saw. Mode 2 is legato, so overlapping keys slide
// over 60 ms without a new attack, as monoNoteOn changes only the note.
const P kSupersawLead[] = {
    {Q::kO1Lvl, 90}, {Q::kO2Semi, 12}, {Q::kO2Fine, 0}, {Q::kO2Lvl, 30}, {Q::kDetune, 30}, {Q::kSpread, 60},
    {Q::kSub, 25}, {Q::kMode, 2}, {Q::kGlide, 60}, {Q::kCutoff, 9000}, {Q::kReso, 20}, {Q::kEnvAmt, 20},
    {Q::kDrive, 30}, {Q::kAAtt, 3}, {Q::kADec, 300}, {Q::kASus, 90}, {Q::kARel, 350}, {Q::kLfoRate, 5.5f},
    {Q::kLfoFlt, 0}, {Q::kWheel, 60}, {Q::kLfoFade, 400}, {Q::kLfoRetrig, 1}, {Q::kChMix, 20},
    {Q::kDlTime, 330}, {Q::kDlFb, 40}, {Q::kDlMix, 25}};
// Oscillator 2 and the delay are set to zero level, so their other settings can stay at the
// defaults. Mode 1 is mono: each new key strikes the envelopes again.
const P kDeepSubBass[] = {
    {Q::kO1Wave, 1}, {Q::kO1Lvl, 40}, {Q::kO2Lvl, 0}, {Q::kSpread, 0}, {Q::kSub, 100}, {Q::kMode, 1},
    {Q::kGlide, 25}, {Q::kCutoff, 400}, {Q::kReso, 10}, {Q::kEnvAmt, 30}, {Q::kDrive, 20}, {Q::kFAtt, 1},
    {Q::kFDec, 250}, {Q::kFSus, 20}, {Q::kFRel, 150}, {Q::kAAtt, 2}, {Q::kADec, 500}, {Q::kASus, 100},
    {Q::kARel, 120}, {Q::kKeyTrk, 100}, {Q::kVelAmp, 40}, {Q::kLfoFlt, 0}, {Q::kChMix, 0}, {Q::kWidth, 100},
    {Q::kDlMix, 0}};
// The saw has to be written out as 0, because leaving it out would give the default Super wave.
// With an amplitude sustain of 0 the note dies away even while the key is held.
const P kPluck[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 80}, {Q::kO2Wave, 1}, {Q::kO2Semi, 12}, {Q::kO2Fine, 0}, {Q::kO2Lvl, 35},
    {Q::kPw, 40}, {Q::kSpread, 30}, {Q::kSub, 10}, {Q::kCutoff, 400}, {Q::kReso, 30}, {Q::kEnvAmt, 70},
    {Q::kFAtt, 1}, {Q::kFDec, 220}, {Q::kFSus, 0}, {Q::kFRel, 220}, {Q::kAAtt, 1}, {Q::kADec, 600},
    {Q::kASus, 0}, {Q::kARel, 400}, {Q::kVelAmp, 60}, {Q::kVelFlt, 50}, {Q::kLfoFlt, 0}, {Q::kChMix, 30},
    {Q::kDlTime, 300}, {Q::kDlFb, 30}, {Q::kDlMix, 25}};
// The filter decay of 140 ms is shorter than the amplitude decay of 260 ms, so each note turns
// dark before it fades. Oscillator 2 stays a saw by default, 8 cents sharp.
const P kArpPluck[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 80}, {Q::kO2Fine, 8}, {Q::kO2Lvl, 60}, {Q::kSpread, 40}, {Q::kSub, 0},
    {Q::kCutoff, 300}, {Q::kReso, 45}, {Q::kEnvAmt, 75}, {Q::kFAtt, 1}, {Q::kFDec, 140}, {Q::kFSus, 0},
    {Q::kFRel, 120}, {Q::kAAtt, 1}, {Q::kADec, 260}, {Q::kASus, 0}, {Q::kARel, 160}, {Q::kKeyTrk, 70},
    {Q::kLfoFlt, 0}, {Q::kChMix, 20}, {Q::kDlTime, 250}, {Q::kDlFb, 25}, {Q::kDlTone, 4000}, {Q::kDlMix, 15}};
// The filter attack of 70 ms is slower than the amplitude attack of 25 ms, so brightness swells in
// after the note has begun. Oscillator 2 sits 9 cents flat against the first.
const P kBrass[] = {
    {Q::kO1Wave, 0}, {Q::kO2Fine, -9}, {Q::kO2Lvl, 80}, {Q::kSpread, 40}, {Q::kSub, 15}, {Q::kCutoff, 700},
    {Q::kReso, 10}, {Q::kEnvAmt, 55}, {Q::kDrive, 25}, {Q::kFAtt, 70}, {Q::kFDec, 600}, {Q::kFSus, 45},
    {Q::kFRel, 300}, {Q::kAAtt, 25}, {Q::kADec, 300}, {Q::kASus, 85}, {Q::kARel, 250}, {Q::kVelFlt, 50},
    {Q::kLfoRate, 5}, {Q::kLfoFlt, 0}, {Q::kWheel, 50}, {Q::kLfoFade, 300}, {Q::kLfoRetrig, 1},
    {Q::kChMix, 20}, {Q::kDlMix, 8}};
// 18 semitones less 40 cents is 17.6 semitones, a frequency ratio of about 2.76. Because that is
// not a whole number, the partials of the two oscillators do not line up, which gives the metallic
// tone.
const P kBellKeys[] = {
    {Q::kO1Wave, 2}, {Q::kO1Lvl, 80}, {Q::kO2Wave, 1}, {Q::kO2Semi, 18}, {Q::kO2Fine, -40}, {Q::kO2Lvl, 30},
    {Q::kPw, 30}, {Q::kSpread, 40}, {Q::kSub, 10}, {Q::kCutoff, 9000}, {Q::kReso, 0}, {Q::kEnvAmt, 10},
    {Q::kDrive, 0}, {Q::kFAtt, 1}, {Q::kFDec, 1500}, {Q::kFSus, 0}, {Q::kFRel, 1500}, {Q::kAAtt, 1},
    {Q::kADec, 2500}, {Q::kASus, 0}, {Q::kARel, 2000}, {Q::kVelAmp, 60}, {Q::kLfoFlt, 0}, {Q::kChMix, 30},
    {Q::kDlTime, 420}, {Q::kDlFb, 35}, {Q::kDlMix, 20}};
// At 5 Hz one LFO cycle lasts 200 ms, so the 600 ms fade spreads the onset of the 8 cent pitch
// movement over about three cycles.
const P kStrings[] = {
    {Q::kO1Lvl, 75}, {Q::kO2Semi, 12}, {Q::kO2Fine, 0}, {Q::kO2Lvl, 25}, {Q::kDetune, 25}, {Q::kSpread, 80},
    {Q::kSub, 0}, {Q::kCutoff, 3500}, {Q::kReso, 5}, {Q::kEnvAmt, 15}, {Q::kDrive, 5}, {Q::kFAtt, 400},
    {Q::kFDec, 1500}, {Q::kFSus, 70}, {Q::kFRel, 1200}, {Q::kAAtt, 350}, {Q::kADec, 800}, {Q::kASus, 90},
    {Q::kARel, 1200}, {Q::kVelAmp, 30}, {Q::kLfoRate, 5}, {Q::kLfoPitch, 8}, {Q::kLfoFlt, 0},
    {Q::kLfoFade, 600}, {Q::kLfoRetrig, 1}, {Q::kChRate, 0.8f}, {Q::kChDepth, 55}, {Q::kChMix, 55},
    {Q::kWidth, 140}, {Q::kDlMix, 12}};
// Legato mode with 70 ms of glide slides between overlapping keys, while a detached key restarts
// the filter envelope. That envelope falls to a sustain of 0 from an amount of 65, with the
// resonance at 82.
const P kAcidBass[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 90}, {Q::kO2Lvl, 0}, {Q::kSpread, 0}, {Q::kSub, 0}, {Q::kMode, 2},
    {Q::kGlide, 70}, {Q::kCutoff, 280}, {Q::kReso, 82}, {Q::kEnvAmt, 65}, {Q::kDrive, 55}, {Q::kFAtt, 1},
    {Q::kFDec, 280}, {Q::kFSus, 0}, {Q::kFRel, 200}, {Q::kAAtt, 1}, {Q::kADec, 400}, {Q::kASus, 70},
    {Q::kARel, 80}, {Q::kKeyTrk, 30}, {Q::kVelFlt, 60}, {Q::kLfoFlt, 0}, {Q::kChMix, 0}, {Q::kWidth, 100},
    {Q::kDlTime, 333}, {Q::kDlFb, 30}, {Q::kDlTone, 2500}, {Q::kDlMix, 12}};
// The movement comes from the LFO, not the envelope: at 4 Hz the filter sweeps once every 250 ms
// with a depth of 70. Retrigger is on so that the sweep starts with the note.
const P kWobbleBass[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 80}, {Q::kO2Wave, 1}, {Q::kO2Semi, -12}, {Q::kO2Fine, 0}, {Q::kO2Lvl, 50},
    {Q::kSpread, 20}, {Q::kSub, 40}, {Q::kMode, 1}, {Q::kCutoff, 250}, {Q::kReso, 50}, {Q::kEnvAmt, 10},
    {Q::kDrive, 40}, {Q::kAAtt, 2}, {Q::kADec, 300}, {Q::kASus, 100}, {Q::kARel, 120}, {Q::kLfoRate, 4},
    {Q::kLfoFlt, 70}, {Q::kLfoRetrig, 1}, {Q::kChMix, 0}, {Q::kWidth, 100}, {Q::kDlMix, 0}};
// The LFO acts on the level here, with its default filter depth of 8 set to 0. Both envelopes
// sustain at 30, so a held key settles at a quiet, darker tone.
const P kSoftKeys[] = {
    {Q::kO1Wave, 2}, {Q::kO1Lvl, 80}, {Q::kO2Semi, 12}, {Q::kO2Fine, 5}, {Q::kO2Lvl, 15}, {Q::kSpread, 30},
    {Q::kSub, 10}, {Q::kCutoff, 2500}, {Q::kReso, 5}, {Q::kEnvAmt, 30}, {Q::kDrive, 5}, {Q::kFAtt, 1},
    {Q::kFDec, 900}, {Q::kFSus, 30}, {Q::kFRel, 500}, {Q::kAAtt, 2}, {Q::kADec, 1600}, {Q::kASus, 30},
    {Q::kARel, 600}, {Q::kVelAmp, 70}, {Q::kVelFlt, 50}, {Q::kLfoRate, 4.5f}, {Q::kLfoFlt, 0},
    {Q::kLfoAmp, 20}, {Q::kChMix, 35}, {Q::kDlMix, 10}};
// Both oscillators are square waves and share the one pulse width of 35. The second is an octave
// and 6 cents higher.
const P kSquareLead[] = {
    {Q::kO1Wave, 1}, {Q::kPw, 35}, {Q::kO1Lvl, 80}, {Q::kO2Wave, 1}, {Q::kO2Semi, 12}, {Q::kO2Fine, 6},
    {Q::kO2Lvl, 30}, {Q::kSpread, 30}, {Q::kSub, 15}, {Q::kMode, 2}, {Q::kGlide, 40}, {Q::kCutoff, 4000},
    {Q::kReso, 25}, {Q::kEnvAmt, 25}, {Q::kDrive, 20}, {Q::kAAtt, 3}, {Q::kADec, 200}, {Q::kASus, 85},
    {Q::kARel, 250}, {Q::kLfoRate, 5.5f}, {Q::kLfoFlt, 0}, {Q::kWheel, 70}, {Q::kLfoFade, 300},
    {Q::kLfoRetrig, 1}, {Q::kChMix, 15}, {Q::kDlTime, 380}, {Q::kDlFb, 40}, {Q::kDlMix, 25}};
// Noise at 100 is the main source, with oscillator 1 mixed in at 20. At 0.15 Hz one triangle cycle
// of the filter takes about 6.7 seconds, and the envelope amount is 0 so that nothing else moves
// the cutoff with time.
const P kWindSweep[] = {
    {Q::kO1Lvl, 20}, {Q::kO2Lvl, 0}, {Q::kSub, 0}, {Q::kNoise, 100}, {Q::kSpread, 100}, {Q::kCutoff, 800},
    {Q::kReso, 75}, {Q::kEnvAmt, 0}, {Q::kDrive, 0}, {Q::kAAtt, 1500}, {Q::kADec, 2000}, {Q::kASus, 100},
    {Q::kARel, 3000}, {Q::kLfoShape, 1}, {Q::kLfoRate, 0.15f}, {Q::kLfoFlt, 80}, {Q::kChMix, 50},
    {Q::kWidth, 150}, {Q::kDlTime, 500}, {Q::kDlFb, 55}, {Q::kDlMix, 30}};
// The fine tuning is not listed, so oscillator 2 keeps the default 7 cents: it runs an octave
// below the first, slightly sharp, and the two beat slowly.
const P kFatBass[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 90}, {Q::kO2Semi, -12}, {Q::kO2Lvl, 70}, {Q::kSpread, 15}, {Q::kSub, 50},
    {Q::kMode, 1}, {Q::kCutoff, 500}, {Q::kReso, 30}, {Q::kEnvAmt, 45}, {Q::kDrive, 45}, {Q::kFAtt, 1},
    {Q::kFDec, 350}, {Q::kFSus, 15}, {Q::kFRel, 200}, {Q::kAAtt, 1}, {Q::kADec, 500}, {Q::kASus, 90},
    {Q::kARel, 100}, {Q::kVelFlt, 40}, {Q::kLfoFlt, 0}, {Q::kChMix, 0}, {Q::kWidth, 100}, {Q::kDlMix, 0}};
// An amplitude sustain of 0 with a decay of 450 ms keeps the chord short however long the keys are
// held. The filter closes sooner, in 260 ms.
const P kHouseStab[] = {
    {Q::kO1Wave, 0}, {Q::kO1Lvl, 80}, {Q::kO2Fine, 12}, {Q::kO2Lvl, 80}, {Q::kSpread, 60}, {Q::kSub, 10},
    {Q::kCutoff, 700}, {Q::kReso, 35}, {Q::kEnvAmt, 60}, {Q::kFAtt, 1}, {Q::kFDec, 260}, {Q::kFSus, 10},
    {Q::kFRel, 250}, {Q::kAAtt, 1}, {Q::kADec, 450}, {Q::kASus, 0}, {Q::kARel, 300}, {Q::kLfoFlt, 0},
    {Q::kChMix, 40}, {Q::kWidth, 120}, {Q::kDlTime, 350}, {Q::kDlFb, 30}, {Q::kDlMix, 22}};

// The entry points at one of the tables above and does not own it; count is the number of pairs to
// apply.
struct PresetEntry {
    const char* name;
    const P* pairs;
    int count;
};

// std::size takes the length from the array itself, so a table can grow without a count to update.
// It needs the array's own name and would not compile with a pointer.
#define QUELLIS_PRESET(text, table) {text, table, static_cast<int>(std::size(table))}
const PresetEntry kPresets[] = {
    QUELLIS_PRESET("Lush Pad", kLushPad),       QUELLIS_PRESET("Supersaw Lead", kSupersawLead),
    QUELLIS_PRESET("Deep Sub Bass", kDeepSubBass), QUELLIS_PRESET("Pluck", kPluck),
    QUELLIS_PRESET("Arp Pluck", kArpPluck),     QUELLIS_PRESET("Brass", kBrass),
    QUELLIS_PRESET("Bell Keys", kBellKeys),     QUELLIS_PRESET("Strings", kStrings),
    QUELLIS_PRESET("Acid Bass", kAcidBass),     QUELLIS_PRESET("Wobble Bass", kWobbleBass),
    QUELLIS_PRESET("Soft Keys", kSoftKeys),     QUELLIS_PRESET("Square Lead", kSquareLead),
    QUELLIS_PRESET("Wind Sweep", kWindSweep),   QUELLIS_PRESET("Fat Bass", kFatBass),
    QUELLIS_PRESET("House Stab", kHouseStab),
};
#undef QUELLIS_PRESET

// Log rows need a minimum above zero, since zero has no logarithm. Glide and LFO fade start at 0,
// so they use a skew of 0.35 instead to shape the travel of the control.
mpc::ParamDesc describe(const ParamRow& row) {
    mpc::ParamDesc d;
    d.kind = row.kind;
    d.id = row.id;
    d.name = row.name;
    d.label = row.label;
    d.minValue = row.minValue;
    d.maxValue = row.maxValue;
    d.defaultValue = row.defaultValue;
    d.skew = row.curve == Curve::Skew ? 0.35f : 1.0f;
    d.logScale = row.curve == Curve::Log;
    d.decimals = row.decimals;
    d.automatable = true;
    return d;
}

// Times below a second in whole milliseconds, short ones with a tenth.
void formatTime(char* text, std::size_t size, float ms) {
    // For example 8 reads "8.0 ms", 375 reads "375 ms" and 1500 reads "1.50 s".
    if (ms < 10.0f) {
        std::snprintf(text, size, "%.1f ms", static_cast<double>(ms));
    } else if (ms < 1000.0f) {
        std::snprintf(text, size, "%d ms", static_cast<int>(std::lround(ms)));
    } else {
        std::snprintf(text, size, "%.2f s", static_cast<double>(ms) / 1000.0);
    }
}

void formatFrequency(char* text, std::size_t size, float hz) {
    if (hz < 1000.0f) {
        std::snprintf(text, size, "%d Hz", static_cast<int>(std::lround(hz)));
    } else if (hz < 9950.0f) {
        std::snprintf(text, size, "%.1f kHz", static_cast<double>(hz) / 1000.0);
    } else {
        std::snprintf(text, size, "%.0f kHz", static_cast<double>(hz) / 1000.0);
    }
}

// "0 <unit>" for zero, else a signed whole number.
void formatSigned(char* text, std::size_t size, long n, const char* unit) {
    // Zero needs its own case because the plus flag would print it as "+0".
    if (n == 0) {
        std::snprintf(text, size, "0 %s", unit);
    } else {
        std::snprintf(text, size, "%+ld %s", n, unit);
    }
}

}  // namespace

void Quellis::declareParameters() {
    // Position of the next unused row in kRows. It moves on only when a row is added, so a choice
    // parameter leaves it where it is.
    std::size_t next = 0;
    // The default is a position in the label list. The framework gives out indices in the order of
    // these calls, so each choice must be added exactly at its turn in the loop.
    auto choice = [this](const char* id, const char* title, std::vector<std::string> labels, std::int32_t def) {
        mpc::ParamDesc d;
        mpc::makeChoiceParam(d, id, title, labels, def);
        addParameter(d);
    };
    for (std::int32_t index = 0; index < kParamCount; ++index) {
        switch (index) {
            case kO1Wave:
                choice("o1_wave", "Osc1 Wave", kWaves, 3);
                break;
            case kO2Wave:
                choice("o2_wave", "Osc2 Wave", kWaves, 0);
                break;
            case kMode:
                choice("mode", "Mode", {"Poly", "Mono", "Legato"}, 0);
                break;
            case kLfoShape:
                choice("lfo_shape", "LFO Shape", {"Sine", "Tri", "Saw", "Square", "S&H"}, 0);
                break;
            default:
                // Index 0 takes row 0, index 1 is a choice, and index 2 then matches row 1. A row
                // out of order would never match, and the rows after it would be left out as well.
                // The size test comes first so that nothing is read past the end.
                if (next < std::size(kRows) && kRows[next].index == index) addParameter(describe(kRows[next++]));
                break;
        }
    }
    // Catches a missing or misplaced row, but only by writing to the log; the plugin carries on
    // with the parameters it has.
    if (parameterCount() != kParamCount) mpc::logMessage("Quellis: parameter count mismatch");
}

void Quellis::buildPrograms() {
    std::vector<float> defaults;
    defaults.reserve(params.size());
    for (const mpc::ParamDesc& d : params) defaults.push_back(d.defaultValue);
    // The first program is the plain defaults, followed by the presets in table order.
    addProgram("Megaquellis", defaults);
    for (const PresetEntry& preset : kPresets) addPreset(preset.name, preset.pairs, preset.count);
}

// Starts from the defaults and writes the listed pairs over them, so a program holds a value for
// each parameter. If an index appeared twice, the later pair would win.
void Quellis::addPreset(const char* presetName, const PresetPair* pairs, int count) {
    std::vector<float> values;
    values.reserve(params.size());
    for (const mpc::ParamDesc& d : params) values.push_back(d.defaultValue);
    // Every stored index is a parameter of this plugin.
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(pairs[i].index)] = pairs[i].value;
    // The list is moved because it is not needed here afterwards.
    addProgram(presetName, std::move(values));
}

// Returns true when text has been filled in. On false the text is left untouched and the caller
// has to supply one.
bool Quellis::formatParameter(std::int32_t index, std::string& text, float plain) {
    // Long enough for the texts below over their parameter ranges; snprintf cuts off anything
    // longer instead of writing past the end.
    char buffer[32];
    switch (index) {
        case kVol:
            // Small magnitudes show as zero so the text never reads "-0.0 dB".
            std::snprintf(buffer, sizeof buffer, "%+.1f dB",
                          std::fabs(plain) < 0.05f ? 0.0 : static_cast<double>(plain));
            break;
        case kO1Oct:
            // Kept apart from other values so that the centre reads "0 oct" and not "+0 oct".
            if (plain == 0.0f) {
                std::snprintf(buffer, sizeof buffer, "0 oct");
            } else {
                std::snprintf(buffer, sizeof buffer, "%+ld oct", std::lround(plain));
            }
            break;
        case kO2Semi:
            if (plain == 0.0f) {
                std::snprintf(buffer, sizeof buffer, "0 st");
            } else {
                std::snprintf(buffer, sizeof buffer, "%+ld st", std::lround(plain));
            }
            break;
        case kO2Fine:
            // Rounded before the zero test, so 0.3 cents reads "0 ct" and 7 reads "+7 ct".
            formatSigned(buffer, sizeof buffer, std::lround(plain), "ct");
            break;
        case kEnvAmt:
            // The percent sign is passed as an argument rather than placed in the format string,
            // so it needs no doubling.
            formatSigned(buffer, sizeof buffer, std::lround(plain), "%");
            break;
        case kBend:
            // The range is 0 to 24, so no sign is shown.
            std::snprintf(buffer, sizeof buffer, "%ld st", std::lround(plain));
            break;
        case kGlide:
        case kLfoFade:
            // The bottom of the range stands for no glide or no fade, and anything under half a
            // millisecond reads "Off".
            if (plain < 0.5f) {
                std::snprintf(buffer, sizeof buffer, "Off");
            } else {
                formatTime(buffer, sizeof buffer, plain);
            }
            break;
        case kFAtt:
        case kFDec:
        case kFRel:
        case kAAtt:
        case kADec:
        case kARel:
        case kDlTime:
            formatTime(buffer, sizeof buffer, plain);
            break;
        case kCutoff:
        case kDlTone:
            formatFrequency(buffer, sizeof buffer, plain);
            break;
        case kLfoRate:
        case kChRate:
            // Two decimals below 10 Hz and one from there on: 0.3 reads "0.30 Hz" and 12.5 reads
            // "12.5 Hz".
            std::snprintf(buffer, sizeof buffer, plain < 10.0f ? "%.2f Hz" : "%.1f Hz", static_cast<double>(plain));
            break;
        default: {
            // Must come before the lookup in params, since any index without a case of its own
            // arrives here.
            if (index < 0 || index >= parameterCount()) return false;
            const mpc::ParamDesc& d = params[static_cast<std::size_t>(index)];
            // Choices, switches and values without a unit are declined, as joining a number and a
            // label would not suit them.
            if (d.kind != mpc::ParamKind::Float || d.label.empty()) return false;
            text = mpc::formatParameterValue(d, plain);
            text += ' ';
            text += d.label;
            return true;
        }
    }
    text = buffer;
    return true;
}
