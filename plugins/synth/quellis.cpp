// The plugin class: identity, rate handling, reset and the block loop.
#include "plugins/synth/quellis.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Positions of the unison lanes, scaled by the detune span for pitch and by the spread for
// panning. The zero at index 3 is the centre lane; the last one is padding.
constexpr float kLaneOffsets[Quellis::kLanes] = {-1.0f, -0.5716f, -0.1775f, 0.0f, 0.181f, 0.565f, 0.9767f, 0.0f};

// Turns percent into a fraction and clamps it, so 150 gives 1 with the default limits. Signed
// amounts pass -1 as the lower limit.
float pct(float value, float low = 0.0f, float high = 1.0f) {
    const float p = value / 100.0f;
    return p < low ? low : (p > high ? high : p);
}

float clampf(float x, float low, float high) { return x < low ? low : (x > high ? high : x); }

// Rounds halves away from zero before clamping: 2.5 becomes 3, and -2.5 becomes -3.
std::int32_t nearest(float x, std::int32_t low, std::int32_t high) {
    const long n = std::lround(x);
    return static_cast<std::int32_t>(n < low ? low : (n > high ? high : n));
}

// One step of an exponential approach that covers its range in `seconds`
// at `steps` per second: the level reaches the fraction `remaining` of the
// distance left.
float approach(double remaining, double steps, double seconds) {
    // Each step leaves the same share of the distance, and after steps * seconds of them
    // `remaining` is left. For 0.001 in 0.1 s at 44100 per second, that is 4410 steps of about
    // 0.00157.
    return static_cast<float>(1.0 - std::pow(remaining, 1.0 / (steps * seconds)));
}

// Coefficient of a one-pole smoother with the given time constant: 0.02 s at 44100 Hz is 882
// samples and gives about 0.00113. A time of one sample or less returns 1, which jumps straight to
// the target.
float smoothing(double seconds, double rate) {
    const double samples = seconds * rate;
    return samples <= 1.0 ? 1.0f : static_cast<float>(1.0 - std::exp(-1.0 / samples));
}

// Covers 35 % of the remaining distance per call, so from 0 towards 1 it passes 0.35 and 0.5775.
// The snap at the end makes the level land exactly on its target, which the approach alone might
// not do.
void moveLevel(float& level, float target) {
    level += 0.35f * (target - level);
    if (std::fabs(target - level) < 1e-5f) level = target;
}

}  // namespace

Quellis::Quellis() {
    name = "Quellis";
    vendor = "Olvo Plugins";
    uniqueId = mpc::fourCC("OvQl");
    version = 1000;
    isSynth = true;
    numInputs = 0;
    numOutputs = 2;
    declareParameters();
    buildPrograms();
}

Quellis::~Quellis() = default;

// Every step can be undone, as both multipliers are odd, so different inputs never give the same
// result. Zero stays zero.
std::uint32_t Quellis::hash32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Sets the rate before anything derived from it, then computes the targets and jumps to them, so
// playback does not begin with a glide from old values. The block size is not used.
void Quellis::prepare(double sampleRate, std::int32_t) {
    // A rate that is not a number or infinite would poison every coefficient,
    // so it counts as not given, like a rate of 1000 Hz or less.
    rate_ = std::isfinite(sampleRate) && sampleRate > 1000.0 ? sampleRate : 44100.0;
    const float fast = smoothing(0.02, rate_);
    for (Smoothed* s : {&gain_, &chorusDry_, &chorusWet_, &chorusDepth_, &delayMix_, &delayFeedback_, &delayTone_,
                        &width_}) {
        s->coefficient = fast;
    }
    // The delay time moves more slowly than the other effect controls, 0.12 s against 0.02 s.
    delayTime_.coefficient = smoothing(0.12, rate_);
    // This is 1 - 2 pi * 4 / rate, a pole for a corner near 4 Hz; at 44100 Hz it is about 0.99943.
    dcCoefficient_ = static_cast<float>(1.0 - 8.0 * std::numbers::pi / rate_);
    limiterRelease_ = smoothing(0.12, rate_);
    limiterAttack_ = 0.10874909f;
    updateParameters();
    resetSmoothing();
}

