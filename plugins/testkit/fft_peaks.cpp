/*
 * Turns a block of samples into a magnitude spectrum and picks out its peaks. Samples are
 * windowed, padded with zeros and transformed by FFTW; the scaled bins are then searched for local
 * maxima, whose frequency and level are refined between bins. The Spectrum lookups read the same
 * bins directly. Input that cannot be analysed gives an empty spectrum, which the later steps turn
 * into zero or an empty list instead of failing.
 */
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "plugins/testkit/testkit.h"

namespace testkit {

// Reads the bin nearest to hz. Frequencies outside the spectrum are clamped, so they read the
// first or last bin.
double Spectrum::at(double hz) const {
    if (magnitude.empty() || binHz <= 0.0) return 0.0;
    const auto bin = static_cast<std::size_t>(std::clamp(std::lround(hz / binHz), 0L,
                                                         static_cast<long>(magnitude.size() - 1)));
    return magnitude[bin];
}

double Spectrum::maxIn(double lowHz, double highHz) const {
    double best = 0.0;
    if (magnitude.empty() || binHz <= 0.0) return best;
    const long last = static_cast<long>(magnitude.size()) - 1;
    // Rounding outwards keeps a range narrower than a bin from missing everything: with 0.5 Hz
    // bins, 10.2 to 10.3 Hz covers bins 20 and 21.
    const long from = std::clamp(static_cast<long>(std::floor(lowHz / binHz)), 0L, last);
    const long to = std::clamp(static_cast<long>(std::ceil(highHz / binHz)), 0L, last);
    for (long i = from; i <= to; ++i) best = std::max(best, magnitude[static_cast<std::size_t>(i)]);
    return best;
}

Spectrum magnitudeSpectrum(std::span<const float> samples, double sampleRate) {
    Spectrum result;
    const std::size_t n = samples.size();
    if (n < 4 || sampleRate <= 0.0) return result;
    // The size is the first power of two that is at least 4n: 22050 samples give 131072. The
    // padding sets bins closer together, which helps peak interpolation, but does not separate
    // tones any better.
    std::size_t size = 1;
    while (size < 4 * n) size <<= 1;
    double* in = fftw_alloc_real(size);
    fftw_complex* out = fftw_alloc_complex(size / 2 + 1);
    // FFTW_ESTIMATE leaves the arrays untouched while planning; other planning modes may overwrite
    // them.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
    // 4-term Blackman-Harris: far side lobes, so weak partials stay visible.
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    // Dividing by n - 1 puts the last sample at a full turn, so the window is symmetric. The
    // minimum of four samples keeps this from dividing by zero.
    const double step = 2.0 * std::numbers::pi / static_cast<double>(n - 1);
    double windowSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = step * static_cast<double>(i);
        const double w = a0 - a1 * std::cos(t) + a2 * std::cos(2 * t) - a3 * std::cos(3 * t);
        windowSum += w;
        in[i] = w * static_cast<double>(samples[i]);
    }
    std::fill(in + n, in + size, 0.0);
    fftw_execute(plan);
    result.binHz = sampleRate / static_cast<double>(size);
    result.magnitude.resize(size / 2 + 1);
    // Scaled so a full-scale sine reads about 1.
    const double scale = 2.0 / windowSum;
    for (std::size_t k = 0; k <= size / 2; ++k) {
        result.magnitude[k] = std::hypot(out[k][0], out[k][1]) * scale;
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return result;
}

// Returns the peaks loudest first, with levels relative to the loudest, which reads 0 dB. Peaks
// more than floorDb below the strongest bin are dropped: 60 dB keeps those above a thousandth of
// it.
std::vector<Peak> spectralPeaks(const Spectrum& spectrum, double floorDb, std::size_t maxPeaks) {
    std::vector<Peak> peaks;
    const auto& m = spectrum.magnitude;
    if (m.size() < 3) return peaks;
    const double strongest = *std::max_element(m.begin(), m.end());
    if (!(strongest > 0.0)) return peaks;
    const double floor = strongest * std::pow(10.0, -floorDb / 20.0);
    auto db = [](double v) { return 20.0 * std::log10(std::max(v, 1e-300)); };
    for (std::size_t k = 1; k + 1 < m.size(); ++k) {
        // Strict on the left and loose on the right, so two equal top bins count once: in 1, 3, 3,
        // 1 only the first 3 passes.
        if (m[k] < floor || !(m[k] > m[k - 1]) || m[k] < m[k + 1]) continue;
        const double l = db(m[k - 1]), c = db(m[k]), r = db(m[k + 1]);
        const double denom = l - 2.0 * c + r;
        // Vertex of the parabola through three dB values, in bins from k. With l = -6, c = 0 and r
        // = -2, denom is -8, the offset 0.25 towards the louder neighbour and the level 0.25 dB.
        const double offset = denom != 0.0 ? 0.5 * (l - r) / denom : 0.0;
        const double level = c - 0.25 * (l - r) * offset;
        peaks.push_back({(static_cast<double>(k) + offset) * spectrum.binHz, level});
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const Peak& a, const Peak& b) { return a.levelDb > b.levelDb; });
    // Cut only after sorting, so the loudest peaks are the ones kept.
    if (peaks.size() > maxPeaks) peaks.resize(maxPeaks);
    if (!peaks.empty()) {
        const double top = peaks.front().levelDb;
        for (auto& p : peaks) p.levelDb -= top;
    }
    return peaks;
}

std::vector<Peak> spectralPeaks(std::span<const float> samples, double sampleRate, double floorDb,
                                std::size_t maxPeaks) {
    return spectralPeaks(magnitudeSpectrum(samples, sampleRate), floorDb, maxPeaks);
}

// The floor of 200 dB hardly matters because only the loudest peak is kept. Returns 0 when there
// is none, as for silence.
double strongestFrequency(std::span<const float> samples, double sampleRate) {
    const auto peaks = spectralPeaks(samples, sampleRate, 200.0, 1);
    return peaks.empty() ? 0.0 : peaks.front().frequency;
}

}  // namespace testkit
