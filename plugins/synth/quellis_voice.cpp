// The sound of one voice: control ticks every 16 samples, then oscillators,
// sub, noise, ladder filter and amplitude envelope per sample.
#include <cmath>
#include <numbers>

#include "plugins/synth/quellis.h"

namespace {

constexpr float kTick = static_cast<float>(Quellis::kTickSamples);

// Polynomial band-limited step around the wrap of a phase t with increment dt.
inline float blep(float t, float dt, float recip) {
    if (t < dt) {
        const float x = t * recip;
        return 2.0f * x - x * x - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) * recip;
        return x * x + 2.0f * x + 1.0f;
    }
    return 0.0f;
}

// The same for a kink (integrated step), used by the triangle.
inline float blamp(float t, float dt, float recip) {
    if (t < dt) {
        const float x = t * recip - 1.0f;
        return -(x * x * x) / 3.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) * recip + 1.0f;
        return x * x * x / 3.0f;
    }
    return 0.0f;
}

inline float reciprocal(float increment) { return increment > 1e-7f ? 1.0f / increment : 10000000.0f; }

inline float clampf(float x, float low, float high) { return x < low ? low : (x > high ? high : x); }

// One envelope step; both envelopes follow the same rules at their own rate.
inline void stepEnvelope(std::int32_t& stage, float& level, float attack, float decay, float release,
                         float sustain) {
    switch (stage) {
        case Quellis::kAttack:
            level += attack * (1.3f - level);
            if (level >= 1.0f) {
                level = 1.0f;
                stage = Quellis::kDecay;
            }
            break;
        case Quellis::kDecay:
            level += decay * (sustain - level);
            if (std::fabs(level - sustain) < 1e-5f) {
                level = sustain;
                stage = Quellis::kSustain;
            }
            break;
        case Quellis::kSustain:
            level += decay * (sustain - level);
            break;
        case Quellis::kRelease:
            level -= release * level;
            if (level < 1e-4f) {
                level = 0.0f;
                stage = Quellis::kIdle;
            }
            break;
        default:
            break;
    }
}

// Eight unison saw lanes of one oscillator, in two groups of four.
inline void superSaw(float* phases, float increment, float recip, const float* ratio, const float* laneRecip,
                     const float* gainLeft, const float* gainRight, float& left, float& right) {
    for (int group = 0; group < Quellis::kLanes; group += 4) {
        float value[4];
        for (int k = 0; k < 4; ++k) {
            const int lane = group + k;
            const float dt = ratio[lane] * increment;
            float t = phases[lane] + dt;
            if (t >= 1.0f) t -= 1.0f;
            phases[lane] = t;
            value[k] = (2.0f * t - 1.0f) - blep(t, dt, laneRecip[lane] * recip);
        }
        for (int k = 0; k < 4; ++k) {
            left += value[k] * gainLeft[group + k];
            right += value[k] * gainRight[group + k];
        }
    }
}

// Four one-pole stages with resonant feedback and a soft-clipped input.
inline float ladder(float* s, float input, float G, float k, float divisor) {
    const float S = s[3] + G * (s[2] + G * (s[1] + G * s[0]));
    float u = (input - k * (1.0f - G) * S) * divisor;
    u = clampf(u, -1.5f, 1.5f);
    u = u - (4.0f / 27.0f) * u * u * u;
    for (int i = 0; i < 4; ++i) {
        const float v = (u - s[i]) * G;
        const float y = s[i] + v;
        s[i] = y + v;
        u = y;
    }
    return u;
}

}  // namespace

float Quellis::oscillatorTick(std::int32_t wave, float& phase, float dt, float recip, float pulseWidth) {
    float t = phase + dt;
    if (t >= 1.0f) t -= 1.0f;
    phase = t;
    switch (wave) {
        case 1: {
            float t2 = t - pulseWidth;
            if (t2 < 0.0f) t2 += 1.0f;
            return (t < pulseWidth ? 1.0f : -1.0f) + blep(t, dt, recip) - blep(t2, dt, recip);
        }
        case 2: {
            float t3 = t + 0.5f;
            if (t3 >= 1.0f) t3 -= 1.0f;
            return 4.0f * std::fabs(t - 0.5f) - 1.0f + 8.0f * dt * (blamp(t3, dt, recip) - blamp(t, dt, recip));
        }
        default:
            return (2.0f * t - 1.0f) - blep(t, dt, recip);
    }
}