// Silences all voices and returns effects and controllers to rest, while the parameters keep their
// values.
void Quellis::reset() {
    for (Voice& v : voices_) {
        v.active = 0;
        v.held = 0;
        v.sustained = 0;
        v.ampStage = kIdle;
        v.ampLevel = 0.0f;
        v.filterStage = kIdle;
        v.filterLevel = 0.0f;
    }
    // The delay lines keep their content: with the fill count at zero none of
    // it can be read back before it has been written again.
    std::memset(fx_.chorusLeft, 0, sizeof fx_.chorusLeft);
    std::memset(fx_.chorusRight, 0, sizeof fx_.chorusRight);
    fx_.chorusIndex = 0;
    fx_.chorusPhase = 0.0f;
    fx_.delayFill = 0;
    fx_.toneA = fx_.toneB = 0.0f;
    fx_.dcInput[0] = fx_.dcInput[1] = fx_.dcOutput[0] = fx_.dcOutput[1] = 0.0f;
    std::memset(fx_.ringLeft, 0, sizeof fx_.ringLeft);
    std::memset(fx_.ringRight, 0, sizeof fx_.ringRight);
    fx_.ringIndex = 0;
    fx_.limiterGain = 1.0f;
    fx_.heldGain = 1.0f;
    fx_.holdCounter = 0;
    lastNote_ = -1.0f;
    sustain_ = false;
    heldCount_ = 0;
    bendValue_ = 0.0f;
    wheelValue_ = 0.0f;
    lfoPhase_ = 0.0f;
    // Bend and wheel have just been zeroed, so the values derived from them are computed again
    // before the smoothers jump.
    updateParameters();
    resetSmoothing();
}

// Needs targets that updateParameters has already set. The call at the end is there for the lane
// and pan products, which still hold the old levels; the levels themselves no longer move, as they
// equal their targets.
void Quellis::resetSmoothing() {
    vc_.level1 = vc_.level1Target;
    vc_.level2 = vc_.level2Target;
    vc_.subLevel = vc_.subTarget;
    vc_.noiseLevel = vc_.noiseTarget;
    for (Smoothed* s : {&gain_, &chorusDry_, &chorusWet_, &chorusDepth_, &delayTime_, &delayMix_, &delayFeedback_,
                        &delayTone_, &width_}) {
        s->current = s->target;
    }
    updateParameters();
}

