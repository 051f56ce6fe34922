// Grizzet's signal chain: controls per block, the chain per sample.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "plugins/crusher/grizzet.h"

namespace grizzet {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kFlushBelow = 1e-15f;

// The coefficient that moves a control most of the way in `seconds`.
float smoothingCoefficient(double seconds, double rate) {
    // Time constant in samples: 20 ms at 44100 Hz is 882, giving about 0.00113 per step.
    const double samples = seconds * rate;
    if (samples <= 1.0) return 1.0f;
    return static_cast<float>(1.0 - std::exp(-1.0 / samples));
}

// A one-pole low-pass coefficient for a cutoff, kept between 20 Hz and 0.45 of the rate.
float lowpassCoefficient(double hz, double rate) {
    // With rates above 1000 Hz the upper limit stays above 20 Hz, so the two bounds cannot cross.
    // The result tops out near 0.94 and never reaches 1, the value process() treats as an open
    // filter.
    hz = std::min(hz, 0.45 * rate);
    hz = std::max(hz, 20.0);
    return static_cast<float>(1.0 - std::exp(-kTwoPi * hz / rate));
}

double clampTo(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// Anything a converter could not have produced (non-numbers, huge values,
// values too small to hear) enters as silence; the rest is kept within -8..8.
float guard(float x) {
    const float magnitude = std::fabs(x);
    // Written as a negated range test because comparisons with NaN are false, so NaN also ends up
    // as silence.
    if (!(magnitude > 1e-15f && magnitude < 1e6f)) return 0.0f;
    return std::clamp(x, -8.0f, 8.0f);
}

// A rational tanh: exact enough for drive, and 1 beyond where it meets 1.
float saturate(float x) {
    // The cutoffs are needed: full drive can bring in 8 * 31.6 = 253, where the fraction below
    // would give about 9 instead of 1.
    if (x > 4.97f) return 1.0f;
    if (x < -4.97f) return -1.0f;
    const float x2 = x * x;
    return x * (135135.0f + x2 * (17325.0f + x2 * (378.0f + x2))) /
           (135135.0f + x2 * (62370.0f + x2 * (3150.0f + 28.0f * x2)));
}

// A parabola shaped like a sine, -1..1 over one phase.
float parabola(float phase) {
    // Phase 0 gives 0, 0.25 gives 1, 0.5 gives 0 and 0.75 gives -1.
    const float x = 1.0f - 2.0f * phase;
    return 4.0f * x * (1.0f - std::fabs(x));
}

// One subtraction is enough to keep the phase below 1, since the increments are a few Hz divided
// by a rate above 1000.
float advance(float phase, float increment) {
    phase += increment;
    if (phase >= 1.0f) phase -= 1.0f;
    return phase;
}

// Zero maps to zero, so the state must be seeded with something else; reset() does that.
std::uint32_t xorshift(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Filter states decaying towards zero would otherwise reach subnormal floats, which many
// processors handle slowly.
void flush(float& x) {
    if (std::fabs(x) < kFlushBelow) x = 0.0f;
}

}  // namespace

void Grizzet::prepare(double sampleRate, std::int32_t) {
    // Zero, tiny, non-finite rates would make every coefficient meaningless.
    rate_ = (std::isfinite(sampleRate) && sampleRate > 1000.0) ? sampleRate : 44100.0;

    const float fast = smoothingCoefficient(0.020, rate_);
    const float medium = smoothingCoefficient(0.030, rate_);
    const float slow = smoothingCoefficient(0.080, rate_);
    outGain_.coefficient = fast;
    mix_.coefficient = fast;
    levels_.coefficient = medium;
    holdStep_.coefficient = medium;
    aaCoef_.coefficient = medium;
    driveGain_.coefficient = fast;
    driveComp_.coefficient = fast;
    driveAmount_.coefficient = fast;
    wowDepth_.coefficient = slow;
    flutterDepth_.coefficient = slow;
    hissAmount_.coefficient = fast;
    toneCoef_.coefficient = medium;

    // The follower closes this share of the gap per sample: 5 ms upwards, 400 ms downwards, so the
    // hiss comes in quickly and lingers.
    attack_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate_)));
    release_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.4 * rate_)));

    // The targets depend on rate_, and snapping must follow them, or the controls would glide in
    // from old values. Audio memory is left alone here; reset() clears it.
    updateParameters();
    snapControls();
}

void Grizzet::reset() {
    for (Channel& c : channel_) {
        std::fill(std::begin(c.line), std::end(c.line), 0.0f);
        c.writeIndex = 0;
        c.aa1 = c.aa2 = 0.0f;
        c.held = 0.0f;
        c.tone1 = c.tone2 = 0.0f;
    }
    // Different seeds keep the hiss of the two sides from being identical, and fixed ones make it
    // repeat after each reset.
    channel_[0].noise = 0x9E3779B9u;
    channel_[1].noise = 0x7F4A7C15u;
    holdPhase_ = 0.0f;
    wowPhase_ = 0.0f;
    flutterPhase1_ = 0.0f;
    flutterPhase2_ = 0.0f;
    follower_ = 0.0f;
    updateParameters();
    snapControls();
    // The first sample after a reset is taken at once.
    holdPhase_ = 1.0f - holdStep_.current;
}