void Quellis::renderVoice(Voice& v, std::int32_t from, std::int32_t to, std::int32_t chunkStart) {
    std::int32_t position = from;
    bool ended = false;
    while (position < to) {
        if (v.countdown <= 0) controlTick(v, position);
        const std::int32_t n = to - position < v.countdown ? to - position : v.countdown;
        if (!renderSamples(v, position - chunkStart, n)) {
            ended = true;
            break;
        }
        position += n;
    }
    for (float& s : v.ladder) {
        if (ended || std::fabs(s) < 1e-15f) s = 0.0f;
    }
}

void Quellis::controlTick(Voice& v, std::int32_t blockPosition) {
    const VoiceControls& c = vc_;

    v.currentPitch += c.glideCoef * (v.targetPitch - v.currentPitch);
    if (std::fabs(v.targetPitch - v.currentPitch) < 1e-4f) v.currentPitch = v.targetPitch;

    float phase;
    float hold;
    if (c.lfoRetrig) {
        v.lfoPhase += kTick * c.lfoInc;
        bool wrapped = false;
        while (v.lfoPhase >= 1.0f) {
            v.lfoPhase -= 1.0f;
            ++v.lfoCounter;
            wrapped = true;
        }
        if (wrapped) v.holdValue = 2.0f * uniform(v.lfoCounter * 0x9E3779B1u) - 1.0f;
        phase = v.lfoPhase;
        hold = v.holdValue;
    } else {
        // All voices share the free-running LFO, read at this tick's place in the block.
        phase = blockLfoPhase_ + static_cast<float>(blockPosition) * c.lfoInc;
        std::uint32_t cycles = blockLfoCycles_;
        while (phase >= 1.0f) {
            phase -= 1.0f;
            ++cycles;
        }
        hold = 2.0f * uniform(cycles * 0x9E3779B1u) - 1.0f;
    }
    float lfo;
    switch (c.lfoShape) {
        case 1:
            lfo = 4.0f * std::fabs(phase - 0.5f) - 1.0f;
            break;
        case 2:
            lfo = 1.0f - 2.0f * phase;
            break;
        case 3:
            lfo = phase < 0.5f ? 1.0f : -1.0f;
            break;
        case 4:
            lfo = hold;
            break;
        default:
            lfo = parabolicSine(phase);
            break;
    }
    v.fade = std::fmin(v.fade + c.fadeStep, 1.0f);
    const float m = lfo * v.fade;

    stepEnvelope(v.filterStage, v.filterLevel, c.fAttack, c.fDecay, c.fRelease, c.fSustain);

    const float pitch = v.currentPitch + c.bend + m * c.vibrato / 100.0f;
    const float frequency = 440.0f * std::exp2((pitch - 69.0f) / 12.0f);
    const float rate = static_cast<float>(rate_);
    const float base = frequency / rate;

    const float vf = c.velFilter;
    float note = c.cutoffNote + v.filterLevel * c.envAmount * (1.0f - vf + vf * v.velocity) +
                 c.keyTrack * static_cast<float>(v.note - 60) + vf * 24.0f * (v.velocity - 0.5f) +
                 m * c.lfoFilter;
    note = clampf(note, 0.0f, 140.0f);
    float fc = 440.0f * std::exp2((note - 69.0f) / 12.0f);
    if (fc > 0.45f * rate) fc = 0.45f * rate;
    if (fc < 8.0f) fc = 8.0f;
    const float g = std::tan(std::numbers::pi_v<float> * fc / rate);
    const float G = g / (1.0f + g);

    v.subInc = clampf(0.5f * base, 0.0f, 0.4f);
    const float inc1 = clampf(base * c.octaveRatio, 0.0f, 0.4f);
    const float inc2 = clampf(base * c.osc2Ratio, 0.0f, 0.4f);
    const float va = c.velAmp;
    const float gain = c.compensation * 0.35f * (1.0f - va + va * v.velocity) *
                       (1.0f - v.fade * c.lfoAmp * (0.5f - 0.5f * lfo));
    const float G2 = G * G;
    const float divisor = 1.0f / (1.0f + c.resonance * G2 * G2);

    if (v.firstTick) {
        v.filterG = G;
        v.divisor = divisor;
        v.outputGain = gain;
        v.osc1Inc = inc1;
        v.osc2Inc = inc2;
        v.filterGStep = v.divisorStep = v.outputGainStep = v.osc1IncStep = v.osc2IncStep = 0.0f;
        v.firstTick = 0;
    } else {
        // Ramp over the next tick so the controls never jump.
        v.filterGStep = (G - v.filterG) / kTick;
        v.divisorStep = (divisor - v.divisor) / kTick;
        v.outputGainStep = (gain - v.outputGain) / kTick;
        v.osc1IncStep = (inc1 - v.osc1Inc) / kTick;
        v.osc2IncStep = (inc2 - v.osc2Inc) / kTick;
    }
    v.osc1Recip = reciprocal(inc1);
    v.osc2Recip = reciprocal(inc2);
    v.countdown = kTickSamples;
}