// Turns the parameters into values the voices can use directly, once per block and on prepare and
// reset. Oscillator levels move one step per call, and most effect controls only get a new target
// here. Each value is clamped again before use.
void Quellis::updateParameters() {
    float p[kParamCount];
    for (std::int32_t i = 0; i < kParamCount; ++i) p[i] = plainValue(i);
    const double sr = rate_;
    VoiceControls& c = vc_;

    c.wave1 = nearest(p[kO1Wave], 0, 3);
    c.wave2 = nearest(p[kO2Wave], 0, 3);
    // Two to the power of the octave, so -1 gives 0.5 and 2 gives 4.
    c.octaveRatio = std::ldexp(1.0f, nearest(p[kO1Oct], -2, 2));
    // Semitones and cents add up before the conversion: 7 semitones and 50 cents are 7.5, a ratio
    // of about 1.542.
    const float semis = static_cast<float>(nearest(p[kO2Semi], -24, 24)) + clampf(p[kO2Fine], -50.0f, 50.0f) / 100.0f;
    c.osc2Ratio = std::exp2(semis / 12.0f);
    c.pulseWidth = pct(p[kPw], 0.05f, 0.95f);

    c.level1Target = pct(p[kO1Lvl]);
    c.level2Target = pct(p[kO2Lvl]);
    c.subTarget = pct(p[kSub]);
    c.noiseTarget = 0.6f * pct(p[kNoise]);
    moveLevel(c.level1, c.level1Target);
    moveLevel(c.level2, c.level2Target);
    moveLevel(c.subLevel, c.subTarget);
    moveLevel(c.noiseLevel, c.noiseTarget);

    constexpr float quarterPi = std::numbers::pi_v<float> / 4.0f;
    constexpr float root2 = std::numbers::sqrt2_v<float>;
    const float spread = pct(p[kSpread]);
    // Constant-power panning, scaled so that the centre gives 1 on both sides. At full spread
    // oscillator 1 gets about 1.23 left and 0.69 right, and oscillator 2 the mirror image.
    const float theta1 = (clampf(-0.35f * spread, -1.0f, 1.0f) + 1.0f) * quarterPi;
    const float theta2 = (clampf(0.35f * spread, -1.0f, 1.0f) + 1.0f) * quarterPi;
    c.pan1[0] = root2 * std::cos(theta1);
    c.pan1[1] = root2 * std::sin(theta1);
    c.pan2[0] = root2 * std::cos(theta2);
    c.pan2[1] = root2 * std::sin(theta2);

    const float detune = pct(p[kDetune]);
    const float span = 0.0006f + 0.012f * detune + 0.052f * detune * detune;
    const float weight = 0.35f + 0.45f * std::sqrt(detune);
    // One centre lane of weight 1 and six of the given weight have the summed power 1 + 6 w * w.
    // Dividing by its root keeps the loudness steady as detune rises: at full detune w is 0.8, the
    // root 2.2 and the factor about 0.61.
    const float normalization = 1.35f / std::sqrt(1.0f + 6.0f * weight * weight);
    for (int k = 0; k < kLanes; ++k) {
        if (k == kLanes - 1) {  // the eighth lane only fills the group of four
            c.laneRatio[k] = 1.0f;
            c.laneRecip[k] = 1.0f;
            c.laneLeft[k] = c.laneRight[k] = 0.0f;
            continue;
        }
        const float offset = kLaneOffsets[k];
        c.laneRatio[k] = 1.0f + offset * span;
        c.laneRecip[k] = 1.0f / c.laneRatio[k];
        const float w = offset == 0.0f ? 1.0f : weight;
        const float theta = (clampf(spread * offset, -1.0f, 1.0f) + 1.0f) * quarterPi;
        c.laneLeft[k] = root2 * normalization * w * std::cos(theta);
        c.laneRight[k] = root2 * normalization * w * std::sin(theta);
    }

    // Must follow the moveLevel calls, so the products carry this block's levels.
    for (int k = 0; k < kLanes; ++k) {
        c.lane1Left[k] = c.laneLeft[k] * c.level1;
        c.lane1Right[k] = c.laneRight[k] * c.level1;
        c.lane2Left[k] = c.laneLeft[k] * c.level2;
        c.lane2Right[k] = c.laneRight[k] * c.level2;
    }
    c.level1Pan[0] = c.pan1[0] * c.level1;
    c.level1Pan[1] = c.pan1[1] * c.level1;
    c.level2Pan[0] = c.pan2[0] * c.level2;
    c.level2Pan[1] = c.pan2[1] * c.level2;

    const float cutoff = clampf(p[kCutoff], 20.0f, 20000.0f);
    // The cutoff as a note number, 69 at 440 Hz and 81 at 880 Hz, so modulation can be added in
    // semitones.
    c.cutoffNote = 69.0f + 12.0f * std::log2(cutoff / 440.0f);
    c.resonance = 4.2f * pct(p[kReso]);
    const float driveGain = std::pow(10.0f, 1.2f * pct(p[kDrive]));
    c.inputGain = driveGain * 0.25f * (1.0f + 0.5f * c.resonance);
    // Takes back only the square root of the drive. At full drive the gain is about 15.8 and the
    // root 3.98, so quiet signals still get louder.
    c.compensation = 1.0f / (0.25f * std::sqrt(driveGain));
    c.envAmount = 84.0f * pct(p[kEnvAmt], -1.0f, 1.0f);
    c.keyTrack = pct(p[kKeyTrk]);
    c.velFilter = pct(p[kVelFlt]);
    c.velAmp = pct(p[kVelAmp]);

    // The filter envelope steps once per control tick, the amplitude one per sample.
    const double ticks = sr / kTickSamples;
    // The lower limit of 0.1 ms keeps the divisor in approach away from zero.
    auto filterTime = [](float ms, double limit) {
        const double t = std::fmin(static_cast<double>(ms) / 1000.0, limit);
        return t < 0.0001 ? 0.0001 : t;
    };
    // On the way from 0 to 1.3, the fraction 0.3 / 1.3 is what remains when the level reaches 1.
    c.fAttack = approach(0.3 / 1.3, ticks, filterTime(p[kFAtt], 20.0));
    c.fDecay = approach(0.001, ticks, filterTime(p[kFDec], 30.0));
    c.fRelease = approach(0.001, ticks, filterTime(p[kFRel], 30.0));
    c.fSustain = pct(p[kFSus]);
    c.aAttack = approach(0.3 / 1.3, sr, std::fmin(std::fmax(p[kAAtt], 1.0f) / 1000.0, 20.0));
    c.aDecay = approach(0.001, sr, filterTime(p[kADec], 30.0));
    c.aRelease = approach(0.001, sr, std::fmin(std::fmax(p[kARel], 5.0f) / 1000.0, 30.0));
    c.aSustain = pct(p[kASus]);

    c.lfoShape = nearest(p[kLfoShape], 0, 4);
    c.lfoRetrig = p[kLfoRetrig] >= 0.5f;
    c.lfoInc = static_cast<float>(clampf(p[kLfoRate], 0.05f, 20.0f) / sr);
    c.vibrato = clampf(p[kLfoPitch], 0.0f, 200.0f) + wheelValue_ * clampf(p[kWheel], 0.0f, 200.0f);
    c.lfoFilter = 36.0f * pct(p[kLfoFlt]);
    c.lfoAmp = pct(p[kLfoAmp]);
    // A fade below half a millisecond completes in one step, which also avoids dividing by zero.
    c.fadeStep = p[kLfoFade] < 0.5f ? 1.0f
                                     : static_cast<float>(kTickSamples / (p[kLfoFade] * 0.001 * sr));
    c.glideOn = !(p[kGlide] < 0.5f);
    // The glide time spans three time constants, so about 95 % of the distance is covered when it
    // ends.
    c.glideCoef = c.glideOn ? static_cast<float>(1.0 - std::exp(-kTickSamples / (p[kGlide] * 0.001 * sr / 3.0)))
                            : 1.0f;
    c.bend = bendValue_ * static_cast<float>(nearest(p[kBend], 0, 24));

    // Effects.
    const float chorusMix = pct(p[kChMix]);
    chorusDry_.target = 1.0f - 0.3f * chorusMix;
    chorusWet_.target = 0.85f * chorusMix;
    chorusDepth_.target = static_cast<float>(0.5 * sr * 0.006 * pct(p[kChDepth]));
    // At 44100 Hz the base is 308.7 samples and the largest depth 132.3, so base minus depth stays
    // positive.
    chorusBase_ = static_cast<float>(0.007 * sr);
    chorusInc_ = static_cast<float>(clampf(p[kChRate], 0.05f, 5.0f) / sr);
    // Kept between 2 and 262140 samples; the upper limit is about 5.9 s at 44100 Hz.
    delayTime_.target = static_cast<float>(std::fmin(std::fmax(p[kDlTime] * 0.001 * sr, 2.0), 262140.0));
    // Stays below 1, so the feedback gain cannot make the repeats grow.
    delayFeedback_.target = pct(p[kDlFb], 0.0f, 0.95f);
    delayMix_.target = pct(p[kDlMix]);
    // The corner stays below half the sample rate: 0.45 * 44100 is 19845 Hz.
    double toneHz = std::fmin(static_cast<double>(p[kDlTone]), std::fmin(0.45 * sr, 20000.0));
    if (p[kDlTone] < 500.0f) toneHz = 500.0;
    delayTone_.target = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * toneHz / sr));
    width_.target = pct(p[kWidth], 0.0f, 2.0f);
    gain_.target = std::pow(10.0f, clampf(p[kVol], -30.0f, 6.0f) / 20.0f);
}

