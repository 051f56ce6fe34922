// Reset, the block frame around the network, and the idle path that takes
// over once input and tail are silent.
#include <cmath>
#include <cstring>

#include "plugins/reverb/ambrel.h"

namespace ambrel {
namespace {

// How much of the pool one idle block clears: bounded work per block.
constexpr std::size_t kIdleClear = 16384;

// Decaying filter states would otherwise shrink into denormal numbers, which are slow on many
// processors. A NaN fails the comparison and passes through unchanged.
float flushed(float x) { return std::fabs(x) < 1e-15f ? 0.0f : x; }

}  // namespace

void Ambrel::clearEchoFilters() { toneA_ = toneB_ = highA_ = highB_ = 0.0f; }

// Touches filter memories only; the delay lines, oscillators and shifter phase keep their values,
// so reset and processIdle deal with the pool separately.
void Ambrel::clearFilterStates() {
    for (float& st : dampState_) st = 0.0f;
    lowcutL_ = lowcutR_ = 0.0f;
    clearEchoFilters();
    shimmerLow_ = shimmerHigh_ = 0.0f;
    envelope_ = 0.0f;
}

std::array<float, 17> Ambrel::flushedStates() const {
    // Eight damping states and nine single ones make 17. A new recursive state belongs here, in
    // clearFilterStates and in the flush at the end of process.
    return {dampState_[0], dampState_[1], dampState_[2], dampState_[3], dampState_[4], dampState_[5],
            dampState_[6], dampState_[7], lowcutL_,      lowcutR_,      toneA_,        toneB_,
            highA_,        highB_,        shimmerLow_,   shimmerHigh_,  envelope_};
}

void Ambrel::reset() {
    if (used_ > 0) std::memset(pool_, 0, used_ * sizeof(float));
    clearedTo_ = used_;
    shimmerActive_ = false;
    echoActive_ = false;
    idle_ = false;
    shifter_.phase = 0.0f;
    silent_ = 0;
    clearFilterStates();
    // The second oscillator starts at 45 degrees, where sine and cosine are both 0.7071, so the
    // two do not begin in step.
    s1_ = 0.0f;
    c1_ = 1.0f;
    s2_ = 0.70710677f;
    c2_ = 0.70710677f;
    // The first pass sets the targets and snapControls copies them to the current values. The
    // second pass is needed because the feedback and tap gains are computed from the current line
    // lengths and freeze.
    updateParameters();
    snapControls();
    updateParameters();
}

void Ambrel::process(const mpc::ProcessContext& context) {
    const std::int32_t n = context.frames;
    if (n < 1 || used_ == 0) return;
    blockLength_ = n;
    tempo_ = context.tempo;
    updateParameters();

    const float* inL = context.inputs != nullptr && context.numInputs > 0 ? context.inputs[0] : nullptr;
    const float* inR = context.inputs != nullptr && context.numInputs > 1 ? context.inputs[1] : inL;
    float* outL = context.outputs != nullptr && context.numOutputs > 0 ? context.outputs[0] : nullptr;
    float* outR = context.outputs != nullptr && context.numOutputs > 1 ? context.outputs[1] : outL;
    if (outL == nullptr || outR == nullptr) return;

    float inputPeak = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        // The peak is taken from guarded samples, so a NaN or an absurd value counts as silence
        // here just as it does in the network.
        if (inL != nullptr) inputPeak = std::fmax(inputPeak, std::fabs(guardInput(inL[i])));
        if (inR != nullptr) inputPeak = std::fmax(inputPeak, std::fabs(guardInput(inR[i])));
    }

    if (idle_) {
        if (inputPeak < 1e-6f && freezeTarget_ <= 0.0f) {
            processIdle(inL, inR, outL, outR, n);
            return;
        }
        idle_ = false;
    }

