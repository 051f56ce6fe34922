// Measurements for plugin tests: spectra, levels, decay, onsets, and a seeded
// random driver. Sound is always measured, never compared with stored renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mpchost {
class Host;
}

namespace testkit {

// ---- spectrum ---------------------------------------------------------------

struct Peak {
    double frequency;  // Hz, refined between bins
    double levelDb;    // relative to the strongest peak (0 for it)
};

// Magnitude spectrum of the whole signal under a 4-term Blackman-Harris window
// (side lobes below -92 dB), zero-padded to at least four times its length.
struct Spectrum {
    double binHz = 0.0;
    std::vector<double> magnitude;
    // Magnitude at the bin nearest to hz.
    double at(double hz) const;
    // Strongest magnitude within [lowHz, highHz].
    double maxIn(double lowHz, double highHz) const;
};
Spectrum magnitudeSpectrum(std::span<const float> samples, double sampleRate);

// Local maxima within floorDb of the strongest, strongest first, at most
// maxPeaks of them. Frequencies are refined by a parabola through the log
// magnitudes of the three bins around each maximum.
std::vector<Peak> spectralPeaks(std::span<const float> samples, double sampleRate,
                                double floorDb = 60.0, std::size_t maxPeaks = 64);
std::vector<Peak> spectralPeaks(const Spectrum& spectrum, double floorDb = 60.0,
                                std::size_t maxPeaks = 64);
// Frequency of the strongest peak (0 for silence).
double strongestFrequency(std::span<const float> samples, double sampleRate);

// ---- levels -----------------------------------------------------------------

double rms(std::span<const float> samples);
double toDb(double linear);  // 20 log10, -inf for 0
float peakAbs(std::span<const float> samples);
bool allFinite(std::span<const float> samples);
bool isSubnormal(float value);
std::size_t countSubnormal(std::span<const float> samples);

// ---- time -------------------------------------------------------------------

// Schroeder's backward-integrated energy decay of an impulse response, in dB
// relative to the total energy (0 dB at sample 0). Two channels add energies.
std::vector<double> schroederDecayDb(std::span<const float> left,
                                     std::span<const float> right = {});
// The decay time to -60 dB extrapolated from a least-squares line over the
// part of the curve between fromDb and toDb; negative when the curve never
// reaches toDb.
double decayTime(std::span<const float> left, std::span<const float> right, double sampleRate,
                 double fromDb = -5.0, double toDb = -35.0);

// Index of the first sample at or after `from` with |x| >= threshold, or -1.
std::ptrdiff_t firstAbove(std::span<const float> samples, float threshold, std::size_t from = 0);
// Indices where |x| reaches threshold after at least minGap samples below it
// (the first crossing always counts).
std::vector<std::size_t> onsets(std::span<const float> samples, float threshold,
                                 std::size_t minGap);

// ---- random -----------------------------------------------------------------

// A small, fast, seedable generator (SplitMix64). Every random test takes its
// seed from seedFor() and prints it, so a failure can be repeated.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // TESTKIT_SEED from the environment when set, else a fresh seed; prints
    // "<what>: seed <n> (TESTKIT_SEED=<n> repeats it)" to standard error.
    static std::uint64_t seedFor(const std::string& what);

    std::uint64_t next();
    double uniform(double low = 0.0, double high = 1.0);
    int integer(int low, int highInclusive);
    bool chance(double probability);
    // Any 32-bit pattern: NaNs, infinities, subnormals and all.
    float anyFloat();
    // A normalized parameter value: 0 or 1 a quarter of the time each, else uniform.
    float normalizedWithEndpoints();
    // An input sample: mostly noise within +-1, sometimes NaN, +-inf, 1e7,
    // subnormals or loud values, when hostile.
    float inputSample(bool hostile);

private:
    std::uint64_t state_;
};

// Drives a plugin loaded in mpchost with random, seeded activity.
class Driver {
public:
    Driver(mpchost::Host& host, Random& random) : host_(host), random_(random) {}

    // Every parameter to a random normalized value (endpoints included).
    void randomParameters();
    // A few random parameters.
    void someParameters(int count);
    void randomProgram();
    // Up to maxEvents random MIDI events at random offsets below frames: notes
    // on and off, controllers (sustain, all notes off, all sound off among
    // them), pitch bend, pressure, program change, and any status byte when
    // anyBytes is set.
    void randomMidi(std::int32_t frames, int maxEvents, bool anyBytes = false);
    // A block size in [low, high], small and large ones favoured.
    std::int32_t randomBlockSize(std::int32_t low = 1, std::int32_t high = 4096);
    // One of 0, 1000, 44100, 48000, 192000 and +inf.
    double randomRate();
    // Fill `channels` buffers of `frames` samples with input.
    void randomInput(std::vector<std::vector<float>>& channels, std::int32_t frames, bool hostile);

private:
    mpchost::Host& host_;
    Random& random_;
};

}  // namespace testkit
