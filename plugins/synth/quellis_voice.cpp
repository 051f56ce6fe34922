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

// The unison saw lanes of one oscillator over a run of samples, added to the
// run's left and right sums. The lanes are two groups of four; the eighth
// lane is silent (its gains are 0, and adding 0 to a sum that started at +0
// changes nothing), so only its phase moves, and with its ratio of 1 its step
// is the increment itself.
//
// Most samples of a lane are far from its wrap and need neither the wrap nor
// a correction. With dt >= 0, t < 1 − dt already rules out the wrap and the
// correction at the end of the cycle; the one at the start needs t < dt, and
// a phase that did not wrap is phase + dt rounded, which with phase >= 0 is
// never below dt. `Settled` says the caller checked that all phases and
// increments of the run are non-negative, so the common path is one test;
// otherwise it tests all three conditions. Every other sample takes the full
// path.
template <bool Settled>
inline void superSaw(float* phases, const float* increments, std::int32_t n, const float* ratio,
                     const float* dtRecip, const float* gainLeft, const float* gainRight, float* left,
                     float* right) {
    for (std::int32_t i = 0; i < n; ++i) {
        const float increment = increments[i];
        float l = left[i], r = right[i];
#pragma GCC unroll 8
        for (int lane = 0; lane < Quellis::kLanes - 1; ++lane) {
            const float dt = ratio[lane] * increment;
            float t = phases[lane] + dt;
            float value;
            if (Settled ? t < 1.0f - dt : !(t >= 1.0f) && !(t < dt) && !(t > 1.0f - dt)) {
                value = 2.0f * t - 1.0f;
            } else {
                if (t >= 1.0f) t -= 1.0f;
                value = 2.0f * t - 1.0f;
                // Subtracting a zero correction would change no bit.
                if (t < dt || t > 1.0f - dt) value -= blep(t, dt, dtRecip[lane]);
            }
            phases[lane] = t;
            l += value * gainLeft[lane];
            r += value * gainRight[lane];
        }
        float t = phases[Quellis::kLanes - 1] + increment;
        if (t >= 1.0f) t -= 1.0f;
        phases[Quellis::kLanes - 1] = t;
        left[i] = l;
        right[i] = r;
    }
}

// Whether a run of the unison saw may take the settled path above.
inline bool sawSettled(const float* phases, const float* increments, std::int32_t n) {
    // Each increment is the one before plus the same step, and adding a
    // value of one sign never moves a rounded sum the other way, so the run
    // is monotonic and its ends bound it.
    bool settled = increments[0] >= 0.0f && increments[n - 1] >= 0.0f;
    for (int lane = 0; lane < Quellis::kLanes - 1; ++lane) settled &= phases[lane] >= 0.0f;
    return settled;
}

inline void superSawRun(float* phases, const float* increments, std::int32_t n, const float* ratio,
                        const float* laneRecip, float recip, const float* gainLeft, const float* gainRight,
                        float* left, float* right) {
    // The oscillator's reciprocal holds until the next tick, so the lanes'
    // 1/dt products do too.
    float dtRecip[Quellis::kLanes];
    for (int lane = 0; lane < Quellis::kLanes; ++lane) dtRecip[lane] = laneRecip[lane] * recip;
    if (sawSettled(phases, increments, n)) {
        superSaw<true>(phases, increments, n, ratio, dtRecip, gainLeft, gainRight, left, right);
    } else {
        superSaw<false>(phases, increments, n, ratio, dtRecip, gainLeft, gainRight, left, right);
    }
}

// One single-wave oscillator over a run, added to the run's sums.
inline void singleWave(std::int32_t wave, float& phase, const float* increments, std::int32_t n, float recip,
                       float pulseWidth, float panLeft, float panRight, float* left, float* right) {
    for (std::int32_t i = 0; i < n; ++i) {
        const float s = Quellis::oscillatorTick(wave, phase, increments[i], recip, pulseWidth);
        left[i] += s * panLeft;
        right[i] += s * panRight;
    }
}

// Held in four named locals rather than an array so they can stay in registers.
struct LadderStages {
    float s1, s2, s3, s4;
    void store(float* s) const {
        s[0] = s1;
        s[1] = s2;
        s[2] = s3;
        s[3] = s4;
    }
};

