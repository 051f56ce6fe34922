// Tessarel's engine: preparing and clearing its memory, the per-block
// parameter mapping and the signal path of one block.
#include <algorithm>
#include <cmath>
#include <new>

#include "plugins/harmonizer/tessarel.h"

namespace tessarel {
namespace {

// Lengths are indexed with 32-bit integers; a rate that needs more memory
// than that cannot be run.
constexpr double kLargestBuffer = 1073741824.0;  // 2^30 samples

// A time of 0.02 s at 44100 Hz is 882 samples and gives about 0.00113 per step. One sample or less
// returns 1, which also keeps zero out of the division.
float smoothingCoefficient(double rate, double seconds) {
    const double samples = rate * seconds;
    if (samples <= 1.0) return 1.0f;
    return static_cast<float>(1.0 - std::exp(-1.0 / samples));
}

}  // namespace

double usableRate(double rate) {
    // Zero, negative or non-finite rates would make grains of no length and
    // steps of infinite size.
    return std::isfinite(rate) && rate > 1000.0 ? rate : 44100.0;
}

// The new block is zero-filled, takes over the old elements and replaces them only once the
// allocation has worked, so a failure leaves data and capacity as they were. Capacity never
// shrinks.
template <typename T>
bool Tessarel::Storage<T>::reserve(std::size_t count) {
    if (count <= capacity) return true;
    std::unique_ptr<T[]> grown(new (std::nothrow) T[count]());
    if (!grown) return false;
    for (std::size_t i = 0; i < capacity; ++i) grown[i] = data[i];
    data = std::move(grown);
    capacity = count;
    return true;
}

// The body of reserve lives in this source file, so an element type used by the other sources
// needs its instantiation here.
template struct Tessarel::Storage<float>;
template struct Tessarel::Storage<double>;

void Tessarel::prepare(double sampleRate, std::int32_t /*maxBlock*/) {
    const double rate = usableRate(sampleRate);
    const double radius = std::trunc(rate / 100.0);
    const double length = std::trunc(0.006 * rate);
    // The 0.32 s covers the longest grain, 100 ms stretched to twice its length, plus the largest
    // spread of 120 ms. At 44100 Hz the sum is 441 + 14112 + 264 + 16 = 14833, which rounds up to
    // 16384.
    const double needed = radius + std::trunc(0.32 * rate) + length + 16.0;

    // A power of two lets indexes wrap with a mask. The second test ends the doubling for huge
    // rates, and fits then turns false.
    double size = 1.0;
    while (size < needed && size <= kLargestBuffer) size *= 2.0;
    const bool fits = size <= kLargestBuffer && 0.1 * rate <= kLargestBuffer;
    // The search compares one stretch with 2R + 1 candidates of N samples.
    const double scratch = 2.0 * radius + 2.0 * length + 8.0;
    // The order matters: fits is tested first, so no oversized double is converted to an integer.
    if (!fits || !buffer_.samples.reserve(static_cast<std::size_t>(size)) ||
        !searchScratch_.reserve(static_cast<std::size_t>(scratch)) || !scope_.prepare(rate)) {
        // Without its memory the plugin stays silent rather than touching
        // buffers of the wrong size.
        ready_ = false;
        mpc::logMessage("Tessarel: cannot allocate buffers for %.0f Hz", rate);
        return;
    }

    rate_ = rate;
    const auto newSize = static_cast<std::int32_t>(size);
    // Only cells beyond the previous size are cleared; earlier audio and the filter and feedback
    // states stay until reset.
    for (std::int32_t i = buffer_.size; i < newSize; ++i) buffer_.samples[static_cast<std::size_t>(i)] = 0.0f;
    buffer_.size = newSize;
    buffer_.mask = newSize - 1;
    buffer_.writeIndex = 0;

    for (ShiftVoice* voice : {&voiceA_, &voiceB_}) {
        voice->phase = 0.0f;
        voice->offset[0] = 0.0f;
        voice->offset[1] = 0.0f;
        voice->radius = static_cast<std::int32_t>(radius);
        voice->length = static_cast<std::int32_t>(length);
    }

    const float slow = smoothingCoefficient(rate, 0.04);
    const float fast = smoothingCoefficient(rate, 0.02);
    for (Smoothed* s : {&ratioA_, &ratioB_, &grainA_, &grainB_, &spread_}) s->coefficient = slow;
    for (Smoothed* s : {&gainAL_, &gainAR_, &gainBL_, &gainBR_, &mix_, &outGain_, &feedback_}) s->coefficient = fast;
    ready_ = true;
}

void Tessarel::reset() {
    if (!ready_) return;
    std::fill_n(buffer_.samples.data.get(), buffer_.size, 0.0f);
    buffer_.writeIndex = 0;
    for (ShiftVoice* voice : {&voiceA_, &voiceB_}) {
        voice->phase = 0.0f;
        voice->offset[0] = 0.0f;
        voice->offset[1] = 0.0f;
    }
    feedbackSample_ = 0.0f;
    toneL_ = 0.0f;
    toneR_ = 0.0f;
    scope_.reset();
    updateParameters();
    for (Smoothed* s : {&ratioA_, &ratioB_, &grainA_, &grainB_, &spread_, &gainAL_, &gainAR_, &gainBL_, &gainBR_,
                        &mix_, &outGain_, &feedback_}) {
        s->snap();
    }
}

// Sets targets only, apart from feedbackNorm_, which takes effect at once; process then advances
// the smoothers sample by sample.
void Tessarel::updateParameters() {
    const float rate = static_cast<float>(rate_);
    // The interval is rounded to whole semitones, the detune is not: 7 st and +5 ct give 2^(7.05 /
    // 12), about 1.503.
    auto ratioOf = [this](std::int32_t interval, std::int32_t detune) {
        const float a = std::round(plainValue(interval));
        const float d = plainValue(detune);
        return std::exp2((a + d * 0.01f) * 0.083333336f);
    };
    ratioA_.target = ratioOf(AInt, ADet);
    ratioB_.target = ratioOf(BInt, BDet);

    // Downward shifts get longer grains (up to twice as long two octaves
    // down) so that low voices keep their body.
    auto stretch = [](float ratio) { return std::clamp(1.0f / std::sqrt(ratio), 1.0f, 2.0f); };
    const float grain = plainValue(Grain) * 0.001f * rate;
    grainA_.target = grain * stretch(ratioA_.target);
    grainB_.target = grain * stretch(ratioB_.target);
    spread_.target = plainValue(Spread) * 0.001f * rate;

    // Maps -100..100 to 0..pi/2, so cosine and sine keep the summed power constant: the centre
    // gives 0.707 on both sides.
    auto panAngle = [](float pan) { return pan < -100.0f ? 0.0f : (std::min(pan, 100.0f) + 100.0f) * 0.007853982f; };
    const float levelA = plainValue(ALvl) / 100.0f;
    const float levelB = plainValue(BLvl) / 100.0f;
    const float thetaA = panAngle(plainValue(APan));
    const float thetaB = panAngle(plainValue(BPan));
    gainAL_.target = levelA * std::cos(thetaA);
    gainAR_.target = levelA * std::sin(thetaA);
    gainBL_.target = levelB * std::cos(thetaB);
    gainBR_.target = levelB * std::sin(thetaB);

    mix_.target = plainValue(Mix) / 100.0f;
    outGain_.target = std::pow(10.0f, plainValue(Out) * 0.05f);
    feedback_.target = plainValue(Feedback) / 100.0f;

    // Two loud voices in phase would feed back more than they take in.
    const float sum = (plainValue(ALvl) + plainValue(BLvl)) * 0.01f * 0.70710677f;
    // Both levels at 100 % give a sum of 1.414 and a factor of 0.707; a pair whose sum stays at or
    // below 1 is not scaled.
    feedbackNorm_ = sum > 1.0f ? 1.0f / sum : 1.0f;
}

void Tessarel::process(const mpc::ProcessContext& context) {
    if (!ready_) return;
    updateParameters();
    const bool scopeOn = plainValue(Scope) >= 0.5f;

    // A tone of 9000 Hz at 44100 Hz gives an argument of 1.282 and a coefficient of 0.723. The
    // negated test below also turns NaN into zero.
    double argument = 2.0 * M_PI * static_cast<double>(plainValue(Tone)) / usableRate(context.sampleRate);
    if (!(argument > 0.0)) argument = 0.0;
    toneCoef_ = static_cast<float>(std::min(1.0 - std::exp(-argument), 1.0));

    const float* inL = context.inputs[0];
    const float* inR = context.numInputs >= 2 ? context.inputs[1] : context.inputs[0];
    float* outL = context.outputs[0];
    float* outR = context.numOutputs >= 2 ? context.outputs[1] : context.outputs[0];
    const float c = toneCoef_;
    const float limitBase = static_cast<float>(buffer_.size - 4);

    for (std::int32_t i = 0; i < context.frames; ++i) {
        // Both inputs are read before either output is written, so a host may pass the same
        // buffers for input and output.
        const float xL = guardInput(inL[i]);
        const float xR = guardInput(inR[i]);

        buffer_.samples[static_cast<std::size_t>(buffer_.writeIndex)] = (xL + xR) * 0.5f + feedbackSample_;
        buffer_.writeIndex = (buffer_.writeIndex + 1) & buffer_.mask;

        const float spread = spread_.next();
        const float ratioA = ratioA_.next();
        const float grainB = grainB_.next();
        const float grainA = grainA_.next();
        const float a = shiftVoiceTick(voiceA_, buffer_, window_, ratioA, grainA, 2.0f);

        const float ratioB = ratioB_.next();
        float offsetB = spread + 2.0f;
        if (offsetB < 2.0f) offsetB = 2.0f;
        // Keeps offset plus grain within the line's size minus 4, whatever the smoothed values are
        // at this moment.
        if (offsetB > limitBase - grainB) offsetB = limitBase - grainB;
        const float b = shiftVoiceTick(voiceB_, buffer_, window_, ratioB, grainB, offsetB);

        const float gAL = gainAL_.next();
        const float gAR = gainAR_.next();
        const float gBL = gainBL_.next();
        const float gBR = gainBR_.next();
        toneL_ += c * ((a * gAL + b * gBL) - toneL_);
        toneR_ += c * ((a * gAR + b * gBR) - toneR_);

        // The soft clip reaches +-1 at +-1.5 with a flat top, so the loop
        // never gains more than the feedback amount.
        const float v = feedbackNorm_ * (toneL_ + toneR_) * 0.5f;
        float clipped;
        if (v >= 1.5f) {
            clipped = 1.0f;
        } else if (v <= -1.5f) {
            clipped = -1.0f;
        } else {
            // The cubic factor is 4/27: v = 1.5 gives 1.5 - 0.5 = 1, so the curve meets the
            // branches above without a step.
            clipped = v - 0.14814815f * v * v * v;
        }
        const float mix = mix_.next();
        const float gain = outGain_.next();
        // Taken before mix and output gain, so neither changes the strength of the loop.
        feedbackSample_ = clipped * feedback_.next();

        const float left = (xL + (toneL_ - xL) * mix) * gain;
        const float right = (xR + (toneR_ - xR) * mix) * gain;
        outL[i] = left;
        outR[i] = right;
        scope_.feed((left + right) * 0.5f);
    }

    // The scope is fed even while switched off, so its ring is current when it returns; advance
    // runs only while it is on, at most once per block.
    if (scopeOn && scope_.advance(context.frames)) publishScope();
}

}  // namespace tessarel
