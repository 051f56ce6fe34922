// Chorus, ping-pong delay, width, volume, DC blocker and the look-ahead
// limiter that keeps every output sample within the ceiling.
#include <cmath>

#include "plugins/synth/quellis.h"

namespace {

// Turns the summed voices into the final stereo output, one sample at a time. Each sample passes
// through the chorus, the delay, the width and volume stage, the DC blocker and the limiter, in
// that order, with the history kept in fx_. Chorus and delay share readLine for fractional taps,
// but the chorus writes before it reads and the delay reads before it writes, which changes how
// their delay times count. Every smoother is advanced once per sample, so the settings keep moving
// at the same pace whatever the block length.
constexpr std::int32_t kChorusMask = Quellis::kChorusSize - 1;
constexpr std::int32_t kDelayMask = Quellis::kDelaySize - 1;

// Blends two neighbouring samples: a delay of 10.25 takes three quarters of the sample 10 back and
// one quarter of the one 11 back. The delay must not be negative, and its whole part plus one must
// stay within the mask. The mask also wraps negative positions, so (3 - 5) & 8191 is 8190.
inline float readLine(const float* line, std::int32_t index, std::int32_t mask, float delay) {
    const auto n = static_cast<std::int32_t>(delay);
    const float a = line[(index - n) & mask];
    const float b = line[(index - n - 1) & mask];
    return a + (b - a) * (delay - static_cast<float>(n));
}

// A rational tanh-like curve that saturates the echoes on their way round.
inline float saturate(float x) {
    // At 4.97 the fraction below has reached about 0.999999, so the cut to 1 leaves no audible
    // step. Beyond that point the fraction would grow past 1.
    if (x > 4.97f) return 1.0f;
    if (x < -4.97f) return -1.0f;
    const float x2 = x * x;
    return x * (135135.0f + x2 * (17325.0f + x2 * (378.0f + x2))) /
           (135135.0f + x2 * (62370.0f + x2 * (3150.0f + 28.0f * x2)));
}

// Stops a fading echo from circulating as ever smaller subnormal numbers, which are slow on many
// processors.
inline float flushTiny(float x) { return std::fabs(x) < 1e-15f ? 0.0f : x; }

}  // namespace

void Quellis::chorusTick(float& left, float& right, float depth, float dry, float wet) {
    EffectState& s = fx_;
    s.chorusIndex = (s.chorusIndex + 1) & kChorusMask;
    s.chorusLeft[s.chorusIndex] = left;
    s.chorusRight[s.chorusIndex] = right;
    s.chorusPhase += chorusInc_;
    // One subtraction is enough as long as the increment stays below one cycle per sample.
    if (s.chorusPhase >= 1.0f) s.chorusPhase -= 1.0f;
    float second = s.chorusPhase + 1.0f / 3.0f;
    if (second >= 1.0f) second -= 1.0f;
    const float y1 = parabolicSine(s.chorusPhase);
    const float y2 = parabolicSine(second);
    // Only an absurd host rate reaches past the line; keeping every tap
    // inside it keeps readLine's conversion defined. Real rates are untouched.
    constexpr float kReach = static_cast<float>(kChorusSize - 2);
    const float base = std::fmin(chorusBase_, kReach);
    // A tap reaches at most base + 2 * depth. With a base of 8000, a depth of 200 is cut to 95, so
    // the longest tap is 8190 and its neighbour, 8191, is the last slot in the line.
    depth = std::fmin(depth, 0.5f * (kReach - base));
    const float l = readLine(s.chorusLeft, s.chorusIndex, kChorusMask, base + depth * (1.0f + y1)) +
                    readLine(s.chorusLeft, s.chorusIndex, kChorusMask, base + depth * (1.0f + y2));
    // The right taps use 1 - y where the left use 1 + y, so one side's delay grows while the
    // other's shrinks.
    const float r = readLine(s.chorusRight, s.chorusIndex, kChorusMask, base + depth * (1.0f - y1)) +
                    readLine(s.chorusRight, s.chorusIndex, kChorusMask, base + depth * (1.0f - y2));
    left = dry * left + wet * 0.5f * l;
    right = dry * right + wet * 0.5f * r;
}

