// Quellis: the polyphonic subtractive synthesizer. Ten voices of two
// band-limited oscillators (with a seven-lane unison wave), sub, noise and a
// ladder low-pass, then chorus, ping-pong delay, width, a DC blocker and a
// look-ahead limiter. Every buffer lives inside the object, so the one
// allocation is the entry point's; nothing is allocated after that.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "plugins/framework/plugin.h"
#include "plugins/framework/smoothed.h"

// Holds the whole state of the synthesizer and splits the work between note handling, voice
// rendering and effects. The MIDI handlers turn events into changes to voices_, the held-key list
// and the pedal, bend and wheel values. Settings derived from the parameters sit in vc_ and are
// shared by the voices, while each Voice keeps what belongs to one note. The voices meet in
// mixLeft_ and mixRight_, at most kChunk samples at a time, and processEffects reads that mix to
// produce the output. Mono and legato play run on voices_[0] and heldList_, poly play on the full
// array.
class Quellis : public mpc::Plugin {
public:
    // The order is the parameter index: declareParameters walks from 0 to kParamCount - 1, and the
    // presets store these numbers. An entry added in the middle shifts the later indices, and its
    // row in kRows has to sit at the same relative place.
    enum Param : std::int32_t {
        kVol, kO1Wave, kO1Oct, kPw, kO1Lvl, kO2Wave, kO2Semi, kO2Fine, kO2Lvl, kDetune,
        kSpread, kSub, kNoise, kMode, kGlide, kBend, kCutoff, kReso, kEnvAmt, kDrive,
        kFAtt, kFDec, kFSus, kFRel, kAAtt, kADec, kASus, kARel, kKeyTrk, kVelAmp,
        kVelFlt, kLfoShape, kLfoRate, kLfoPitch, kLfoFlt, kLfoAmp, kWheel, kLfoFade, kLfoRetrig, kChRate,
        kChDepth, kChMix, kWidth, kDlTime, kDlFb, kDlTone, kDlMix, kParamCount
    };
    // The values must match the label order Poly, Mono, Legato given to the mode choice, since
    // presets store the plain number, such as 2 for legato.
    enum Mode : std::int32_t { kPoly = 0, kMono = 1, kLegato = 2 };
    // kIdle marks an envelope that is not running; releaseEnvelopes moves every other stage to
    // kRelease.
    enum Stage : std::int32_t { kIdle = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };

    static constexpr int kVoices = 10;
    // Length of the mix buffers, so processEffects must not be given a larger count.
    static constexpr int kChunk = 128;
    static constexpr int kHeldNotes = 16;
    // One more than the seven lanes that startVoice seeds; the eighth slot is set to zero.
    static constexpr int kLanes = 8;
    static constexpr int kTickSamples = 16;
    // Must stay a power of two, because the index wraps with size - 1 as a bit mask.
    static constexpr int kChorusSize = 8192;
    // Also a power of two for its mask. At 96 kHz the longest delay setting, 1500 ms, is 144000
    // samples and fits.
    static constexpr int kDelaySize = 262144;
    // Both the limiter's delay and its hold time in samples. The ring index wraps by mask, so this
    // too must be a power of two.
    static constexpr int kLookAhead = 64;
    // About -0.5 dB relative to full scale, from 20 log10(0.944).
    static constexpr float kCeiling = 0.944f;

    struct Voice {
        std::uint8_t active = 0;
        std::int32_t note = 60;
        float velocity = 1.0f;
        // held means the key is down; sustained means the key is up but the pedal keeps the note.
        // An active voice with neither is releasing, and noteOn steals such voices first.
        std::uint8_t held = 0;
        std::uint8_t sustained = 0;
        // The value of noteCounter_ when the voice was last struck, so the smallest age is the
        // oldest note.
        std::uint32_t age = 0;
        float currentPitch = 60.0f;
        float targetPitch = 60.0f;
        float osc1Phase = 0.0f, osc2Phase = 0.0f, subPhase = 0.0f;
        float osc1Lanes[kLanes] = {};
        float osc2Lanes[kLanes] = {};
        // startVoice sets the lowest bit, so the generator does not start from zero.
        std::uint32_t noiseState = 1;
        float ladder[8] = {};  // stages 1-4 left, then 1-4 right
        std::int32_t ampStage = kIdle;
        float ampLevel = 0.0f;
        std::int32_t filterStage = kIdle;
        float filterLevel = 0.0f;
        float lfoPhase = 0.0f;
        float holdValue = 0.0f;
        float fade = 1.0f;
        std::uint32_t lfoCounter = 0;
        std::int32_t countdown = 0;
        std::uint8_t firstTick = 1;
        float osc1Inc = 0.0f, osc2Inc = 0.0f, subInc = 0.0f;
        float osc1IncStep = 0.0f, osc2IncStep = 0.0f;
        float osc1Recip = 1.0f, osc2Recip = 1.0f;
        float filterG = 0.5f, filterGStep = 0.0f;
        float divisor = 1.0f, divisorStep = 0.0f;
        float outputGain = 0.0f, outputGainStep = 0.0f;
    };

