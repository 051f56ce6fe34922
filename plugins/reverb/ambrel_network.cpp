// The per-sample network: echo, predelay, input diffusion, the eight-line
// tank with its Hadamard feedback, shimmer, width, ducking and the output.
#include <cmath>

#include "plugins/reverb/ambrel.h"

namespace ambrel {
namespace {

constexpr float kHadamardScale = 0.35355338f;  // 1/sqrt(8): the feedback matrix keeps energy

// Lines and echoes never hold more than this, so no feedback can run away.
float lineLimit(float x) { return x > 16.0f ? 16.0f : (x < -16.0f ? -16.0f : x); }

}  // namespace

// Two heads read the same line half a window apart while their distance from the write index
// slides with the phase. Each head has to jump back when its phase wraps, and the crossfade hides
// that.
float Ambrel::pitchShiftTick(float x, PitchShifter& shifter) {
    shifter.line.push(x);
    float phase = shifter.phase + shifter.increment;
    // Both wraps are needed, because the increment is negative for upward shifts and positive for
    // downward ones.
    if (phase >= 1.0f) phase -= 1.0f;
    if (phase < 0.0f) phase += 1.0f;
    shifter.phase = phase;
    float q = phase + 0.5f;
    if (q >= 1.0f) q -= 1.0f;
    const float head1 = shifter.line.read(2.0f + phase * shifter.window);
    const float head2 = shifter.line.read(2.0f + q * shifter.window);
    // Each head fades out where it jumps.
    const float g = 1.0f - std::fabs(2.0f * phase - 1.0f);
    // The two gains add up to 1. At phase 0 the first head has gain 0 and the second has all of
    // it; at phase 0.5, where the second head jumps, it is the other way round.
    return g * head1 + (1.0f - g) * head2;
}

// Expects updateParameters to have run and process to have decided echoActive_ and shimmerActive_
// for this block. Returns the largest wet sample, which process uses to judge whether the tail has
// died away.
float Ambrel::runNetwork(const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
    // Working copies: the buffers are floats too, so members would be
    // reloaded after every store into them.
    float s1 = s1_, c1 = c1_, s2 = s2_, c2 = c2_;
    const float sin1 = sin1_, cos1 = cos1_, sin2 = sin2_, cos2 = cos2_;
    float env = envelope_;
    float toneA = toneA_, toneB = toneB_, highA = highA_, highB = highB_;
    float lcL = lowcutL_, lcR = lowcutR_;
    float shLow = shimmerLow_, shHigh = shimmerHigh_;
    float st[kTankLines];
    float g[kTankLines];
    for (int k = 0; k < kTankLines; ++k) {
        st[k] = dampState_[k];
        g[k] = feedback_[k];
    }
    // These copies advance with every next() and have to be stored back at the end, or each glide
    // would start over in every block. Echo time, modulation and feedback advance only while the
    // echo runs, and the shimmer amount only while shimmer runs.
    Smoothed outGain = outGain_, dryGain = dryGain_, wetGain = wetGain_, echoLevel = echoLevel_,
             echoSend = echoSend_, echoFeedback = echoFeedback_, tankInput = tankInput_,
             shimmerAmount = shimmerAmount_, width = width_, tankMod = tankModDepth_, echoMod = echoModDepth_,
             predelay = predelay_, echoTime = echoTime_;
    Smoothed length[kTankLines];
    for (int k = 0; k < kTankLines; ++k) length[k] = lineLength_[k];

    const float attack = attack_, release = release_;
    const float tone = tone_, c90 = echoHighpass_, c120 = shimmerHighpass_;
    const float echoDiff = echoDiffusion_, inDiff = inputDiffusion_;
    const float damp = damp_, lowcut = lowcut_, tap = tapGain_, duckDepth = duckDepth_;
    const float echoMax = echoMax_, compensation = echoCompensation_;
    const bool echoOn = echoActive_, shimmerOn = shimmerActive_, bypass = bypassDamping_, pingPong = pingPong_;

    float wetPeak = 0.0f;
    for (std::int32_t i = 0; i < frames; ++i) {
        // Both inputs are read before either output is written at this index, so the host may pass
        // the same buffers for input and output.
        const float xL = inL != nullptr ? guardInput(inL[i]) : 0.0f;
        const float xR = inR != nullptr ? guardInput(inR[i]) : 0.0f;

        {
            // Rotation by the angle sums: sin(a + w) = cos a * sin w + sin a * cos w. The new sine
            // waits in a temporary because the cosine line still needs the old one.
            const float s = c1 * sin1 + s1 * cos1;
            c1 = c1 * cos1 - s1 * sin1;
            s1 = s;
            const float t = c2 * sin2 + s2 * cos2;
            c2 = c2 * cos2 - s2 * sin2;
            s2 = t;
        }

        const float level = std::fmax(std::fabs(xL), std::fabs(xR));
        // The envelope follows the louder channel, with the attack coefficient while the level is
        // above it and the release coefficient otherwise.
        env += (level > env ? attack : release) * (level - env);

        float echoL = 0.0f, echoR = 0.0f;
        if (echoOn) {
            const float depth = echoMod.next();
            // The modulation term runs from 0 to twice the depth and never shortens the delay;
            // process allows for the same 2 * depth when it waits for silence.
            float d = echoTime.next() + depth * (s1 + 1.0f) - compensation;
            d = d < 1.0f ? 1.0f : std::fmin(d, echoMax);
            const float eA = echoA_.read(d);
            const float eB = echoB_.read(d);
            toneA += tone * (eA - toneA);
            toneB += tone * (eB - toneB);
            // The slow low-pass is subtracted from the toned signal below, which removes the lows,
            // so they cannot pile up over the repeats.
            highA += c90 * (toneA - highA);
            highB += c90 * (toneB - highB);
            echoL = echoDiffA_[1].process(echoDiffA_[0].process(toneA - highA, echoDiff), echoDiff);
            echoR = echoDiffB_[1].process(echoDiffB_[0].process(toneB - highB, echoDiff), echoDiff);
            const float fb = echoFeedback.next();
            if (pingPong) {
                // The mono sum enters line A alone, and each line feeds the other. An impulse is
                // heard on the left after one delay, on the right after two at fb, and on the left
                // after three at fb squared.
                echoA_.push(lineLimit(echoR * fb + (xL + xR) * 0.5f));
                echoB_.push(lineLimit(echoL * fb));
            } else {
                echoA_.push(lineLimit(xL + echoL * fb));
                echoB_.push(lineLimit(xR + echoR * fb));
            }
        } else {
            // Feeding zeros keeps the write indices moving and washes old repeats out, so they do
            // not sound when the echo is turned on again.
            echoA_.push(0.0f);
            echoB_.push(0.0f);
        }

        predelayL_.push(xL);
        predelayR_.push(xR);
        const float p = predelay.next();
        const float preL = predelayL_.read(p);
        const float preR = predelayR_.read(p);
        const float send = echoSend.next();
        const float gin = tankInput.next();
        // Freeze takes gin to 0, which shuts out the input and the echo send together, so nothing
        // is added to the held tail.
        const float tankL = gin * (preL + echoL * send);
        const float tankR = gin * (preR + echoR * send);

        lcL += lowcut * (tankL - lcL);
        lcR += lowcut * (tankR - lcR);
        // What remains after taking away the low-passed part is the high-passed signal.
        float dL = tankL - lcL;
        float dR = tankR - lcR;
        for (int a = 0; a < 4; ++a) {
            dL = diffL_[a].process(dL, inDiff);
            dR = diffR_[a].process(dR, inDiff);
        }

        const float mod = tankMod.next();
        // Four of the eight lines are modulated, each from a different oscillator output. Adding 1
        // keeps every offset at or above 0, so a read is never nearer than the line's own length.
        const float offset[kTankLines] = {0.0f, mod * (s1 + 1.0f), 0.0f, mod * (c1 + 1.0f),
                                          mod * (s2 + 1.0f), 0.0f, mod * (c2 + 1.0f), 0.0f};
        float o[kTankLines];
        for (int k = 0; k < kTankLines; ++k) {
            o[k] = tank_[k].read(length[k].next() + offset[k]);
            if (!bypass) {
                st[k] += damp * (o[k] - st[k]);
                o[k] = st[k];
            }
        }

        float h[kTankLines];
        // The gains go into a copy, because the output taps further down use the line outputs
        // before the decay gain.
        for (int k = 0; k < kTankLines; ++k) h[k] = o[k] * g[k];
        for (int span = 1; span < kTankLines; span <<= 1) {
            for (int j = 0; j < kTankLines; j += span << 1) {
                for (int k = j; k < j + span; ++k) {
                    const float a = h[k];
                    const float b = h[k + span];
                    h[k] = a + b;
                    h[k + span] = a - b;
                }
            }
        }
        for (float& v : h) v *= kHadamardScale;

        if (shimmerOn) {
            // One mode of the tank, u = (+ - + - - + - +)/sqrt(8), is replaced by
            // its pitch-shifted copy as far as the shimmer amount says.
            const float xs =
                kHadamardScale * (h[0] - h[1] + h[2] - h[3] - h[4] + h[5] - h[6] + h[7]);
            const float y = pitchShiftTick(xs, shifter_);
            // The shifted signal is band-limited before it returns to the loop, since it is
            // shifted again on every pass.
            shLow += 0.45f * (y - shLow);
            shHigh += c120 * (shLow - shHigh);
            const float e = ((shLow - shHigh) - xs) * shimmerAmount.next();
            const float eu = e * kHadamardScale;
            // The signs must match those used to form xs. That pattern has length 1 and is
            // orthogonal to the other seven modes, so at full amount only this mode is replaced
            // and the rest of the feedback is untouched.
            h[0] += eu;
            h[1] -= eu;
            h[2] += eu;
            h[3] -= eu;
            h[4] -= eu;
            h[5] += eu;
            h[6] -= eu;
            h[7] += eu;
        }

        const float halfL = 0.5f * dL;
        const float halfR = 0.5f * dR;
        // The left input goes to the even lines and the right to the odd ones. All lines were read
        // before this point, and the push comes last so that each delay is counted from the same
        // sample.
        tank_[0].push(lineLimit(h[0] + halfL));
        tank_[1].push(lineLimit(h[1] + halfR));
        tank_[2].push(lineLimit(h[2] - halfL));
        tank_[3].push(lineLimit(h[3] - halfR));
        tank_[4].push(lineLimit(h[4] + halfL));
        tank_[5].push(lineLimit(h[5] + halfR));
        tank_[6].push(lineLimit(h[6] - halfL));
        tank_[7].push(lineLimit(h[7] - halfR));

        // The two sign patterns are orthogonal, so left and right hear different mixes of the same
        // eight lines.
        const float tapL = (o[0] + o[1] - o[2] - o[3] + o[4] + o[5] - o[6] - o[7]) * tap;
        const float tapR = (o[0] - o[1] + o[2] - o[3] - o[4] + o[5] - o[6] + o[7]) * tap;

        const float wd = width.next();
        const float mid = (tapL + tapR) * 0.5f;
        // Width 0 leaves only the mid signal on both sides, and width 1 gives back tapL and tapR
        // unchanged. The echo is added afterwards and keeps its own stereo image.
        const float side = (tapL - tapR) * 0.5f * wd;
        const float lvl = echoLevel.next();
        const float wetL = mid + side + echoL * lvl;
        const float wetR = mid - side + echoR * lvl;
        // Measured before the wet gain and ducking, so that a low mix does not make a ringing tail
        // look silent to process.
        wetPeak = std::fmax(wetPeak, std::fmax(std::fabs(wetL), std::fabs(wetR)));

        const float gw = wetGain.next();
        const float gd = dryGain.next();
        const float go = outGain.next();
        // Ducking is at its deepest once the envelope reaches 0.25; with the largest depth, 0.97,
        // the wet gain is then 0.03. The dry signal is not ducked.
        const float duck = 1.0f - duckDepth * std::fmin(4.0f * env, 1.0f);
        outL[i] = softLimit((wetL * gw * duck + xL * gd) * go);
        outR[i] = softLimit((wetR * gw * duck + xR * gd) * go);
    }

    // The working copies go back to the members here, and process relies on that when it flushes
    // the filter states and corrects the oscillators afterwards.
    s1_ = s1;
    c1_ = c1;
    s2_ = s2;
    c2_ = c2;
    envelope_ = env;
    toneA_ = toneA;
    toneB_ = toneB;
    highA_ = highA;
    highB_ = highB;
    lowcutL_ = lcL;
    lowcutR_ = lcR;
    shimmerLow_ = shLow;
    shimmerHigh_ = shHigh;
    for (int k = 0; k < kTankLines; ++k) {
        dampState_[k] = st[k];
        lineLength_[k] = length[k];
    }
    outGain_ = outGain;
    dryGain_ = dryGain;
    wetGain_ = wetGain;
    echoLevel_ = echoLevel;
    echoSend_ = echoSend;
    echoFeedback_ = echoFeedback;
    tankInput_ = tankInput;
    shimmerAmount_ = shimmerAmount;
    width_ = width;
    tankModDepth_ = tankMod;
    echoModDepth_ = echoMod;
    predelay_ = predelay;
    echoTime_ = echoTime;
    return wetPeak;
}

}  // namespace ambrel
