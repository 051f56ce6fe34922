// Tessarel: a stereo two-voice harmonizer. Two pitch-shifting voices read one
// delay line with crossfaded heads whose restart points follow the waveform,
// pass through a shared tone low-pass and a soft-clipped feedback path, and
// are mixed with the dry input. A small oscilloscope of the output is shown on
// the MPC's screen through 64 display-only parameters written from the audio
// thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "plugins/framework/plugin.h"
#include "plugins/framework/smoothed.h"

namespace tessarel {

enum Param : std::int32_t {
    Out,
    Mix,
    AInt,
    ADet,
    ALvl,
    APan,
    BInt,
    BDet,
    BLvl,
    BPan,
    Spread,
    Feedback,
    Tone,
    Grain,
    Scope,
    SoundParamCount,
    ScopeFirst = SoundParamCount,  // scope0 ... scope63
    ParamCount = ScopeFirst + 64
};

inline constexpr int kScopeCells = 64;
inline constexpr int kScopePoints = kScopeCells + 1;
inline constexpr int kScopeIdle = 441;  // the display value of the idle trace
inline constexpr int kWindowSize = 1024;

using mpc::Smoothed;

// The rate every length is derived from: the host's when it is usable.
double usableRate(double rate);

// What an input sample contributes: nothing when it is not a number, absurdly
// large or too small to matter, otherwise the sample held within +-8.
inline float guardInput(float x) {
    const float magnitude = std::fabs(x);
    if (!(magnitude > 1e-15f && magnitude < 1e6f)) return 0.0f;
    return x > 8.0f ? 8.0f : (x < -8.0f ? -8.0f : x);
}

class Tessarel final : public mpc::Plugin {
public:
    // Storage that keeps what it once had, so a later, smaller (or equal)
    // request is served without touching the allocator on the audio thread.
    template <typename T>
    struct Storage {
        std::unique_ptr<T[]> data;
        std::size_t capacity = 0;
        bool reserve(std::size_t count);
        T& operator[](std::size_t i) { return data[i]; }
        const T& operator[](std::size_t i) const { return data[i]; }
    };

    struct DelayBuffer {
        Storage<float> samples;
        std::int32_t size = 0;
        std::int32_t mask = 0;
        std::int32_t writeIndex = 0;
        float at(std::int32_t index) const { return samples[static_cast<std::size_t>(index & mask)]; }
    };

    struct ShiftVoice {
        float phase = 0.0f;
        float offset[2] = {0.0f, 0.0f};
        std::int32_t radius = 0;  // R: how far a restart may move either way
        std::int32_t length = 0;  // N: samples compared
    };

    class ScopeAnalyzer {
    public:
        // Sizes the buffers for the rate (false when they cannot be had), then resets.
        bool prepare(double rate);
        void reset();
        bool reserve(double rate);

        void feed(float m) {
            const float stored = std::fabs(m) < 1e6f ? m : 0.0f;
            ring_[counter_ & static_cast<std::uint32_t>(mask_)] = stored;
            ++counter_;
            const float magnitude = std::fabs(stored);
            if (magnitude > peak_) peak_ = magnitude;
        }
        bool advance(std::int32_t frames);
        void analyze();
        void resample(double* out, double start) const;

        const std::int32_t* values() const { return values_; }
        float period() const { return period_; }
        std::int32_t gainIndex() const { return gainIndex_; }
        std::int32_t analysisLength() const { return length_; }
        std::int32_t refreshInterval() const { return refreshInterval_; }
        float budget() const { return budget_; }

    private:
        std::int32_t chooseGain() const;

        Storage<float> ring_;
        Storage<float> snapshot_;
        Storage<float> crossings_;
        Storage<float> intervals_;
        Storage<double> prefix_;
        std::uint32_t counter_ = 0;
        std::int32_t mask_ = 0;
        std::int32_t length_ = 64;
        std::int32_t refreshInterval_ = 1;
        std::int32_t since_ = 0;
        std::int32_t silentRefreshes_ = 0;
        std::int32_t silenceLimit_ = 6;
        std::int32_t gainIndex_ = 4;
        std::int32_t lowCount_ = 0;
        float peak_ = 0.0f;
        float envelope_ = 0.0f;
        float budget_ = 64.0f;
        float period_ = 882.0f;
        float minPeriod_ = 110.25f;
        float maxPeriod_ = 2205.0f;
        float defaultPeriod_ = 882.0f;
        bool idleShown_ = false;
        bool hasPrevious_ = false;
        std::int32_t levels_[kScopePoints] = {};
        std::int32_t values_[kScopeCells] = {};
    };

    // The signal path's states, for tests that look for leftovers.
    struct StateView {
        float toneLeft;
        float toneRight;
        float feedbackSample;
    };

    Tessarel();
    ~Tessarel() override;

    void prepare(double sampleRate, std::int32_t maxBlock) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    void updateParameters();
    float shiftVoiceTick(ShiftVoice& voice, const DelayBuffer& buffer, const float* window, float ratio,
                         float grain, float baseOffset);
    void realignHead(ShiftVoice& voice, int head, const DelayBuffer& buffer, float phase0, float phase1,
                     float grain, float baseOffset);
    void publishScope();

    bool ready() const { return ready_; }
    double engineRate() const { return rate_; }
    const ScopeAnalyzer& scope() const { return scope_; }
    const DelayBuffer& delayBuffer() const { return buffer_; }
    StateView states() const { return {toneL_, toneR_, feedbackSample_}; }

private:
    void declareParameters();
    void addPrograms();

    double rate_ = 44100.0;
    bool ready_ = false;  // prepared with buffers of the needed size
    float window_[kWindowSize + 1] = {};
    DelayBuffer buffer_;
    ShiftVoice voiceA_;
    ShiftVoice voiceB_;
    ScopeAnalyzer scope_;
    Storage<float> searchScratch_;  // the stretches a splice search compares

    Smoothed ratioA_, ratioB_, grainA_, grainB_, spread_;
    Smoothed gainAL_, gainAR_, gainBL_, gainBR_;
    Smoothed mix_, outGain_, feedback_;
    float feedbackNorm_ = 1.0f;
    float toneCoef_ = 1.0f;
    float toneL_ = 0.0f;
    float toneR_ = 0.0f;
    float feedbackSample_ = 0.0f;
};

}  // namespace tessarel
