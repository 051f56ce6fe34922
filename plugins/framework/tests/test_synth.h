// A small synthesizer on the framework: the stand-in plugin that tests, the
// demo and mpchost load until the real instruments exist. It also records
// what the framework handed it, for the tests that link it directly.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugins/framework/plugin.h"

namespace testsynth {

enum Param : std::int32_t { Gain, Cutoff, Voices, Wave, Mute, Tune, ParamCount };

class TestSynth : public mpc::Plugin {
public:
    TestSynth();
    ~TestSynth() override;

    void prepare(double rate, std::int32_t maxBlock) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    void parameterChanged(std::int32_t index, float plain) override;

    // What the last block saw.
    mpc::ProcessContext lastContext;
    mpc::MidiEvent seen[mpc::kMidiQueueSize] = {};
    std::int32_t seenCount = 0;
    bool denormalsFlushed = false;
    int prepareCalls = 0;
    double preparedRate = 0.0;
    std::int32_t preparedBlock = 0;
    int resetCalls = 0;
    int changeCalls = 0;
    std::int32_t lastChangedIndex = -1;
    float lastChangedPlain = 0.0f;

    static std::atomic<int> liveInstances;
    static std::atomic<int> constructed;

private:
    double phase_ = 0.0;
    float lowpass_[2] = {0.0f, 0.0f};
    int note_ = -1;
    float velocity_ = 0.0f;
};

}  // namespace testsynth

// The entry point of the stand-in, callable in-process.
mpc::AEffect* testSynthMain(mpc::HostCallback host);