    // The current value counts as well as the target, so a shimmer being turned down keeps running
    // until its glide has ended.
    const bool shimmer = shimmerAmount_.target > 0.0f || shimmerAmount_.current > 0.0f;
    if (shimmer && !shimmerActive_) {
        // Start the shifter from silence, not from what it held last time.
        PitchShifter& sh = shifter_;
        std::memset(sh.line.buffer, 0, (sh.line.mask + 1u) * sizeof(float));
        shimmerLow_ = shimmerHigh_ = 0.0f;
        sh.phase = 0.0f;
    }
    shimmerActive_ = shimmer;

    // The echo is heard directly through its level and inside the tank through its send; it may
    // stop only when both have settled at zero.
    const bool echo = !(echoLevel_.current <= 0.0f && echoLevel_.target <= 0.0f && echoSend_.target <= 0.0f &&
                        echoSend_.current <= 0.0f);
    if (!echo && echoActive_) clearEchoFilters();
    echoActive_ = echo;

    const float wetPeak = runNetwork(inL, inR, outL, outR, n);

    for (float& st : dampState_) st = flushed(st);
    lowcutL_ = flushed(lowcutL_);
    lowcutR_ = flushed(lowcutR_);
    toneA_ = flushed(toneA_);
    toneB_ = flushed(toneB_);
    highA_ = flushed(highA_);
    highB_ = flushed(highB_);
    shimmerLow_ = flushed(shimmerLow_);
    shimmerHigh_ = flushed(shimmerHigh_);
    envelope_ = flushed(envelope_);

    // The rotations drift off the unit circle by rounding; pull them back.
    const float k1 = 1.5f - 0.5f * (s1_ * s1_ + c1_ * c1_);
    // One Newton step toward 1/sqrt(s*s + c*c): a squared radius of 1.0002 gives a factor of
    // 0.9999 and returns to about 1. Scaling both parts alike leaves the phase alone.
    s1_ *= k1;
    c1_ *= k1;
    const float k2 = 1.5f - 0.5f * (s2_ * s2_ + c2_ * c2_);
    s2_ *= k2;
    c2_ *= k2;

    // A frozen tail must not go idle, however quiet. The exact test on freeze_ works because
    // updateParameters snaps the glide once it is within 0.001 of its target.
    if (inputPeak < 1e-6f && wetPeak < 1e-5f && freezeTarget_ == 0.0f && freeze_ == 0.0f) {
        silent_ += n;
        const float extra = echoActive_ ? echoTime_.target + 2.0f * echoModDepth_.target : 0.0f;
        // Sound may still be travelling through the predelay or echo line while the output is
        // quiet, so the silence must outlast both plus a quarter second. With a predelay of 1000
        // samples at 44100 Hz and no echo, that is more than 12025 samples.
        if (static_cast<float>(silent_) > predelay_.target + extra + 0.25f * sr_) {
            idle_ = true;
            clearedTo_ = 0;
        }
    } else {
        silent_ = 0;
    }
}

void Ambrel::processIdle(const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
    if (clearedTo_ < used_) {
        // A pool of 40000 floats is cleared over three idle blocks: 16384, 16384 and 7232.
        const std::size_t end = clearedTo_ + kIdleClear < used_ ? clearedTo_ + kIdleClear : used_;
        std::memset(pool_ + clearedTo_, 0, (end - clearedTo_) * sizeof(float));
        clearFilterStates();
        clearedTo_ = end;
    }
    updateParameters();
    snapControls();
    updateParameters();
    const float gain = outGain_.current * dryGain_.current;
    for (std::int32_t i = 0; i < frames; ++i) {
        const float xL = inL != nullptr ? guardInput(inL[i]) : 0.0f;
        const float xR = inR != nullptr ? guardInput(inR[i]) : 0.0f;
        // The dry signal takes the same guard, gains and limiter as in runNetwork, so entering or
        // leaving idle does not change it.
        outL[i] = softLimit(gain * xL);
        outR[i] = softLimit(gain * xR);
    }
}

}  // namespace ambrel
