// The delay pool: every buffer is a power-of-two slice of one allocation,
// sized from the sample rate, laid out in prepare and never shrunk.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "plugins/reverb/ambrel.h"

namespace ambrel {
namespace {

// Sizes and places the engine's delay memory, then derives the rate-dependent limits and smoothing
// coefficients. A Plan is computed first from samples per millisecond, without touching memory, so
// an impossible rate is refused early. The constructor reserves a pool through reservePool, and
// prepare calls layOut, which reuses that block or replaces it with a larger one and cuts it into
// slices. Plan and layOut must visit the buffers in the same order, because slices are matched by
// position alone.
constexpr float kTankMs[kTankLines] = {37.7f, 44.9f, 52.1f, 58.3f, 65.9f, 72.9f, 82.3f, 91.7f};
constexpr float kPredelayMs = 500.0f;
constexpr float kEchoMs = 2701.6f;
// layOut repeats this 46 ms as a literal for the shifter window, so the two must change together.
constexpr float kShifterMs = 46.0f;
// All-passes in pool order: L1, R1, L2, R2, L3, R3, L4, R4, A1, B1, A2, B2.
constexpr float kAllpassMs[12] = {4.71f, 4.43f, 3.59f, 3.83f, 12.73f, 12.07f,
                                  9.31f, 9.83f, 3.13f, 3.41f, 4.37f, 4.09f};
// Eight tank lines, two pre-delays, two echoes and one shifter make 13; the 12 all-passes follow.
constexpr int kBuffers = 13 + 12;

// Far beyond any real rate (192 kHz needs about 1.5 million floats); a
// request above it is refused rather than tried on a small device.
constexpr std::uint64_t kMaxPoolFloats = std::uint64_t{1} << 25;

struct Plan {
    std::uint64_t size[kBuffers] = {};
    std::uint32_t delay[12] = {};
    std::uint64_t total = 0;
};

// trunc(m * ms), or false when that is no sane buffer length.
bool samplesFor(float m, float ms, std::uint64_t& samples) {
    const float x = m * ms;
    // Written as a negated range so that NaN is refused too, before a cast that would be undefined
    // for such values.
    if (!(x >= 0.0f && x < static_cast<float>(kMaxPoolFloats))) return false;
    samples = static_cast<std::uint64_t>(x);
    return true;
}

// Gives 1 for 0 or 1. Callers pass at most 2^25 plus a small margin, so the shift cannot overflow.
std::uint64_t powerOfTwoAtLeast(std::uint64_t n) {
    std::uint64_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

bool plan(float m, Plan& p) {
    std::uint64_t samples = 0;
    int b = 0;
    // Each call fills the next size slot and leaves the unpadded length in samples. The first tank
    // line at 44.1 kHz is 1662 samples, plus 8 is 1670, rounded up to 2048.
    auto line = [&](float ms, std::uint64_t extra) {
        if (!samplesFor(m, ms, samples)) return false;
        p.size[b++] = powerOfTwoAtLeast(samples + extra);
        return true;
    };
    for (float ms : kTankMs) {
        if (!line(ms, 8)) return false;
    }
    if (!line(kPredelayMs, 8) || !line(kPredelayMs, 8) || !line(kEchoMs, 8) || !line(kEchoMs, 8) ||
        !line(kShifterMs, 8)) {
        return false;
    }
    for (int a = 0; a < 12; ++a) {
        if (!line(kAllpassMs[a], 2)) return false;
        // Reads the length the lambda just stored; a delay is at least one sample even at very low
        // rates.
        p.delay[a] = static_cast<std::uint32_t>(samples < 1 ? 1 : samples);
    }
    p.total = 0;
    for (std::uint64_t size : p.size) p.total += size;
    return p.total <= kMaxPoolFloats;
}

}  // namespace

Ambrel::~Ambrel() { delete[] pool_; }

// Overwrites pool_ without freeing it, so it may run only while no pool is held. A failed
// allocation leaves capacity_ at 0, and layOut then tries again.
void Ambrel::reservePool(float rate) {
    Plan p;
    if (!plan(rate * 0.001f, p)) return;
    const auto count = static_cast<std::size_t>(p.total);
    pool_ = new (std::nothrow) float[count]();
    capacity_ = pool_ != nullptr ? count : 0;
}

bool Ambrel::layOut(float m) {
    // Reset before anything can fail, so a refused rate leaves poolUsed at 0.
    used_ = 0;
    clearedTo_ = 0;
    layout_ = {};
    Plan p;
    if (!plan(m, p)) return false;
    const auto total = static_cast<std::size_t>(p.total);
    if (total > capacity_) {
        // Allocated before the old block is released, so a failure keeps the old pool and its
        // capacity.
        float* grown = new (std::nothrow) float[total]();
        if (grown == nullptr) return false;
        delete[] pool_;
        pool_ = grown;
        capacity_ = total;
    }

    float* next = pool_;
    int b = 0;
    auto take = [&](DelayLine& line) {
        const auto size = static_cast<std::uint32_t>(p.size[b++]);
        line.buffer = next;
        // Works as a wrap mask only because sizes are powers of two: 2048 gives 2047.
        line.mask = size - 1u;
        line.write = 0;
        next += size;
        return size;
    };
    for (int k = 0; k < kTankLines; ++k) {
        layout_.tank[static_cast<std::size_t>(k)] = take(tank_[k]);
        // Leaves four samples and one millisecond of headroom: 2048 at 44.1 kHz gives 2044 - 44.1
        // = 1999.9.
        tankMax_[k] = static_cast<float>(layout_.tank[static_cast<std::size_t>(k)] - 4u) - m;
    }
    layout_.predelay = take(predelayL_);
    take(predelayR_);
    layout_.echo = take(echoA_);
    take(echoB_);
    layout_.shifter = take(shifter_.line);
    Allpass* allpasses[12] = {&diffL_[0],     &diffR_[0],     &diffL_[1],     &diffR_[1],
                              &diffL_[2],     &diffR_[2],     &diffL_[3],     &diffR_[3],
                              &echoDiffA_[0], &echoDiffB_[0], &echoDiffA_[1], &echoDiffB_[1]};
    for (int a = 0; a < 12; ++a) {
        take(allpasses[a]->line);
        allpasses[a]->delay = p.delay[a];
    }
    layout_.total = total;
    used_ = total;

    predelayMax_ = static_cast<float>(layout_.predelay - 4u);
    echoMax_ = static_cast<float>(layout_.echo - 4u) - 1.6f * m;
    shifter_.window = std::fmin(46.0f * m, static_cast<float>(layout_.shifter - 4u));
    shifter_.phase = 0.0f;
    shifter_.increment = 0.0f;
    // At 44.1 kHz this is 138 + 192 = 330 samples.
    echoCompensation_ = static_cast<float>(echoDiffA_[0].delay) + static_cast<float>(echoDiffA_[1].delay);
    return true;
}

void Ambrel::prepare(double rate, std::int32_t /*maxBlock*/) {
    // A non-finite rate is no rate at all; one beyond float range cannot be
    // laid out and is refused below.
    const bool given = std::isfinite(rate) && rate > 1000.0;
    // The limit is strict: 1000 Hz falls back to 44100, while 1001 Hz is kept.
    sr_ = given ? static_cast<float>(rate < static_cast<double>(FLT_MAX) ? rate : static_cast<double>(FLT_MAX))
                : 44100.0f;
    m_ = sr_ * 0.001f;
    if (!layOut(m_)) {
        mpc::logMessage("Ambrel: no delay memory for a sample rate of %g Hz; output stays silent", rate);
    }

    // One-pole coefficient for a time constant in seconds: 0.02 s at 44.1 kHz is 882 samples,
    // giving about 0.00113.
    auto coefficient = [this](float seconds) {
        const float x = sr_ * seconds;
        return x <= 1.0f ? 1.0f : 1.0f - std::exp(-1.0f / x);
    };
    for (Smoothed* s : {&outGain_, &dryGain_, &wetGain_, &echoLevel_, &echoSend_, &echoFeedback_, &tankInput_,
                        &shimmerAmount_, &width_}) {
        s->coefficient = coefficient(0.02f);
    }
    tankModDepth_.coefficient = coefficient(0.06f);
    echoModDepth_.coefficient = coefficient(0.06f);
    predelay_.coefficient = coefficient(0.08f);
    echoTime_.coefficient = coefficient(0.09f);
    for (Smoothed& s : lineLength_) s.coefficient = coefficient(0.12f);
    // The same formula with a 3 ms time constant.
    attack_ = 1.0f - std::exp(-333.3333f / sr_);

    updateParameters();
    snapControls();
    updateParameters();
}

}  // namespace ambrel