void Grizzet::snapControls() {
    for (Smoothed* s : {&outGain_, &mix_, &levels_, &holdStep_, &aaCoef_, &driveGain_, &driveComp_,
                        &driveAmount_, &wowDepth_, &flutterDepth_, &hissAmount_, &toneCoef_}) {
        s->snap();
    }
}

// Turns the plain parameter values into targets in the units process() uses. Smoothed controls
// only get a new target here; the wow and flutter increments change at once, which is harmless
// because their phases carry on unbroken.
void Grizzet::updateParameters() {
    const double sr = rate_;
    auto plain = [this](Param p) { return static_cast<double>(plainValue(p)); };
    auto percent = [&](Param p) { return clampTo(plain(p) / 100.0, 0.0, 1.0); };

    outGain_.target = static_cast<float>(std::pow(10.0, clampTo(plain(Out), -24.0, 6.0) / 20.0));
    mix_.target = static_cast<float>(percent(Mix));
    // Steps per unit of amplitude on each side of zero: 12 bits give 2048, 1 bit gives 1.
    // Fractional bits fall in between.
    levels_.target = static_cast<float>(std::exp2(clampTo(plain(Bits), 1.0, 16.0) - 1.0));

    // Factors close to a whole number snap to it, so 1.99 holds pairs.
    double r = clampTo(plain(Rate), 1.0, 64.0);
    const double whole = std::round(r);
    if (std::fabs(r - whole) <= 0.02) r = whole;
    // The share of a hold period that passes per sample. A factor of 1.7 gives 0.588, so holds
    // last one or two samples and average 1.7.
    holdStep_.target = static_cast<float>(1.0 / r);

    if (plain(AntiAlias) < 0.5 || r <= 1.05) {
        aaCoef_.target = 1.0f;
    } else {
        // Half the reduced rate: a factor of 2 at 44100 Hz puts the cutoff at 11025 Hz.
        aaCoef_.target = lowpassCoefficient(0.5 * sr / r, sr);
    }

    const double drive = percent(Drive);
    // From 1 at no drive to 31.6 (30 dB) at full drive.
    const double gain = std::pow(10.0, 1.5 * drive);
    driveGain_.target = static_cast<float>(gain);
    // Scales the shaped signal so that an input of 0.5 comes out near 0.5 at any drive. At 20 %
    // the gain is 2.0 and this factor about 0.66.
    driveComp_.target = static_cast<float>(0.5 / std::tanh(0.5 * gain));
    // The shaped signal fades in over the first quarter of the knob, so zero drive is truly
    // undistorted.
    driveAmount_.target = static_cast<float>(std::min(4.0 * drive, 1.0));

    // Depths are in samples. The modulation in process() swings from 0 to twice the depth, so full
    // wow reaches 8 ms and full flutter 0.5 ms.
    wowDepth_.target = static_cast<float>(percent(Wow) * 0.004 * sr);
    flutterDepth_.target = static_cast<float>(percent(Flutter) * 0.00025 * sr);
    // Uniform noise of this peak has an RMS of 0.0316 (-30 dB) at full amount.
    hissAmount_.target = static_cast<float>(percent(Noise) * 0.0316 * 1.7320508);

    const double tone = clampTo(plain(Tone), 500.0, 20000.0);
    toneCoef_.target = tone >= 19500.0 ? 1.0f : lowpassCoefficient(tone, sr);

    wowIncrement_ = static_cast<float>(clampTo(plain(WowRate), 0.1, 8.0) / sr);
    // 6.3 and 9.7 Hz line up again only every 10 seconds, which keeps the flutter from sounding
    // like a single tone.
    flutterIncrement1_ = static_cast<float>(6.3 / sr);
    flutterIncrement2_ = static_cast<float>(9.7 / sr);
}