bool Quellis::renderSamples(Voice& v, std::int32_t at, std::int32_t n) {
    const VoiceControls& c = vc_;
    float gain1L[kLanes], gain1R[kLanes], gain2L[kLanes], gain2R[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        gain1L[k] = c.laneLeft[k] * c.level1;
        gain1R[k] = c.laneRight[k] * c.level1;
        gain2L[k] = c.laneLeft[k] * c.level2;
        gain2R[k] = c.laneRight[k] * c.level2;
    }
    const float pan1L = c.pan1[0] * c.level1, pan1R = c.pan1[1] * c.level1;
    const float pan2L = c.pan2[0] * c.level2, pan2R = c.pan2[1] * c.level2;
    const float k = c.resonance;
    const float inputGain = c.inputGain;

    float* mixL = mixLeft_ + at;
    float* mixR = mixRight_ + at;
    for (std::int32_t i = 0; i < n; ++i) {
        v.filterG += v.filterGStep;
        v.divisor += v.divisorStep;
        v.outputGain += v.outputGainStep;
        v.osc1Inc += v.osc1IncStep;
        v.osc2Inc += v.osc2IncStep;

        float left = 0.0f, right = 0.0f;
        if (c.level1 > 0.0f) {
            if (c.wave1 == 3) {
                superSaw(v.osc1Lanes, v.osc1Inc, v.osc1Recip, c.laneRatio, c.laneRecip, gain1L, gain1R, left, right);
            } else {
                const float s = oscillatorTick(c.wave1, v.osc1Phase, v.osc1Inc, v.osc1Recip, c.pulseWidth);
                left += s * pan1L;
                right += s * pan1R;
            }
        }
        if (c.level2 > 0.0f) {
            if (c.wave2 == 3) {
                superSaw(v.osc2Lanes, v.osc2Inc, v.osc2Recip, c.laneRatio, c.laneRecip, gain2L, gain2R, left, right);
            } else {
                const float s = oscillatorTick(c.wave2, v.osc2Phase, v.osc2Inc, v.osc2Recip, c.pulseWidth);
                left += s * pan2L;
                right += s * pan2R;
            }
        }
        if (c.subLevel > 0.0f) {
            float t = v.subPhase + v.subInc;
            if (t >= 1.0f) t -= 1.0f;
            v.subPhase = t;
            const float s = c.subLevel * parabolicSine(t);
            left += s;
            right += s;
        }
        if (c.noiseLevel > 0.0f) {
            std::uint32_t x = v.noiseState;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v.noiseState = x;
            const float s = static_cast<float>(static_cast<std::int32_t>(x)) * 0x1.0p-31f * c.noiseLevel;
            left += s;
            right += s;
        }

        const float outL = ladder(v.ladder, left * inputGain, v.filterG, k, v.divisor);
        const float outR = ladder(v.ladder + 4, right * inputGain, v.filterG, k, v.divisor);

        stepEnvelope(v.ampStage, v.ampLevel, c.aAttack, c.aDecay, c.aRelease, c.aSustain);
        const float level = v.outputGain * v.ampLevel;
        mixL[i] += outL * level;
        mixR[i] += outR * level;
        --v.countdown;
        if (v.ampStage == kIdle) {
            v.active = 0;
            return false;
        }
    }
    return true;
}
