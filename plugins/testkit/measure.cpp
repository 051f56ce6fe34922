/*
 * Measures rendered audio and produces the random input that drives a plugin host. The measuring
 * functions are stateless and work on spans of samples, with decay times read from a backward
 * energy sum. Random is a seeded generator whose single state advances with each draw, so the same
 * seed and the same order of calls give the same run. Driver turns those draws into parameters,
 * programs, MIDI, block sizes and input for its host, so adding or moving a draw changes all that
 * follow it for a given seed.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>

#include "plugins/testkit/testkit.h"
#include "tools/mpchost/host.h"

namespace testkit {

// Sums in double so that long renders do not lose small samples to rounding. An empty span gives
// 0.
double rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Zero and negative input give minus infinity, which still compares correctly as quieter than any
// level.
double toDb(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// A NaN sample does not show up here, because std::max keeps the old peak when the comparison
// fails. Use allFinite to detect one.
float peakAbs(std::span<const float> samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

bool allFinite(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
}

bool isSubnormal(float value) { return std::fpclassify(value) == FP_SUBNORMAL; }

std::size_t countSubnormal(std::span<const float> samples) {
    return static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), isSubnormal));
}

// Schroeder's backward integration: each entry is the energy from that sample to the end, in dB
// relative to the whole. The curve starts at 0 dB and cannot rise, which makes it smoother to fit
// than the signal itself. For one channel holding 3, 1 the energies are 10 and 1, giving 0 and -10
// dB.
std::vector<double> schroederDecayDb(std::span<const float> left, std::span<const float> right) {
    const std::size_t n = std::max(left.size(), right.size());
    std::vector<double> curve(n, 0.0);
    double energy = 0.0;
    // Counts down with an unsigned index: the test comes before the decrement, so the loop body
    // last runs with i = 0.
    for (std::size_t i = n; i-- > 0;) {
        // The shorter channel counts as silence past its end.
        const double l = i < left.size() ? left[i] : 0.0;
        const double r = i < right.size() ? right[i] : 0.0;
        energy += l * l + r * r;
        curve[i] = energy;
    }
    const double total = n > 0 ? curve[0] : 0.0;
    for (double& v : curve) {
        // Silence, and any silent tail, becomes minus infinity, avoiding a division by zero or the
        // logarithm of zero.
        v = total > 0.0 && v > 0.0 ? 10.0 * std::log10(v / total)
                                   : -std::numeric_limits<double>::infinity();
    }
    return curve;
}

// Fits a line to the decay curve between its first crossings of fromDb and toDb and extends it to
// 60 dB: a slope of -120 dB per second gives 0.5 s. Returns -1 when the curve does not get down to
// toDb, when both crossings fall on the same sample, or when the slope is not negative.
double decayTime(std::span<const float> left, std::span<const float> right, double sampleRate,
                 double fromDb, double toDb) {
    const auto curve = schroederDecayDb(left, right);
    std::size_t begin = curve.size(), end = curve.size();
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (begin == curve.size() && curve[i] <= fromDb) begin = i;
        if (curve[i] <= toDb) {
            end = i;
            break;
        }
    }
    // At least two points are needed; with one, the slope's denominator would be zero.
    if (end == curve.size() || begin >= end) return -1.0;
    // Least-squares slope of dB over time.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double count = static_cast<double>(end - begin + 1);
    for (std::size_t i = begin; i <= end; ++i) {
        const double x = static_cast<double>(i) / sampleRate;
        sx += x;
        sy += curve[i];
        sxx += x * x;
        sxy += x * curve[i];
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    return slope < 0.0 ? -60.0 / slope : -1.0;
}

// The result counts from the start of the span, not from the given offset, and is -1 if nothing
// reaches the threshold. A sample equal to the threshold counts.
std::ptrdiff_t firstAbove(std::span<const float> samples, float threshold, std::size_t from) {
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= threshold) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::vector<std::size_t> onsets(std::span<const float> samples, float threshold,
                                 std::size_t minGap) {
    std::vector<std::size_t> result;
    // Starting at minGap lets a loud first sample count as an onset. With minGap 3 and loud
    // samples at 0, 2 and 6, only one quiet sample precedes 2 but three precede 6, so the result
    // is 0 and 6.
    std::size_t quiet = minGap;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= threshold) {
            if (quiet >= minGap || result.empty()) result.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return result;
}

// TESTKIT_SEED, when set and not empty, replaces the random seed. The seed is printed either way,
// so a failed run can be repeated.
std::uint64_t Random::seedFor(const std::string& what) {
    std::uint64_t seed = 0;
    if (const char* text = std::getenv("TESTKIT_SEED"); text != nullptr && *text != '\0') {
        // Base 0 accepts decimal and 0x hexadecimal; text that is not a number gives seed 0.
        seed = std::strtoull(text, nullptr, 0);
    } else {
        std::random_device device;
        seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    std::cerr << what << ": seed " << seed << " (TESTKIT_SEED=" << seed << " repeats it)\n";
    return seed;
}

// One step of SplitMix64: the state moves on by a fixed odd constant and the output is a scrambled
// copy of it, so any seed works, zero included.
std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double Random::uniform(double low, double high) {
    // The top 53 bits fill a double's precision exactly, giving a fraction from 0 up to but not
    // including 1.
    return low + (high - low) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
}

// Both ends are included. An empty or reversed range returns low without drawing, so the state
// does not move.
int Random::integer(int low, int highInclusive) {
    if (highInclusive <= low) return low;
    // Widened to 64 bits because the full int range holds 2^32 values, which would overflow an
    // int.
    const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(highInclusive) - low + 1);
    return static_cast<int>(low + static_cast<std::int64_t>(next() % span));
}

bool Random::chance(double probability) { return uniform() < probability; }

// Any 32-bit pattern can come out, so NaN, infinities and subnormals are possible.
float Random::anyFloat() {
    const auto bits = static_cast<std::uint32_t>(next());
    float value;
    static_assert(sizeof value == sizeof bits);
    __builtin_memcpy(&value, &bits, sizeof value);
    return value;
}

// Returns 0 and 1 a quarter of the time each, since a plain uniform draw would hardly ever hit the
// ends of a parameter's range.
float Random::normalizedWithEndpoints() {
    const int pick = integer(0, 3);
    if (pick == 0) return 0.0f;
    if (pick == 1) return 1.0f;
    return static_cast<float>(uniform());
}

float Random::inputSample(bool hostile) {
    // About one hostile sample in a hundred comes from the list. When hostile is false, chance is
    // not called, so the flag also changes which numbers the later draws get.
    if (hostile && chance(0.01)) {
        constexpr float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      1e7f,
                                      -1e7f,
                                      1e-40f,
                                      -1e-42f,
                                      std::numeric_limits<float>::denorm_min(),
                                      8.0f,
                                      -20.0f};
        return specials[integer(0, static_cast<int>(std::size(specials)) - 1)];
    }
    return static_cast<float>(uniform(-1.0, 1.0));
}

void Driver::randomParameters() {
    for (std::int32_t i = 0; i < host_.numParams(); ++i) {
        host_.setParameter(i, random_.normalizedWithEndpoints());
    }
}

// Picks with repetition, so one parameter may be set several times and fewer than count may
// change.
void Driver::someParameters(int count) {
    const std::int32_t n = host_.numParams();
    if (n <= 0) return;
    for (int k = 0; k < count; ++k) {
        host_.setParameter(random_.integer(0, n - 1), random_.normalizedWithEndpoints());
    }
}

void Driver::randomProgram() {
    const std::int32_t n = host_.numPrograms();
    if (n > 0) host_.setProgram(random_.integer(0, n - 1));
}

// Queues 0 to maxEvents events at random offsets, in no particular time order. Of the regular
// events, three in ten are note-ons and two in ten note-offs; controllers, pitch bend, channel
// pressure, key pressure and program changes get one in ten each. With anyBytes, about a fifth are
// three arbitrary bytes, including invalid status bytes.
void Driver::randomMidi(std::int32_t frames, int maxEvents, bool anyBytes) {
    const int count = random_.integer(0, maxEvents);
    for (int e = 0; e < count; ++e) {
        const std::int32_t offset = frames > 1 ? random_.integer(0, frames - 1) : 0;
        auto byte = [&] { return static_cast<std::uint8_t>(random_.integer(0, 127)); };
        const auto channel = static_cast<std::uint8_t>(random_.integer(0, 15));
        if (anyBytes && random_.chance(0.2)) {
            host_.queueMidi(offset, static_cast<std::uint8_t>(random_.integer(0, 255)),
                            static_cast<std::uint8_t>(random_.integer(0, 255)),
                            static_cast<std::uint8_t>(random_.integer(0, 255)));
            continue;
        }
        switch (random_.integer(0, 9)) {
        case 0:
        case 1:
        case 2:
            // The velocity starts at 1 because MIDI treats a note-on with velocity 0 as a
            // note-off.
            host_.noteOn(offset, byte(), static_cast<std::uint8_t>(random_.integer(1, 127)), channel);
            break;
        case 3:
        case 4:
            host_.noteOff(offset, byte(), channel);
            break;
        case 5: {
            // Controller 64, the sustain pedal, is listed twice to be drawn twice as often.
            constexpr std::uint8_t controllers[] = {1, 7, 64, 64, 120, 121, 123, 74};
            host_.queueMidi(offset, static_cast<std::uint8_t>(0xB0 | channel),
                            controllers[random_.integer(0, 7)], byte());
            break;
        }
        case 6:
            host_.queueMidi(offset, static_cast<std::uint8_t>(0xE0 | channel), byte(), byte());
            break;
        case 7:
            host_.queueMidi(offset, static_cast<std::uint8_t>(0xD0 | channel), byte(), 0);
            break;
        case 8:
            host_.queueMidi(offset, static_cast<std::uint8_t>(0xA0 | channel), byte(), byte());
            break;
        default:
            host_.queueMidi(offset, static_cast<std::uint8_t>(0xC0 | channel), byte(), 0);
            break;
        }
    }
}

// A quarter of the draws stay within 16 of low, a quarter within 16 of high, and the rest fall
// anywhere between. For 1 to 512 the first two cases cover 1 to 17 and 496 to 512.
std::int32_t Driver::randomBlockSize(std::int32_t low, std::int32_t high) {
    switch (random_.integer(0, 3)) {
    case 0:
        return random_.integer(low, std::min(high, low + 16));
    case 1:
        return random_.integer(std::max(low, high - 16), high);
    default:
        return random_.integer(low, high);
    }
}

// Mixes usual rates with 0, 1000 and infinity, so a plugin also has to cope with rates it cannot
// use.
double Driver::randomRate() {
    constexpr double rates[] = {0.0, 1000.0, 44100.0, 48000.0, 192000.0,
                                std::numeric_limits<double>::infinity()};
    return rates[random_.integer(0, 5)];
}

void Driver::randomInput(std::vector<std::vector<float>>& channels, std::int32_t frames,
                         bool hostile) {
    for (auto& channel : channels) {
        // A negative frame count is taken as 0; cast to size_t as it is, it would ask for an
        // enormous buffer.
        channel.resize(static_cast<std::size_t>(std::max(frames, 0)));
        for (float& x : channel) x = random_.inputSample(hostile);
    }
}

}  // namespace testkit
