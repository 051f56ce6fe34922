// The waveform display: every 50 ms the last 100 ms of output are searched for
// a stretch that starts at a rising zero crossing and spans two to four
// cycles; it is reduced to 65 points on a 21-level grid with automatic gain,
// and each of the 64 segments between neighbouring points becomes one display
// value (21 * left level + right level; 441 is the idle trace). Changed values
// go to the host as automation from the audio thread, so a budget keeps the
// number of such calls to about 25 per refresh.
#include <algorithm>
#include <cmath>

#include "plugins/harmonizer/tessarel.h"

namespace tessarel {
namespace {

constexpr float kQuietPeak = 3.2e-4f;
constexpr float kBudgetMax = 64.0f;
constexpr float kBudgetRefill = 25.0f;
constexpr int kMaxCandidates = 8;
constexpr int kZeroLevel = 10;
constexpr int kTopLevel = 20;

float gainOf(std::int32_t index) { return std::exp2(-static_cast<float>(index) / 4.0f); }

double toLevel(double y, double g) {
    const double v = (y + 2.0 * g) * (10.0 / (2.0 * g));
    return v < 0.0 ? 0.0 : (v > kTopLevel ? kTopLevel : v);
}

struct Lengths {
    std::int32_t analysis;
    std::int32_t ring;
};

Lengths lengthsFor(double rate) {
    std::int32_t analysis = static_cast<std::int32_t>(std::trunc(0.1 * rate));
    if (analysis < 64) analysis = 64;
    std::int32_t ring = 1;
    while (ring < analysis) ring *= 2;
    return {analysis, ring};
}

}  // namespace

bool Tessarel::ScopeAnalyzer::reserve(double rate) {
    const Lengths n = lengthsFor(rate);
    const auto analysis = static_cast<std::size_t>(n.analysis);
    return ring_.reserve(static_cast<std::size_t>(n.ring)) && snapshot_.reserve(analysis) &&
           crossings_.reserve(analysis) && intervals_.reserve(analysis) && prefix_.reserve(analysis);
}

bool Tessarel::ScopeAnalyzer::prepare(double rate) {
    if (!reserve(rate)) return false;
    const Lengths n = lengthsFor(rate);
    length_ = n.analysis;
    mask_ = n.ring - 1;
    refreshInterval_ = static_cast<std::int32_t>(std::lround(rate / 20.0));
    if (refreshInterval_ < 1) refreshInterval_ = 1;
    minPeriod_ = static_cast<float>(0.0025 * rate);
    maxPeriod_ = static_cast<float>(0.05 * rate);
    defaultPeriod_ = static_cast<float>(0.02 * rate);
    reset();
    return true;
}

void Tessarel::ScopeAnalyzer::reset() {
    std::fill_n(ring_.data.get(), static_cast<std::size_t>(mask_) + 1, 0.0f);
    counter_ = 0;
    since_ = 0;
    silentRefreshes_ = 0;
    lowCount_ = 0;
    peak_ = 0.0f;
    envelope_ = 0.0f;
    gainIndex_ = 4;
    budget_ = kBudgetMax;
    period_ = defaultPeriod_;
    idleShown_ = false;
    hasPrevious_ = false;
    std::fill(std::begin(levels_), std::end(levels_), kZeroLevel);
    std::fill(std::begin(values_), std::end(values_), kScopeIdle);
}

bool Tessarel::ScopeAnalyzer::advance(std::int32_t frames) {
    since_ += frames;
    if (since_ < refreshInterval_) return false;
    const float peak = peak_;
    peak_ = 0.0f;
    since_ %= refreshInterval_;

    if (peak < kQuietPeak) {
        // The idle trace is published once, after 0.3 s of quiet, not on
        // every short pause.
        if (idleShown_) return false;
        ++silentRefreshes_;
        if (silentRefreshes_ < silenceLimit_) return false;
        std::fill(std::begin(levels_), std::end(levels_), kZeroLevel);
        std::fill(std::begin(values_), std::end(values_), kScopeIdle);
        idleShown_ = true;
        hasPrevious_ = false;
        return true;
    }

    silentRefreshes_ = 0;
    budget_ = std::min(budget_ + kBudgetRefill, kBudgetMax);
    if (budget_ < 0.0f && !idleShown_) return false;
    idleShown_ = false;
    std::int32_t before[kScopeCells];
    std::copy(std::begin(values_), std::end(values_), before);
    analyze();
    for (int j = 0; j < kScopeCells; ++j) {
        if (values_[j] != before[j]) budget_ -= 1.0f;
    }
    return true;
}

void Tessarel::ScopeAnalyzer::resample(double* out, double start) const {
    const std::int32_t n = length_;
    const double step = static_cast<double>(period_) / 64.0;
    const double last = static_cast<double>(n - 1);
    // The mean of the linearly interpolated signal over each point's span,
    // from the running integral, so short periods are not aliased.
    auto integral = [this, n](double q) {
        std::int32_t j = static_cast<std::int32_t>(q);
        if (j > n - 2) j = n - 2;
        const double f = q - j;
        const double s0 = snapshot_[static_cast<std::size_t>(j)];
        const double s1 = snapshot_[static_cast<std::size_t>(j + 1)];
        return prefix_[static_cast<std::size_t>(j)] + s0 * f + (s1 - s0) * f * f / 2.0;
    };
    for (int i = 0; i < kScopePoints; ++i) {
        const double centre = start + step * i;
        const double lo = std::max(centre - step / 2.0, 0.0);
        const double hi = std::min(centre + step / 2.0, last);
        if (hi - lo > 0.001) {
            out[i] = (integral(hi) - integral(lo)) / (hi - lo);
        } else {
            std::int32_t j = static_cast<std::int32_t>(std::clamp(centre, 0.0, last));
            if (j > n - 2) j = n - 2;
            const double s0 = snapshot_[static_cast<std::size_t>(j)];
            const double s1 = snapshot_[static_cast<std::size_t>(j + 1)];
            out[i] = s0 + (s1 - s0) * (centre - j);
        }
    }
}

std::int32_t Tessarel::ScopeAnalyzer::chooseGain() const {
    for (std::int32_t i = 0; i < 28; ++i) {
        if (1.8f * gainOf(i + 1) < envelope_) return i;
    }
    return 28;
}

void Tessarel::ScopeAnalyzer::analyze() {
    const std::int32_t n = length_;
    float* s = snapshot_.data.get();
    float e = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        s[i] = ring_[(counter_ - static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(i)) &
                     static_cast<std::uint32_t>(mask_)];
        e = std::max(e, std::fabs(s[i]));
    }
    prefix_[0] = 0.0;
    for (std::int32_t i = 1; i < n; ++i) {
        prefix_[static_cast<std::size_t>(i)] =
            prefix_[static_cast<std::size_t>(i - 1)] + (static_cast<double>(s[i - 1]) + s[i]) * 0.5;
    }