    using Smoothed = mpc::Smoothed;

    // The per-block voice controls, derived from the parameters.
    struct VoiceControls {
        std::int32_t wave1 = 3, wave2 = 0;
        float octaveRatio = 1.0f, osc2Ratio = 1.0f, pulseWidth = 0.5f;
        float level1Target = 0.0f, level2Target = 0.0f, subTarget = 0.0f, noiseTarget = 0.0f;
        float level1 = 0.0f, level2 = 0.0f, subLevel = 0.0f, noiseLevel = 0.0f;
        float pan1[2] = {1.0f, 1.0f}, pan2[2] = {1.0f, 1.0f};  // sqrt2 cos, sqrt2 sin
        float laneRatio[kLanes] = {}, laneRecip[kLanes] = {};
        float laneLeft[kLanes] = {}, laneRight[kLanes] = {};  // without the oscillator level
        // The same times each oscillator's smoothed level, which moves once per block.
        float lane1Left[kLanes] = {}, lane1Right[kLanes] = {}, lane2Left[kLanes] = {}, lane2Right[kLanes] = {};
        float level1Pan[2] = {}, level2Pan[2] = {};
        float cutoffNote = 0.0f, resonance = 0.0f, inputGain = 1.0f, compensation = 1.0f;
        float envAmount = 0.0f, keyTrack = 0.0f, velFilter = 0.0f, velAmp = 0.0f;
        float fAttack = 1.0f, fDecay = 1.0f, fRelease = 1.0f, fSustain = 0.0f;
        float aAttack = 1.0f, aDecay = 1.0f, aRelease = 1.0f, aSustain = 0.0f;
        std::int32_t lfoShape = 0;
        bool lfoRetrig = false;
        float lfoInc = 0.0f, vibrato = 0.0f, lfoFilter = 0.0f, lfoAmp = 0.0f, fadeStep = 1.0f;
        bool glideOn = false;
        float glideCoef = 1.0f, bend = 0.0f;
    };

    struct EffectState {
        float chorusLeft[kChorusSize] = {};
        float chorusRight[kChorusSize] = {};
        std::int32_t chorusIndex = 0;
        float chorusPhase = 0.0f;
        // Each delay line takes 1 MiB (262144 floats), so the object is over 2 MiB and belongs on
        // the heap rather than on a stack.
        float delayA[kDelaySize] = {};
        float delayB[kDelaySize] = {};
        std::int32_t delayIndex = 0;
        // Samples written since the last reset, counted up to kDelaySize. delayTick treats
        // anything older as silence.
        std::int32_t delayFill = 0;
        float toneA = 0.0f, toneB = 0.0f;
        float dcInput[2] = {}, dcOutput[2] = {};
        float ringLeft[kLookAhead] = {};
        float ringRight[kLookAhead] = {};
        std::int32_t ringIndex = 0;
        // heldGain is the gain the limiter aims for, limiterGain the smoothed value that follows
        // it and is applied.
        float limiterGain = 1.0f, heldGain = 1.0f;
        std::int32_t holdCounter = 0;
    };

    // The value is in the parameter's own unit, or the label number for a choice: {kCutoff, 2500}
    // means 2500 Hz.
    struct PresetPair {
        std::int32_t index;
        float value;
    };

    Quellis();
    ~Quellis() override;

