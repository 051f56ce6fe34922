// Ambrel: stereo reverb with a tempo-synchronised echo, shimmer, freeze,
// ducking and width. All delay memory is one pool of floats, sized by the
// sample rate in prepare; the audio thread never allocates.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/framework/plugin.h"
#include "plugins/framework/smoothed.h"

namespace ambrel {

enum Param : std::int32_t {
    kOut,
    kMix,
    kSize,
    kDecay,
    kPredelay,
    kDamp,
    kLowcut,
    kWidth,
    kDiffusion,
    kShimmer,
    kPitch,
    kDlyLevel,
    kDlyTime,
    kDlySync,
    kDlyFb,
    kDlyTone,
    kDlyDiff,
    kDlySend,
    kModDepth,
    kModRate,
    kFreeze,
    kDuck,
    kDuckRel,
    kPingPong,
    kParamCount
};

inline constexpr int kProgramCount = 12;
inline constexpr int kTankLines = 8;

class Ambrel : public mpc::Plugin {
public:
    struct DelayLine {
        float* buffer = nullptr;
        std::uint32_t mask = 0;
        std::uint32_t write = 0;

        // d samples back from the write index, linearly toward the older sample.
        float read(float d) const {
            const auto i = static_cast<std::uint32_t>(d);
            const float frac = d - static_cast<float>(i);
            float y = buffer[(write - i) & mask];
            if (frac != 0.0f) y += (buffer[(write - i - 1u) & mask] - y) * frac;
            return y;
        }
        void push(float value) {
            buffer[write] = value;
            write = (write + 1u) & mask;
        }
    };

    struct Allpass {
        DelayLine line;
        std::uint32_t delay = 1;

        float process(float x, float g) {
            const float v = line.buffer[(line.write - delay) & line.mask];
            const float t = x + g * v;
            line.push(t);
            return v - g * t;
        }
    };

    struct PitchShifter {
        DelayLine line;
        float window = 0.0f;
        float phase = 0.0f;
        float increment = 0.0f;
    };

    using Smoothed = mpc::Smoothed;

    // Sizes of the pool's buffers in layout order, for tests and diagnostics.
    struct Layout {
        std::array<std::uint32_t, kTankLines> tank{};
        std::uint32_t predelay = 0;
        std::uint32_t echo = 0;
        std::uint32_t shifter = 0;
        std::size_t total = 0;
    };

    Ambrel();
    ~Ambrel() override;

    void prepare(double rate, std::int32_t maxBlock) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    const Layout& layout() const { return layout_; }
    std::size_t poolUsed() const { return used_; }
    std::size_t poolCapacity() const { return capacity_; }
    const float* poolData() const { return pool_; }
    float engineRate() const { return sr_; }
    bool idle() const { return idle_; }
    // The recursive filter states that the end of each block flushes.
    std::array<float, 17> flushedStates() const;

private:
    void updateParameters();
    void snapControls();
    void processIdle(const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames);
    float runNetwork(const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames);
    float pitchShiftTick(float x, PitchShifter& shifter);
    void reservePool(float rate);
    bool layOut(float m);
    void clearFilterStates();
    void clearEchoFilters();

    // Pool: capacity_ floats allocated, used_ of them laid out as buffers.
    float* pool_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t clearedTo_ = 0;
    Layout layout_;

    float sr_ = 44100.0f;
    float m_ = 44.1f;
    double tempo_ = 120.0;
    std::int32_t blockLength_ = 128;

    DelayLine tank_[kTankLines];
    DelayLine predelayL_, predelayR_, echoA_, echoB_;
    PitchShifter shifter_;
    Allpass diffL_[4], diffR_[4], echoDiffA_[2], echoDiffB_[2];

    float tankMax_[kTankLines] = {};
    float predelayMax_ = 0.0f;
    float echoMax_ = 0.0f;
    float echoCompensation_ = 0.0f;

    Smoothed outGain_, dryGain_, wetGain_, echoLevel_, echoSend_, echoFeedback_, tankInput_,
        shimmerAmount_, width_, tankModDepth_, echoModDepth_, predelay_, echoTime_;
    Smoothed lineLength_[kTankLines];

    float freezeTarget_ = 0.0f;
    float freeze_ = 0.0f;

    // Quadrature oscillators: (s, c) rotated by w each sample.
    float s1_ = 0.0f, c1_ = 1.0f, sin1_ = 0.0f, cos1_ = 1.0f;
    float s2_ = 0.0f, c2_ = 1.0f, sin2_ = 0.0f, cos2_ = 1.0f;

    float feedback_[kTankLines] = {};
    float damp_ = 1.0f;
    bool bypassDamping_ = true;
    float lowcut_ = 0.0f;
    float inputDiffusion_ = 0.0f;
    float echoDiffusion_ = 0.0f;
    float tapGain_ = 0.0f;
    float tone_ = 1.0f;
    float echoHighpass_ = 0.0f;
    float shimmerHighpass_ = 0.0f;
    bool pingPong_ = true;
    float duckDepth_ = 0.0f;
    float attack_ = 1.0f;
    float release_ = 1.0f;

    float dampState_[kTankLines] = {};
    float lowcutL_ = 0.0f, lowcutR_ = 0.0f;
    float toneA_ = 0.0f, toneB_ = 0.0f, highA_ = 0.0f, highB_ = 0.0f;
    float shimmerLow_ = 0.0f, shimmerHigh_ = 0.0f;
    float envelope_ = 0.0f;

    bool shimmerActive_ = false;
    bool echoActive_ = false;
    bool idle_ = false;
    std::int64_t silent_ = 0;
};

// An input sample as the engine uses it: silence for anything absurd or
// non-numeric, and never louder than +-8.
inline float guardInput(float x) {
    const float a = std::fabs(x);
    if (!(a > 1e-15f && a < 1e6f)) return 0.0f;
    return x > 8.0f ? 8.0f : (x < -8.0f ? -8.0f : x);
}

// Soft limiter of the output: transparent up to 0.84, then toward +-1;
// absurd or non-numeric values become silence.
inline float softLimit(float y) {
    const float a = std::fabs(y);
    if (a <= 0.84f) return y;
    if (!(a < 1e9f)) return 0.0f;
    const float t = (a - 0.84f) * 6.249999f;
    const float u = t / (t + 1.0f);
    const float out = 0.84f + 0.16000003f * u;
    return y < 0.0f ? -out : out;
}

}  // namespace ambrel

// The library's entry point, callable in-process by tests and benchmarks.
mpc::AEffect* ambrelMain(mpc::HostCallback host);