    // Rising crossings count only after the signal went clearly negative, so
    // noise around zero does not make a crossing of every wiggle.
    std::int32_t k = 0;
    bool armed = false;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        if (s[i + 1] < -0.25f * e) {
            armed = true;
        } else if (s[i] < 0.0f && armed && s[i + 1] >= 0.0f) {
            crossings_[static_cast<std::size_t>(k++)] = static_cast<float>(i) + s[i] / (s[i] - s[i + 1]);
            armed = false;
        }
    }

    if (k >= 3) {
        float* gaps = intervals_.data.get();
        for (std::int32_t i = 0; i + 1 < k; ++i) {
            gaps[i] = crossings_[static_cast<std::size_t>(i + 1)] - crossings_[static_cast<std::size_t>(i)];
        }
        const std::int32_t middle = (k - 1) / 2;
        std::nth_element(gaps, gaps + middle, gaps + (k - 1));
        const float t = gaps[middle];
        // Keep the stretch while it still spans two to four cycles, so the
        // trace does not jump between lengths.
        if (period_ < 2.0f * t || period_ > 4.0f * t) period_ = std::min(std::max(3.0f * t, minPeriod_), maxPeriod_);
    }

    const float latest = static_cast<float>(n - 1) - period_;
    double start = latest;
    const double g = gainOf(gainIndex_);
    double points[kScopePoints];
    if (k >= 1) {
        int considered = 0;
        double bestScore = 0.0;
        for (std::int32_t i = k - 1; i >= 0 && considered < kMaxCandidates; --i) {
            const float x = crossings_[static_cast<std::size_t>(i)];
            if (x > latest) continue;
            ++considered;
            if (!hasPrevious_) {
                start = x;
                break;
            }
            // The crossing whose stretch looks most like what is shown keeps
            // the trace still.
            resample(points, x);
            double score = 0.0;
            for (int p = 0; p < kScopePoints; ++p) score += std::fabs(toLevel(points[p], g) - levels_[p]);
            if (considered == 1 || score < bestScore) {
                bestScore = score;
                start = x;
            }
        }
    }
    resample(points, start);

    float d = 0.0f;
    for (double y : points) d = std::max(d, static_cast<float>(std::fabs(y)));
    envelope_ = hasPrevious_ ? std::max(d, 0.95f * envelope_) : d;
    const float current = gainOf(gainIndex_);
    if (envelope_ > 1.8f * current || !hasPrevious_) {
        gainIndex_ = chooseGain();
        lowCount_ = 0;
    } else if (envelope_ < 1.2f * current) {
        // Shrink the range only after a sustained quiet stretch.
        const std::int32_t before = lowCount_;
        ++lowCount_;
        if (before > 6) {
            gainIndex_ = chooseGain();
            lowCount_ = 0;
        }
    } else {
        lowCount_ = 0;
    }

    const double shown = gainOf(gainIndex_);
    for (int p = 0; p < kScopePoints; ++p) {
        const double v = toLevel(points[p], shown);
        if (!hasPrevious_ || std::fabs(v - levels_[p]) > 0.75) {
            levels_[p] = std::clamp(static_cast<std::int32_t>(std::round(v)), 0, kTopLevel);
        }
    }
    for (int j = 0; j < kScopeCells; ++j) values_[j] = 21 * levels_[j] + levels_[j + 1];
    hasPrevious_ = true;
}

void Tessarel::publishScope() {
    const std::int32_t* values = scope_.values();
    for (int j = 0; j < kScopeCells; ++j) {
        const std::int32_t index = ScopeFirst + j;
        if (static_cast<std::int32_t>(std::lround(plainValue(index))) == values[j]) continue;
        const mpc::ParamDesc& desc = params[static_cast<std::size_t>(index)];
        setParameterNormalized(index, desc.toNormalized(static_cast<float>(values[j])));
        if (hostCallback != nullptr && effect != nullptr) {
            hostCallback(effect, mpc::audioMasterAutomate, index, 0, nullptr, normalizedValue(index));
        }
    }
}

}  // namespace tessarel
