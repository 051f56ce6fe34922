// One pitch-shifting voice: two read heads half a grain apart sweep through
// the delay line at the shifted speed, each faded in and out by a sin² window
// so that their weights always add to one. When a head runs off its end it
// restarts at the place whose recent past best matches what the other head
// is playing, so the splice lands in phase.
#include <cmath>

#include "plugins/harmonizer/tessarel.h"

namespace tessarel {
namespace {

float windowWeight(const float* window, float phase) {
    const float position = phase * static_cast<float>(kWindowSize);
    std::int32_t j = static_cast<std::int32_t>(position);
    j = j < 0 ? 0 : (j > kWindowSize - 1 ? kWindowSize - 1 : j);
    return window[j] + (window[j + 1] - window[j]) * (position - static_cast<float>(j));
}

// Four-point Catmull-Rom read at `distance` samples behind the newest one.
float readHead(const Tessarel::DelayBuffer& buffer, float distance) {
    const std::int32_t newest = buffer.writeIndex - 1;
    const float whole = std::floor(distance);
    const float fraction = distance - whole;
    std::int32_t i = newest - static_cast<std::int32_t>(whole);
    float t = 0.0f;
    if (fraction > 0.0f) {
        i -= 1;
        t = 1.0f - fraction;
    }
    const float ym1 = buffer.at(i - 1);
    const float y0 = buffer.at(i);
    const float y1 = buffer.at(i + 1);
    const float y2 = buffer.at(i + 2);
    return y0 + t * ((y1 - ym1) * 0.5f +
                     t * ((ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2) + t * ((y0 - y1) * 1.5f + (y2 - ym1) * 0.5f)));
}

}  // namespace

float Tessarel::shiftVoiceTick(ShiftVoice& voice, const DelayBuffer& buffer, const float* window, float ratio,
                               float grain, float baseOffset) {
    const float old = voice.phase;
    float phase = old + (1.0f - ratio) / grain;
    phase -= std::floor(phase);
    if (phase >= 1.0f) phase = 0.0f;  // a tiny negative step rounds up to 1
    voice.phase = phase;

    const float p0 = phase;
    float p1 = phase + 0.5f;
    if (p1 >= 1.0f) p1 -= 1.0f;
    float q = old + 0.5f;
    if (q >= 1.0f) q -= 1.0f;

    if (std::fabs(p0 - old) > 0.5f) realignHead(voice, 0, buffer, p0, p1, grain, baseOffset);
    if (std::fabs(p1 - q) > 0.5f) realignHead(voice, 1, buffer, p0, p1, grain, baseOffset);

    const float head0 = readHead(buffer, baseOffset + p0 * grain + voice.offset[0]);
    const float head1 = readHead(buffer, baseOffset + p1 * grain + voice.offset[1]);
    return windowWeight(window, p0) * head0 + windowWeight(window, p1) * head1;
}

void Tessarel::realignHead(ShiftVoice& voice, int head, const DelayBuffer& buffer, float phase0, float phase1,
                           float grain, float baseOffset) {
    const int otherHead = 1 - head;
    const float phaseHead = head == 0 ? phase0 : phase1;
    const float phaseOther = head == 0 ? phase1 : phase0;
    const std::int32_t radius = voice.radius;
    const std::int32_t length = voice.length;
    const std::int32_t mask = buffer.mask;

    // The candidate offsets keep the head between the newest samples and the
    // far end of the line, with room for the comparison behind it.
    const std::int32_t loMin = 2 - static_cast<std::int32_t>(baseOffset);
    const std::int32_t hiMax = mask - length - static_cast<std::int32_t>(grain + baseOffset) - 4;
    std::int32_t hi = -radius < loMin ? loMin + 2 * radius : radius;
    std::int32_t lo = hiMax < hi ? hiMax - 2 * radius : -radius;
    if (lo < loMin) lo = loMin;
    if (hi > hiMax) hi = hiMax;

    const auto dOther =
        static_cast<std::int32_t>(baseOffset + phaseOther * grain + voice.offset[otherHead]);
    const auto dNew = static_cast<std::int32_t>(baseOffset + phaseHead * grain);
    if (lo >= hi || dOther > mask - length - 3) {
        voice.offset[head] = 0.0f;
        return;
    }

    // The two stretches are copied out of the ring first, so the sums below
    // run over plain arrays; four partial sums keep the adds independent.
    const std::int32_t newest = buffer.writeIndex - 1;
    const std::int32_t span = hi - lo + length;
    float* other = searchScratch_.data.get();
    float* candidates = other + length;
    for (std::int32_t j = 0; j < length; ++j) other[j] = buffer.at(newest - dOther - j);
    for (std::int32_t m = 0; m < span; ++m) candidates[m] = buffer.at(newest - dNew - lo - m);

    // The match is divided by the candidate's own level: a 6 ms window is
    // rarely a whole number of cycles, and the raw product sum then leans
    // towards louder stretches, missing the phase by a few samples and
    // warbling the pitch at every splice.
    auto correlation = [&](std::int32_t k, std::int32_t stride) {
        const float* c = candidates + (k - lo);
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float energy[4] = {1e-12f, 0.0f, 0.0f, 0.0f};
        std::int32_t j = 0;
        for (; j + 3 * stride < length; j += 4 * stride) {
            for (int lane = 0; lane < 4; ++lane) {
                const float x = c[j + lane * stride];
                sum[lane] += other[j + lane * stride] * x;
                energy[lane] += x * x;
            }
        }
        for (; j < length; j += stride) {
            sum[0] += other[j] * c[j];
            energy[0] += c[j] * c[j];
        }
        return ((sum[0] + sum[1]) + (sum[2] + sum[3])) / std::sqrt((energy[0] + energy[1]) + (energy[2] + energy[3]));
    };

    // A coarse pass over every third offset with every second sample, then
    // full sums around its best.
    std::int32_t coarseBest = lo;
    float coarseScore = correlation(lo, 2);
    for (std::int32_t k = lo + 3; k <= hi; k += 3) {
        const float score = correlation(k, 2);
        if (score > coarseScore) {
            coarseScore = score;
            coarseBest = k;
        }
    }
    std::int32_t best = coarseBest;
    bool found = false;
    float bestScore = 0.0f;
    for (std::int32_t k = coarseBest - 2; k <= coarseBest + 2; ++k) {
        if (k < lo || k > hi) continue;
        const float score = correlation(k, 1);
        if (!found || score > bestScore) {
            found = true;
            bestScore = score;
            best = k;
        }
    }
    voice.offset[head] = static_cast<float>(best);
}

}  // namespace tessarel