    void prepare(double sampleRate, std::int32_t maxBlock) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    static std::uint32_t hash32(std::uint32_t x);
    // A uniform value in [0, 1) from a hashed word.
    static float uniform(std::uint32_t v) { return static_cast<float>(hash32(v) >> 8) * 0x1.0p-24f; }
    // Inline: the sub-oscillator and the chorus call it every sample.
    static float parabolicSine(float phase) {
        // Phase must lie in 0 to 1, which maps x from 1 down to -1. The parabola alone is a rough
        // sine and the 0.225 term bends it closer: phase 0.125 gives x = 0.75, y = 0.75 and a
        // result of 0.7078, against a true 0.7071.
        const float x = 1.0f - 2.0f * phase;
        const float y = 4.0f * x * (1.0f - std::fabs(x));
        return y + 0.225f * (y * std::fabs(y) - y);
    }
    static float oscillatorTick(std::int32_t wave, float& phase, float dt, float recip, float pulseWidth);

    // Read-only views of the engine for the in-process tests.
    const Voice& voice(int index) const { return voices_[index]; }
    double workingRate() const { return rate_; }
    std::int32_t heldCount() const { return heldCount_; }
    const std::int32_t* heldNotes() const { return heldList_; }
    bool sustainPedal() const { return sustain_; }
    float pitchBend() const { return bendValue_; }
    float modWheel() const { return wheelValue_; }
    std::uint32_t noteCounter() const { return noteCounter_; }
    std::int32_t rememberedMode() const { return mode_; }
    const VoiceControls& controls() const { return vc_; }
    const EffectState& effects() const { return fx_; }

private:
    void declareParameters();
    void buildPrograms();
    void addPreset(const char* presetName, const PresetPair* pairs, int count);

    void updateParameters();
    void resetSmoothing();

    void handleMidi(const mpc::MidiEvent& event);
    void noteOn(std::int32_t note, float velocity);
    void noteOff(std::int32_t note);
    void setSustain(bool on);
    void monoNoteOn(std::int32_t note, std::uint32_t seed, float velocity);
    void monoNoteOff(std::int32_t note);
    void startVoice(Voice& v, std::int32_t note, bool retrigger, std::uint32_t age, float velocity,
                    float startPitch, std::uint32_t seed);
    void restartInPlace(Voice& v, std::int32_t note, std::uint32_t seed, float velocity);
    float freshStartPitch(std::int32_t note) const;
    void removeHeld(std::int32_t note);

    void renderVoice(Voice& v, std::int32_t from, std::int32_t to, std::int32_t chunkStart);
    void controlTick(Voice& v, std::int32_t blockPosition);
    // Renders n samples into the mix at `at`; false when the voice ended.
    bool renderSamples(Voice& v, std::int32_t at, std::int32_t n);

    void processEffects(float* left, float* right, std::int32_t count);
    void chorusTick(float& left, float& right, float depth, float dry, float wet);
    void delayTick(float& left, float& right, float time, float feedback, float tone, float mix);

    double rate_ = 44100.0;
    Voice voices_[kVoices];
    std::int32_t mode_ = kPoly;
    std::int32_t heldList_[kHeldNotes] = {};
    // Entries 0 to heldCount_ - 1 are valid and run from the oldest key to the newest.
    std::int32_t heldCount_ = 0;
    bool sustain_ = false;
    float bendValue_ = 0.0f;
    float wheelValue_ = 0.0f;
    // Negative until a first note is played, which tells freshStartPitch that there is nothing to
    // glide from.
    float lastNote_ = -1.0f;
    std::uint32_t noteCounter_ = 0;
    float lfoPhase_ = 0.0f;
    std::uint32_t lfoCycles_ = 0;
    float blockLfoPhase_ = 0.0f;
    std::uint32_t blockLfoCycles_ = 0;
    float mixLeft_[kChunk] = {};
    float mixRight_[kChunk] = {};

    VoiceControls vc_;
    // Output gain, chorus dry, wet and depth, delay time, mix, feedback and tone, width.
    Smoothed gain_, chorusDry_, chorusWet_, chorusDepth_, delayTime_, delayMix_, delayFeedback_, delayTone_,
        width_;
    // In samples, whereas chorusInc_ below is in cycles per sample.
    float chorusBase_ = 0.0f;
    float chorusInc_ = 0.0f;
    float dcCoefficient_ = 0.0f;
    float limiterRelease_ = 0.0f;
    // Share of the gap closed per sample while the gain falls. After 64 samples about 0.0006 of
    // the gap is left (0.89125 to the power 64).
    float limiterAttack_ = 0.10874909f;
    EffectState fx_;
};

// The library's entry point, callable in-process by the tests.
mpc::AEffect* quellisMain(mpc::HostCallback host);