void Grizzet::process(const mpc::ProcessContext& context) {
    updateParameters();

    const float* inL = context.inputs[0];
    // A mono input feeds both sides.
    const float* inR = context.numInputs >= 2 ? context.inputs[1] : context.inputs[0];
    float* outL = context.outputs[0];
    float* outR = context.numOutputs >= 2 ? context.outputs[1] : context.outputs[0];
    Channel& left = channel_[0];
    Channel& right = channel_[1];
    constexpr float kToUnit = 1.0f / 2147483648.0f;

    for (std::int32_t i = 0; i < context.frames; ++i) {
        const float driveGain = driveGain_.next();
        const float driveComp = driveComp_.next();
        const float driveAmount = driveAmount_.next();

        // Both inputs are read before either output is written, so a host may pass the same
        // buffers for input and output.
        const float dL = guard(inL[i]);
        const float dR = guard(inR[i]);

        const float sL = saturate(dL * driveGain);
        const float sR = saturate(dR * driveGain);
        left.writeIndex = (left.writeIndex + 1) & kLineMask;
        right.writeIndex = (right.writeIndex + 1) & kLineMask;
        // Crossfades from the clean to the shaped sample before it enters the delay line.
        left.line[left.writeIndex] = dL + driveAmount * (driveComp * sL - dL);
        right.line[right.writeIndex] = dR + driveAmount * (driveComp * sR - dR);

        flutterPhase1_ = advance(flutterPhase1_, flutterIncrement1_);
        flutterPhase2_ = advance(flutterPhase2_, flutterIncrement2_);
        wowPhase_ = advance(wowPhase_, wowIncrement_);
        const float flutterDepth = flutterDepth_.next();
        const float wowDepth = wowDepth_.next();
        // The added 1 keeps each term at or above zero, since a negative delay would read ahead of
        // the newest sample.
        float delay = flutterDepth * (1.0f + 0.6f * parabola(flutterPhase1_) + 0.4f * parabola(flutterPhase2_)) +
                      wowDepth * (1.0f + parabola(wowPhase_));
        // The reader also needs the sample one further back, so 8190 is the longest delay that
        // stays inside the 8192-sample line.
        delay = std::clamp(delay, 0.0f, 8190.0f);
        const auto whole = static_cast<std::int32_t>(delay);
        const float fraction = delay - static_cast<float>(whole);
        auto readLine = [whole, fraction](const Channel& c) {
            // The mask wraps negative positions too: write index 3 with a delay of 10 gives -7,
            // which becomes 8185.
            const float a = c.line[(c.writeIndex - whole) & kLineMask];
            const float b = c.line[(c.writeIndex - whole - 1) & kLineMask];
            return a + (b - a) * fraction;
        };
        float yL = readLine(left);
        float yR = readLine(right);

        const float peak = std::max(std::fabs(dL), std::fabs(dR));
        // One follower on the louder side serves both channels, so the hiss stays equally strong
        // left and right.
        follower_ += (follower_ < peak ? attack_ : release_) * (peak - follower_);

        const float hissAmount = hissAmount_.next();
        left.noise = xorshift(left.noise);
        right.noise = xorshift(right.noise);
        // The hiss is at full level from an envelope of 1/8 and fades below it.
        const float hiss = std::min(std::max(8.0f * follower_, 0.0f), 1.0f) * hissAmount;
        // Reading the random bits as a signed number centres the noise on zero. It joins ahead of
        // the filter and the quantizer, so it is crushed along with the signal.
        yL += hiss * static_cast<float>(static_cast<std::int32_t>(left.noise)) * kToUnit;
        yR += hiss * static_cast<float>(static_cast<std::int32_t>(right.noise)) * kToUnit;

        // An open filter (coefficient 1) passes its input bit for bit.
        const float k = aaCoef_.next();
        if (k == 1.0f) {
            // The stages track the signal while open, so closing the filter later starts without a
            // jump.
            left.aa1 = left.aa2 = yL;
            right.aa1 = right.aa2 = yR;
        } else {
            left.aa1 += k * (yL - left.aa1);
            left.aa2 += k * (left.aa1 - left.aa2);
            right.aa1 += k * (yR - right.aa1);
            right.aa2 += k * (right.aa1 - right.aa2);
        }

        holdPhase_ += holdStep_.next();
        const float levels = levels_.next();
        if (holdPhase_ >= 1.0f) {
            const float q = std::clamp(levels, 1.0f, 32768.0f);
            // With 12 bits, 0.3 * 2048 = 614.4 rounds to 614 and is held as 0.2998. The clamp
            // above keeps the divisor at 1 or more.
            left.held = std::round(left.aa2 * q) / q;
            right.held = std::round(right.aa2 * q) / q;
            // Keeping the remainder instead of clearing it is what makes fractional factors
            // average out correctly.
            holdPhase_ -= 1.0f;
            if (holdPhase_ >= 1.0f) holdPhase_ = 0.0f;
        }

        const float t = toneCoef_.next();
        if (t == 1.0f) {
            left.tone1 = left.tone2 = left.held;
            right.tone1 = right.tone2 = right.held;
        } else {
            left.tone1 += t * (left.held - left.tone1);
            left.tone2 += t * (left.tone1 - left.tone2);
            right.tone1 += t * (right.held - right.tone1);
            right.tone2 += t * (right.tone1 - right.tone2);
        }

        const float mix = mix_.next();
        const float gain = outGain_.next();
        // The dry part is the guarded input without the wow and flutter delay. Limiting comes
        // after the gain, so the output cannot exceed 4 in either direction.
        const float oL = std::clamp((dL + mix * (left.tone2 - dL)) * gain, -4.0f, 4.0f);
        const float oR = std::clamp((dR + mix * (right.tone2 - dR)) * gain, -4.0f, 4.0f);
        outL[i] = oL;
        outR[i] = oR;
    }

    // Once per block is enough, as only long decays in silence get this small.
    for (Channel& c : channel_) {
        flush(c.aa1);
        flush(c.aa2);
        flush(c.held);
        flush(c.tone1);
        flush(c.tone2);
    }
    flush(follower_);
}

}  // namespace grizzet
