// Grizzet: a stereo lo-fi effect. Drive, wow and flutter, hiss that follows the
// input, an anti-alias low-pass, sample-and-hold rate reduction with bit
// quantization and a tone low-pass, mixed with the dry signal.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "plugins/framework/plugin.h"
#include "plugins/framework/smoothed.h"

namespace grizzet {

enum Param : std::int32_t {
    Out,
    Mix,
    Bits,
    Rate,
    AntiAlias,
    Drive,
    WowRate,
    Wow,
    Flutter,
    Noise,
    Tone,
    ParamCount
};

using mpc::Smoothed;

class Grizzet final : public mpc::Plugin {
public:
    static constexpr std::int32_t kLineSize = 8192;  // a power of two: indexing is a mask
    static constexpr std::int32_t kLineMask = kLineSize - 1;

    Grizzet();
    ~Grizzet() override;

    void prepare(double sampleRate, std::int32_t maxBlock) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

private:
    void declareParameters();
    void addPrograms();
    void updateParameters();
    void snapControls();

    struct Channel {
        float line[kLineSize] = {};
        std::int32_t writeIndex = 0;
        float aa1 = 0.0f, aa2 = 0.0f;  // anti-alias low-pass stages
        float held = 0.0f;
        float tone1 = 0.0f, tone2 = 0.0f;
        std::uint32_t noise = 0;
    };

    double rate_ = 44100.0;  // the host's rate when usable, else 44100

    Smoothed outGain_, mix_, levels_, holdStep_, aaCoef_;
    Smoothed driveGain_, driveComp_, driveAmount_;
    Smoothed wowDepth_, flutterDepth_, hissAmount_, toneCoef_;

    float wowIncrement_ = 0.0f;
    float flutterIncrement1_ = 0.0f;
    float flutterIncrement2_ = 0.0f;
    float attack_ = 1.0f;
    float release_ = 1.0f;

    Channel channel_[2];
    float holdPhase_ = 0.0f;
    float wowPhase_ = 0.0f;
    float flutterPhase1_ = 0.0f;
    float flutterPhase2_ = 0.0f;
    float follower_ = 0.0f;
};

}  // namespace grizzet
