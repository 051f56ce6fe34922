// Parameters to targets and coefficients, once per block: everything
// transcendental happens here so the per-sample loop needs none of it.
#include <cmath>

#include "plugins/reverb/ambrel.h"

namespace ambrel {
namespace {

constexpr float kTwoPi = 6.2831853f;
constexpr float kTankBaseMs[kTankLines] = {36.7f, 43.9f, 51.1f, 57.3f, 64.9f, 71.9f, 81.3f, 90.7f};
// Up an octave, up a fifth, up an octave and a fifth, and down an octave.
constexpr float kPitchRatio[4] = {2.0f, 1.4983071f, 2.9966142f, 0.5f};
// Delay lengths in quarter-note beats. Entry 0 is a placeholder, since sync 0 uses the free time
// instead; entry 5, 0.375 beats, lasts 187.5 ms at 120 bpm.
constexpr float kSyncBeats[14] = {0.0f,      0.125f, 0.1666667f, 0.25f, 0.3333333f, 0.375f, 0.5f,
                                  0.6666667f, 0.75f,  1.0f,       1.3333333f, 1.5f, 2.0f,   4.0f};

float clamp(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
float clamp01(float x) { return clamp(x, 0.0f, 1.0f); }

// A one-pole coefficient for a corner below 0.45 of the rate; the filter is
// off (coefficient 1) from 19500 Hz on.
float onePole(float hz, float sr) {
    if (hz >= 19500.0f) return 1.0f;
    // The cap on the corner only matters at rates below about 43.3 kHz: at 22050 Hz, a setting of
    // 15000 Hz is treated as 9922.5 Hz.
    return 1.0f - std::exp(-kTwoPi * std::fmin(hz, 0.45f * sr) / sr);
}

int nearestIndex(float plain, int last) {
    const float r = std::round(plain);
    // The negated test sends NaN as well as negative values to entry 0. The upper bound is
    // compared as a float, before the cast, so a huge value cannot overflow the int.
    if (!(r >= 0.0f)) return 0;
    return r > static_cast<float>(last) ? last : static_cast<int>(r);
}

}  // namespace

// Ends every glide at once. It needs fresh targets from updateParameters, and another
// updateParameters afterwards for the gains that depend on current lengths and freeze.
void Ambrel::snapControls() {
    for (Smoothed* s : {&outGain_, &dryGain_, &wetGain_, &echoLevel_, &echoSend_, &echoFeedback_, &tankInput_,
                        &shimmerAmount_, &width_, &tankModDepth_, &echoModDepth_, &predelay_, &echoTime_}) {
        s->snap();
    }
    for (Smoothed& s : lineLength_) s.snap();
    freeze_ = freezeTarget_;
}

// Values the network glides per sample are written as targets; plain coefficients take effect from
// the next block. Times become samples through m, the samples per millisecond, and are held to the
// limits of their delay lines.
void Ambrel::updateParameters() {
    const float sr = sr_;
    const float m = m_;

    const float db = clamp(plainValue(kOut), -24.0f, 6.0f);
    outGain_.target = std::pow(10.0f, db * 0.05f);

    const float x = clamp01(plainValue(kMix) / 100.0f);
    // Both paths are at full gain at 50 %, and each side of the middle fades only one of them: 25
    // % gives wet 0.5 and dry 1, 75 % gives wet 1 and dry 0.5.
    wetGain_.target = std::fmin(2.0f * x, 1.0f);
    dryGain_.target = std::fmin(2.0f * (1.0f - x), 1.0f);

    // Freeze glides across blocks with a 40 ms time constant.
    freezeTarget_ = plainValue(kFreeze) >= 0.5f ? 1.0f : 0.0f;
    const float n = static_cast<float>(blockLength_ > 1 ? blockLength_ : 1);
    // Using the block length makes the glide take the same time at any block size. For 128 frames
    // at 44100 Hz c is about 0.93, so each block covers 7 % of the remaining way.
    const float c = std::exp(n / (sr * -0.04f));
    freeze_ += (1.0f - c) * (freezeTarget_ - freeze_);
    // An exponential glide never quite arrives, yet the tests for f >= 1 below and for a freeze of
    // 0 in process need the exact end values.
    if (std::fabs(freezeTarget_ - freeze_) < 0.001f) freeze_ = freezeTarget_;
    const float f = freeze_;

    const float s = clamp01(plainValue(kSize) / 100.0f);
    const float scale = 0.12f + 0.88f * std::pow(s, 1.3f);
    for (int k = 0; k < kTankLines; ++k) {
        const float length = std::round(m * scale * kTankBaseMs[k]);
        lineLength_[k].target = length < 16.0f ? 16.0f : std::fmin(length, tankMax_[k]);
    }

    // Gains follow the current (gliding) lengths so every line loses 60 dB
    // in the decay time whatever its length.
    const float decay = clamp(plainValue(kDecay), 0.2f, 30.0f);
    const float d = sr * decay;
    float sum = 0.0f;
    for (int k = 0; k < kTankLines; ++k) {
        const float length = lineLength_[k].current;
        sum += length;
        // A line of 1618 samples with a 2 s decay gets 10^(-3 * 1618 / 88200), about 0.88 per
        // pass. Freeze then raises the gain to exactly 1, so a held tail loses nothing here.
        float g = std::pow(10.0f, -3.0f * length / d);
        g = f >= 1.0f ? 1.0f : g + (1.0f - g) * f;
        feedback_[k] = g;
    }
    const float average = sum / static_cast<float>(kTankLines);
    const float passes = std::fmax(d / std::fmax(average, 16.0f), 1.0f);
    // Longer decays build up more sound in the tank, so the output taps are turned down by the
    // fourth root of the number of passes: 62.5 passes give twice the gain of 1000.
    tapGain_ = std::pow(passes / 1000.0f, -0.25f) * 0.6f * 0.35355338f;

    float damp = onePole(clamp(plainValue(kDamp), 1000.0f, 20000.0f), sr);
    damp = f >= 1.0f ? 1.0f : damp + (1.0f - damp) * f;
    damp_ = damp;
    bypassDamping_ = damp >= 1.0f;

    const float lowcut = plainValue(kLowcut);
    const float fc = lowcut < 20.0f ? 20.0f : std::fmin(lowcut, 1000.0f);
    lowcut_ = 1.0f - std::exp(-kTwoPi * fc / sr);

    width_.target = clamp(plainValue(kWidth) / 100.0f, 0.0f, 1.5f);
    inputDiffusion_ = 0.75f * clamp01(plainValue(kDiffusion) / 100.0f);
    tankInput_.target = 1.0f - f;

    const float pre = clamp(plainValue(kPredelay), 0.0f, 500.0f) * m;
    // One sample is the shortest delay: the network pushes before it reads, so a distance of 1 is
    // the newest sample, while 0 would be the oldest one in the buffer.
    predelay_.target = pre < 1.0f ? 1.0f : std::fmin(pre, predelayMax_);

    shimmerAmount_.target = (1.0f - f) * clamp01(plainValue(kShimmer) / 100.0f);
    const float ratio = kPitchRatio[nearestIndex(plainValue(kPitch), 3)];
    // The read distance changes by 1 - ratio samples per sample. For ratio 2 it shrinks by one
    // each time, so the heads move through the line at double speed.
    shifter_.increment = shifter_.window > 0.0f ? (1.0f - ratio) / shifter_.window : 0.0f;
    shimmerHighpass_ = 1.0f - std::exp(-753.98224f / sr);

    const float depth = clamp01(plainValue(kModDepth) / 100.0f);
    echoModDepth_.target = m * depth * 0.8f;
    tankModDepth_.target = (1.0f - f) * m * depth * 0.5f;

    const float rate = clamp(plainValue(kModRate), 0.05f, 5.0f);
    const float w1 = kTwoPi * rate / sr;
    // The second oscillator runs at 0.731 of the first one's rate, so their combined movement is
    // slow to repeat.
    const float w2 = kTwoPi * rate * 0.731f / sr;
    sin1_ = std::sin(w1);
    cos1_ = std::cos(w1);
    sin2_ = std::sin(w2);
    cos2_ = std::cos(w2);

    echoLevel_.target = clamp01(plainValue(kDlyLevel) / 100.0f);
    echoSend_.target = clamp01(plainValue(kDlySend) / 100.0f);

    const int sync = nearestIndex(plainValue(kDlySync), 13);
    double ms;
    if (sync < 1) {
        ms = clamp(plainValue(kDlyTime), 10.0f, 2000.0f);
    } else {
        // Tempos outside the MPC's range are taken as no tempo at all.
        const double bpm = tempo_ > 1.0 && tempo_ < 999.0 ? tempo_ : 120.0;
        ms = static_cast<double>(kSyncBeats[sync]) * 60.0 / bpm * 1000.0;
    }
    // Slow tempos can ask for more than this: four beats at 60 bpm would be 4000 ms.
    if (ms > 2700.0) ms = 2700.0;
    const float echoTime = m * static_cast<float>(ms);
    echoTime_.target = echoTime < 1.0f ? 1.0f : std::fmin(echoTime, echoMax_);

    // Even at 100 % each repeat is scaled by 0.98.
    echoFeedback_.target = 0.98f * clamp01(plainValue(kDlyFb) / 100.0f);
    tone_ = onePole(clamp(plainValue(kDlyTone), 500.0f, 20000.0f), sr);
    echoHighpass_ = 1.0f - std::exp(-565.4867f / sr);
    echoDiffusion_ = 0.6f * clamp01(plainValue(kDlyDiff) / 100.0f);
    pingPong_ = plainValue(kPingPong) >= 0.5f;
    duckDepth_ = 0.97f * clamp01(plainValue(kDuck) / 100.0f);
    const float release = clamp(plainValue(kDuckRel), 20.0f, 2000.0f);
    // The release time is a time constant: 200 ms at 44100 Hz means the envelope falls to about 37
    // % in 8820 samples.
    release_ = 1.0f - std::exp(-1000.0f / (release * sr));
}

}  // namespace ambrel