void Quellis::delayTick(float& left, float& right, float time, float feedback, float tone, float mix) {
    EffectState& s = fx_;
    // The index still points at the previous sample here, hence the minus one: a time of 100 reads
    // 99 slots behind it, which is 100 samples ago. The time must be at least 1.
    const float d = time - 1.0f;
    const auto n = static_cast<std::int32_t>(d);
    float tapA = 0.0f, tapB = 0.0f;
    // Only what was written since the last reset may be read back.
    if (n + 1 < s.delayFill) {
        tapA = readLine(s.delayA, s.delayIndex, kDelayMask, d);
        tapB = readLine(s.delayB, s.delayIndex, kDelayMask, d);
    }
    // Only the feedback path uses the filtered value. The first echo is heard unfiltered and each
    // later repeat gets darker.
    s.toneA += tone * (tapA - s.toneA);
    s.toneB += tone * (tapB - s.toneB);
    // The input enters line A only and each repeat crosses to the other line.
    const float a = flushTiny(0.5f * (left + right) + feedback * saturate(s.toneB));
    const float b = flushTiny(feedback * saturate(s.toneA));
    s.delayIndex = (s.delayIndex + 1) & kDelayMask;
    s.delayA[s.delayIndex] = a;
    s.delayB[s.delayIndex] = b;
    if (s.delayFill < kDelaySize) ++s.delayFill;
    left += mix * tapA;
    right += mix * tapB;
}

void Quellis::processEffects(float* left, float* right, std::int32_t count) {
    EffectState& s = fx_;
    for (std::int32_t i = 0; i < count; ++i) {
        float l = mixLeft_[i];
        float r = mixRight_[i];

        const float depth = chorusDepth_.next();
        const float dry = chorusDry_.next();
        const float wet = chorusWet_.next();
        chorusTick(l, r, depth, dry, wet);

        const float time = delayTime_.next();
        const float feedback = delayFeedback_.next();
        const float tone = delayTone_.next();
        const float mix = delayMix_.next();
        delayTick(l, r, time, feedback, tone, mix);

        const float width = width_.next();
        const float gain = gain_.next();
        // Width scales the difference between the channels. For l = 1 and r = 0, a factor of 0
        // gives 0.5 on both sides and a factor of 2 gives 1.5 and -0.5.
        const float mid = (l + r) * 0.5f;
        const float side = (l - r) * 0.5f * width;
        l = (mid + side) * gain;
        r = (mid - side) * gain;

        float out[2] = {l, r};
        for (int c = 0; c < 2; ++c) {
            // Passes changes and lets a constant offset die away: a steady 0.2 gives 0.2 first,
            // then shrinks by the coefficient on each sample.
            const float y = out[c] - s.dcInput[c] + dcCoefficient_ * s.dcOutput[c];
            s.dcInput[c] = out[c];
            s.dcOutput[c] = y;
            // A runaway or non-numeric value goes no further than here.
            out[c] = std::fabs(y) < 1000000.0f ? y : 0.0f;
        }

        const float peak = std::fmax(std::fabs(out[0]), std::fabs(out[1]));
        // One gain serves both channels, so limiting does not shift the stereo image. A peak of
        // 1.888 needs a gain of 0.5.
        const float needed = peak > kCeiling ? kCeiling / peak : 1.0f;
        // An equal or deeper reduction takes over at once and restarts the hold, so the gain stays
        // down while the peak travels through the ring.
        if (needed <= s.heldGain) {
            s.heldGain = needed;
            s.holdCounter = kLookAhead;
        } else if (--s.holdCounter <= 0) {
            s.heldGain = needed;
            s.holdCounter = 0;
        }
        const float coefficient = s.heldGain < s.limiterGain ? limiterAttack_ : limiterRelease_;
        s.limiterGain += coefficient * (s.heldGain - s.limiterGain);

        // Read before the slot is overwritten, so the sample that comes out is exactly kLookAhead
        // samples old and the gain has had that long to fall.
        const float delayedL = s.ringLeft[s.ringIndex];
        const float delayedR = s.ringRight[s.ringIndex];
        s.ringLeft[s.ringIndex] = out[0];
        s.ringRight[s.ringIndex] = out[1];
        s.ringIndex = (s.ringIndex + 1) & (kLookAhead - 1);
        // The smoothed gain only approaches its target, so this clamp is what guarantees the
        // ceiling.
        auto limit = [](float x) { return x > kCeiling ? kCeiling : (x < -kCeiling ? -kCeiling : x); };
        left[i] = limit(delayedL * s.limiterGain);
        right[i] = limit(delayedR * s.limiterGain);
    }
}