void Quellis::process(const mpc::ProcessContext& context) {
    if (context.outputs == nullptr || context.numOutputs < 1 || context.outputs[0] == nullptr) return;
    float* left = context.outputs[0];
    // With a single output both pointers name the same buffer.
    float* right = context.numOutputs >= 2 && context.outputs[1] != nullptr ? context.outputs[1] : left;
    const std::int32_t frames = context.frames > 0 ? context.frames : 0;

    const std::int32_t mode = nearest(plainValue(kMode), 0, 2);
    // Changing the mode releases the sounding voices instead of cutting them, and forgets the held
    // notes, so none of them can hang on under the new mode.
    if (mode != mode_) {
        for (Voice& v : voices_) {
            if (!v.active) continue;
            v.held = 0;
            v.sustained = 0;
            if (v.ampStage != kIdle) v.ampStage = kRelease;
            if (v.filterStage != kIdle) v.filterStage = kRelease;
        }
        heldCount_ = 0;
        mode_ = mode;
    }
    updateParameters();
    // Phase and cycle count at the start of the block, kept for its whole length; the running
    // values move on only after the last chunk.
    blockLfoPhase_ = lfoPhase_;
    blockLfoCycles_ = lfoCycles_;

    // Carries on across the chunks and looks only at the next event, so events must be sorted by
    // deltaFrames. A late one takes effect at the current position. Those at or past the last
    // frame are handled after the audio, even when there are no frames at all.
    std::int32_t next = 0;
    const std::int32_t count = context.events != nullptr ? context.eventCount : 0;
    for (std::int32_t start = 0; start < frames; start += kChunk) {
        const std::int32_t length = frames - start < kChunk ? frames - start : kChunk;
        std::memset(mixLeft_, 0, sizeof(float) * static_cast<std::size_t>(length));
        std::memset(mixRight_, 0, sizeof(float) * static_cast<std::size_t>(length));
        const std::int32_t end = start + length;
        std::int32_t position = start;
        while (position < end) {
            while (next < count && context.events[next].deltaFrames <= position) handleMidi(context.events[next++]);
            std::int32_t segmentEnd = end;
            // Splits the chunk so that events act on their exact frame: with events at 10 and 20
            // the voices render 0 to 10, 10 to 20 and then the rest. Events up to the position are
            // already handled, so each segment has at least one frame.
            if (next < count && context.events[next].deltaFrames < end) segmentEnd = context.events[next].deltaFrames;
            for (Voice& v : voices_) {
                if (v.active) renderVoice(v, position, segmentEnd, start);
            }
            position = segmentEnd;
        }
        processEffects(left + start, right + start, length);
    }
    while (next < count) handleMidi(context.events[next++]);

    // Moves on by the whole block, about 0.058 cycles for 512 frames at 5 Hz and 44100 Hz. Whole
    // cycles go to the counter, so the phase stays below 1.
    lfoPhase_ += static_cast<float>(frames) * vc_.lfoInc;
    while (lfoPhase_ >= 1.0f) {
        lfoPhase_ -= 1.0f;
        ++lfoCycles_;
    }

    // Filter states that fade towards zero would end up as subnormal numbers, which many
    // processors handle slowly, so tiny values are set to zero after each block.
    auto flush = [](float& x) {
        if (std::fabs(x) < 1e-15f) x = 0.0f;
    };
    flush(fx_.toneA);
    flush(fx_.toneB);
    for (int c = 0; c < 2; ++c) {
        flush(fx_.dcInput[c]);
        flush(fx_.dcOutput[c]);
    }
}

// Passes a factory, so the instance is made inside createEffect.
mpc::AEffect* quellisMain(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new Quellis(); });
}
