/*
 * Renders one note at a time through a one-pole low-pass while recording what the framework passes
 * in. The constructor adds parameters in the order of the Param enum, because process uses those
 * enumerators as indices, and the program values follow the same order. Each block reads the
 * parameters once, then walks events and frames together so that a note starts on its own frame.
 * Phase, filter and note state carry over between blocks until reset clears them.
 */
#include "plugins/framework/tests/test_synth.h"

#include <cmath>
#include <numbers>

namespace testsynth {

std::atomic<int> TestSynth::liveInstances{0};
std::atomic<int> TestSynth::constructed{0};

TestSynth::TestSynth() {
    name = "Velmora Test Synth";
    vendor = "Olvo Plugins";
    uniqueId = mpc::fourCC("OvTs");
    version = 1000;
    isSynth = true;
    numInputs = 0;
    numOutputs = 2;

    addParameter(mpc::makeFloatParam("gain", "Gain", "", 0.0f, 1.0f, 0.5f, 2));
    addParameter(mpc::makeFloatParam("cutoff", "Cutoff", "Hz", 20.0f, 20000.0f, 1000.0f, 2, true));
    mpc::ParamDesc voices;
    voices.kind = mpc::ParamKind::Int;
    voices.id = "voices";
    voices.name = "Voices";
    voices.minValue = 1.0f;
    voices.maxValue = 8.0f;
    voices.defaultValue = 4.0f;
    addParameter(voices);
    mpc::ParamDesc wave;
    std::vector<std::string> labels{"Sine", "Square", "Saw"};
    mpc::makeChoiceParam(wave, "wave", "Wave", labels, 0);
    addParameter(wave);
    addParameter(mpc::makeBoolParam("mute", "Mute", false));
    addParameter(mpc::makeFloatParam("tune", "Tune", "st", -12.0f, 12.0f, 0.0f, 1));

    addProgram("Init", {0.5f, 1000.0f, 4.0f, 0.0f, 0.0f, 0.0f});
    addProgram("Bright", {0.7f, 12000.0f, 8.0f, 2.0f, 0.0f, 0.0f});
    addProgram("Quiet", {0.1f, 400.0f});
    // Counted last: if an earlier step throws, the destructor does not run, and the live count
    // still balances.
    ++liveInstances;
    ++constructed;
}

TestSynth::~TestSynth() { --liveInstances; }

void TestSynth::prepare(double rate, std::int32_t maxBlock) {
    ++prepareCalls;
    preparedRate = rate;
    preparedBlock = maxBlock;
}

// velocity_ may keep its old value, since it is read only while a note sounds and every note-on
// sets it.
void TestSynth::reset() {
    ++resetCalls;
    phase_ = 0.0;
    lowpass_[0] = lowpass_[1] = 0.0f;
    note_ = -1;
}

void TestSynth::parameterChanged(std::int32_t index, float plain) {
    ++changeCalls;
    lastChangedIndex = index;
    lastChangedPlain = plain;
}

void TestSynth::process(const mpc::ProcessContext& context) {
    lastContext = context;
    seenCount = context.eventCount;
    // seen has kMidiQueueSize slots, so eventCount must not exceed that.
    for (std::int32_t i = 0; i < context.eventCount; ++i) seen[i] = context.events[i];
    // The product, 1e-40, is below the smallest normal float, so it is zero only when denormals
    // are flushed. volatile keeps the compiler from working it out in advance.
    volatile float tiny = 1e-30f;
    denormalsFlushed = tiny * 1e-10f == 0.0f;

    const float gain = plainValue(Gain) * (plainValue(Mute) >= 0.5f ? 0.0f : 1.0f);
    const float cutoff = plainValue(Cutoff);
    const auto wave = static_cast<int>(plainValue(Wave));
    const double tune = plainValue(Tune);
    // The smoothing step of the low-pass: 1000 Hz at a rate of 44100 gives about 0.133.
    const float coefficient =
        1.0f - std::exp(static_cast<float>(-2.0 * std::numbers::pi * cutoff / context.sampleRate));
    // Runs on across frames so each event is handled once, which relies on events sorted by
    // deltaFrames.
    std::int32_t next = 0;
    for (std::int32_t f = 0; f < context.frames; ++f) {
        for (; next < context.eventCount && context.events[next].deltaFrames <= f; ++next) {
            const mpc::MidiEvent& e = context.events[next];
            const int kind = e.status & 0xF0;
            // A note-on with velocity 0 falls through to the release branch. Releases count only
            // for the sounding note, so letting go of an older key does not cut a newer one.
            if (kind == 0x90 && e.data2 > 0) {
                note_ = e.data1;
                velocity_ = static_cast<float>(e.data2) / 127.0f;
            } else if ((kind == 0x80 || kind == 0x90) && e.data1 == note_) {
                note_ = -1;
            }
        }
        float sample = 0.0f;
        if (note_ >= 0) {
            // Note 69 is 440 Hz and tune adds semitones, so 69 with tune 12 gives 880 Hz.
            const double hz = 440.0 * std::pow(2.0, (note_ - 69 + tune) / 12.0);
            phase_ += hz / context.sampleRate;
            phase_ -= std::floor(phase_);
            const double raw = wave == 0   ? std::sin(2.0 * std::numbers::pi * phase_)
                               : wave == 1 ? (phase_ < 0.5 ? 1.0 : -1.0)
                                           : 2.0 * phase_ - 1.0;
            sample = static_cast<float>(raw) * velocity_ * gain;
        }
        for (int c = 0; c < 2 && c < context.numOutputs; ++c) {
            // Runs even without a note, so the filter decays smoothly after a release.
            lowpass_[c] += coefficient * (sample - lowpass_[c]);
            // Adds to the buffer, so what it already holds stays in the mix.
            if (context.outputs[c] != nullptr) context.outputs[c][f] += lowpass_[c];
        }
    }
}

}  // namespace testsynth

mpc::AEffect* testSynthMain(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new testsynth::TestSynth(); });
}