inline float ladder(LadderStages& s, float input, float G, float feedback, float divisor) {
    const float S = s.s4 + G * (s.s3 + G * (s.s2 + G * s.s1));
    float u = (input - feedback * S) * divisor;
    u = clampf(u, -1.5f, 1.5f);
    u = u - (4.0f / 27.0f) * u * u * u;
    auto stage = [G](float& state, float in) {
        const float v = (in - state) * G;
        const float y = state + v;
        state = y + v;
        return y;
    };
    u = stage(s.s1, u);
    u = stage(s.s2, u);
    u = stage(s.s3, u);
    return stage(s.s4, u);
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
    // The run (at most one control tick long) is computed stage by stage over
    // small arrays: each stage is a short loop with few live values, and the
    // per-voice switches are decided once per run instead of once per sample.
    // Every sample still sees the same operations in the same order.
    constexpr std::int32_t kRun = kTickSamples;
    const VoiceControls& c = vc_;
    bool ended = false;
    while (n > 0 && !ended) {
        std::int32_t count = n < kRun ? n : kRun;

        // The amplitude envelope does not depend on the signal, so it runs
        // first and tells how many samples the voice still sounds.
        float amp[kRun];
        {
            std::int32_t stage = v.ampStage;
            float level = v.ampLevel;
            for (std::int32_t i = 0; i < count; ++i) {
                stepEnvelope(stage, level, c.aAttack, c.aDecay, c.aRelease, c.aSustain);
                amp[i] = level;
                if (stage == kIdle) {
                    count = i + 1;
                    ended = true;
                    break;
                }
            }
            v.ampStage = stage;
            v.ampLevel = level;
        }

        float gs[kRun], divisors[kRun], gains[kRun], inc1[kRun], inc2[kRun];
        {
            float g = v.filterG, divisor = v.divisor, gain = v.outputGain, i1 = v.osc1Inc, i2 = v.osc2Inc;
            for (std::int32_t i = 0; i < count; ++i) {
                g += v.filterGStep;
                divisor += v.divisorStep;
                gain += v.outputGainStep;
                i1 += v.osc1IncStep;
                i2 += v.osc2IncStep;
                gs[i] = g;
                divisors[i] = divisor;
                gains[i] = gain;
                inc1[i] = i1;
                inc2[i] = i2;
            }
            v.filterG = g;
            v.divisor = divisor;
            v.outputGain = gain;
            v.osc1Inc = i1;
            v.osc2Inc = i2;
        }

        float left[kRun], right[kRun];
        for (std::int32_t i = 0; i < count; ++i) left[i] = right[i] = 0.0f;
        if (c.level1 > 0.0f) {
            if (c.wave1 == 3) {
                superSawRun(v.osc1Lanes, inc1, count, c.laneRatio, c.laneRecip, v.osc1Recip, c.lane1Left,
                            c.lane1Right, left, right);
            } else {
                singleWave(c.wave1, v.osc1Phase, inc1, count, v.osc1Recip, c.pulseWidth, c.level1Pan[0],
                           c.level1Pan[1], left, right);
            }
        }
        if (c.level2 > 0.0f) {
            if (c.wave2 == 3) {
                superSawRun(v.osc2Lanes, inc2, count, c.laneRatio, c.laneRecip, v.osc2Recip, c.lane2Left,
                            c.lane2Right, left, right);
            } else {
                singleWave(c.wave2, v.osc2Phase, inc2, count, v.osc2Recip, c.pulseWidth, c.level2Pan[0],
                           c.level2Pan[1], left, right);
            }
        }
        if (c.subLevel > 0.0f) {
            const float level = c.subLevel, inc = v.subInc;
            float phase = v.subPhase;
            for (std::int32_t i = 0; i < count; ++i) {
                float t = phase + inc;
                if (t >= 1.0f) t -= 1.0f;
                phase = t;
                const float s = level * parabolicSine(t);
                left[i] += s;
                right[i] += s;
            }
            v.subPhase = phase;
        }
        if (c.noiseLevel > 0.0f) {
            const float level = c.noiseLevel;
            std::uint32_t x = v.noiseState;
            for (std::int32_t i = 0; i < count; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                const float s = static_cast<float>(static_cast<std::int32_t>(x)) * 0x1.0p-31f * level;
                left[i] += s;
                right[i] += s;
            }
            v.noiseState = x;
        }

        {
            const float k = c.resonance, inputGain = c.inputGain;
            LadderStages ladderL{v.ladder[0], v.ladder[1], v.ladder[2], v.ladder[3]};
            LadderStages ladderR{v.ladder[4], v.ladder[5], v.ladder[6], v.ladder[7]};
            float* mixL = mixLeft_ + at;
            float* mixR = mixRight_ + at;
            for (std::int32_t i = 0; i < count; ++i) {
                const float g = gs[i], divisor = divisors[i];
                // k·(1 − G) is the same product for both channels.
                const float feedback = k * (1.0f - g);
                const float outL = ladder(ladderL, left[i] * inputGain, g, feedback, divisor);
                const float outR = ladder(ladderR, right[i] * inputGain, g, feedback, divisor);
                const float level = gains[i] * amp[i];
                mixL[i] += outL * level;
                mixR[i] += outR * level;
            }
            ladderL.store(v.ladder);
            ladderR.store(v.ladder + 4);
        }

        v.countdown -= count;
        at += count;
        n -= count;
    }
    if (ended) {
        v.active = 0;
        return false;
    }
    return true;
}
