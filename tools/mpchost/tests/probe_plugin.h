// A bare plugin written straight against the ABI, with no framework in
// between, so the host's side of every call can be checked exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/framework/vst_abi.h"

namespace probe {

// The marker recorded in `calls` for a processReplacing call.
inline constexpr std::int32_t kProcessCall = -1;

struct SeenEvent {
    std::int32_t type;
    std::int32_t byteSize;
    std::int32_t deltaFrames;
    std::uint8_t bytes[3];
};

// What the one live probe instance saw. Reset before each test.
struct Record {
    // How the probe behaves.
    // Automate and send MIDI during each block; parameter 0 at 0.5 or more
    // does the same, for a probe loaded from its library.
    bool sendFromProcess = false;

    // What it saw.
    bool hadCallback = false;
    std::intptr_t versionSeen = -1;
    std::vector<std::int32_t> calls;  // dispatcher opcodes and kProcessCall, in order
    float sampleRate = 0.0f;
    std::intptr_t blockSize = 0;
    std::vector<std::vector<SeenEvent>> eventLists;
    std::int32_t frames = 0;
    bool inputsZero = false;
    std::vector<float> outputsBefore;  // first sample of each output as handed in
    bool timeNull = true;
    mpc::VstTimeInfo time{};
    std::intptr_t sendResult = -1;
    std::string parameterText;
    std::vector<std::uint8_t> chunkIn;
    bool closed = false;
};

Record& record();
void reset();

// The probe's outputs: each block fills channel c with this constant.
float outputLevel(int channel);

mpc::AEffect* probeMain(mpc::HostCallback host);

}  // namespace probe
