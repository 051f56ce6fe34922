// mpchost: a small VST2 host standing in for the MPC software. It loads a
// plugin library (or takes an entry function linked into the caller), drives
// it the way the MPC does, and records what the plugin asks of the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugins/framework/vst_abi.h"

namespace mpchost {

using EntryProc = mpc::AEffect* (*)(mpc::HostCallback);

// What the host answers to audioMasterGetTime.
struct Transport {
    bool available = true;  // false: the host answers null
    double tempo = 120.0;
    double ppqPos = 0.0;
    double barStartPos = 0.0;
    double cycleStart = 0.0;
    double cycleEnd = 0.0;
    double samplePos = 0.0;
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
    bool playing = false;
    bool recording = false;
    bool cycleActive = false;
    // Flags reported valid; the default marks every field asked for as valid.
    std::int32_t validFlags = mpc::kTimePpqValid | mpc::kTimeTempoValid | mpc::kTimeBarsValid |
                              mpc::kTimeCycleValid | mpc::kTimeSigValid;
    bool advance = true;  // move the positions on after each block while playing
};

struct Automation {
    std::int32_t index;
    float value;
};

struct MidiMessage {
    std::int32_t deltaFrames;
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
};

// Called right before and after each processReplacing call, so a test can
// count what happens inside the plugin's audio callback only.
struct ProcessMarks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
};

class Host {
public:
    static inline ProcessMarks processMarks{};

    Host();
    ~Host();  // closes the plugin and unloads the library
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The answer to audioMasterVersion; set before load or attach.
    std::intptr_t versionAnswer = mpc::kVstVersion;
    // Whether VSTPluginMain gets a host callback at all.
    bool passCallback = true;
    Transport transport;

    // dlopen the library, look up VSTPluginMain and call it. False with a
    // reason in error() when any step fails or the plugin returns null.
    bool load(const std::string& libraryPath);
    // The same with an entry function already in this process.
    bool attach(EntryProc entry);
    const std::string& error() const { return error_; }

    mpc::AEffect* effect() const { return effect_; }
    bool loaded() const { return effect_ != nullptr; }

    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                           void* ptr = nullptr, float opt = 0.0f);

    // Identity as the host reads it through the dispatcher.
    std::string effectName();
    std::string vendorString();
    std::string productString();
    std::int32_t vendorVersion();

    void setSampleRate(double rate);
    void setBlockSize(std::int32_t frames);
    void resume();   // effMainsChanged(1)
    void suspend();  // effMainsChanged(0)

    // Queue a MIDI event; all queued events go to the plugin in one
    // effProcessEvents list just before the next block.
    void queueMidi(std::int32_t deltaFrames, std::uint8_t status, std::uint8_t data1,
                   std::uint8_t data2);
    void noteOn(std::int32_t deltaFrames, std::uint8_t key, std::uint8_t velocity,
                std::uint8_t channel = 0);
    void noteOff(std::int32_t deltaFrames, std::uint8_t key, std::uint8_t channel = 0);

    // Run one block of `frames` samples (blockSize when 0) with zeroed inputs.
    void runBlock(std::int32_t frames = 0);
    // The same with input channel c read from inputs[c] (`frames` samples;
    // a null array or channel gives zeros).
    void runBlock(std::int32_t frames, const float* const* inputs);
    // When set, fills the input channels (already sized to the block and
    // zeroed) before every block run without explicit inputs.
    std::function<void(std::vector<std::vector<float>>& channels, std::int32_t frames)> inputSource;
    void runBlocks(int count, std::int32_t frames = 0);
    // Run blocks paced to the wall clock for the given time.
    void runRealtime(double seconds, std::int32_t frames = 0);
    // Output channel c of the last block.
    const std::vector<float>& output(int channel) const;
    // Largest absolute sample over all outputs of every block since the last call.
    float takePeak();
    std::int64_t blocksRun() const { return blocksRun_; }

    std::int32_t numParams() const;
    std::int32_t numPrograms() const;
    void setParameter(std::int32_t index, float normalized);
    float getParameter(std::int32_t index);
    std::string paramName(std::int32_t index);
    std::string paramLabel(std::int32_t index);
    std::string paramDisplay(std::int32_t index);
    bool setParameterText(std::int32_t index, const std::string& text);  // effString2Parameter
    void setProgram(std::int32_t index);
    std::int32_t program();
    std::string programName(std::int32_t index);  // effGetProgramNameIndexed

    std::vector<std::uint8_t> saveChunk();
    std::intptr_t loadChunk(const std::vector<std::uint8_t>& bytes);

    // effClose; the record must not be touched afterwards.
    void close();

    // What the plugin sent to the host. Both are reserved up front and never
    // grow inside a callback, so recording allocates nothing on the audio
    // thread; what does not fit is counted in the dropped counters. Reserve
    // more before running to keep more.
    std::vector<Automation> automations;
    std::vector<MidiMessage> midiOut;
    std::int64_t droppedAutomations = 0;
    std::int64_t droppedMidi = 0;
    std::int64_t timeRequests = 0;
    std::int64_t processEventsCalls = 0;

private:
    static std::intptr_t callback(mpc::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt);
    std::intptr_t answer(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt);
    bool start(EntryProc entry);
    void ensureBuffers(std::int32_t frames);

    void* library_ = nullptr;
    mpc::AEffect* effect_ = nullptr;
    std::string error_;
    double sampleRate_ = 44100.0;
    std::int32_t blockSize_ = 512;
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::vector<float*> inputPtrs_;
    std::vector<float*> outputPtrs_;
    std::vector<mpc::VstMidiEvent> pending_;
    mpc::VstTimeInfo timeInfo_{};
    float peak_ = 0.0f;
    std::int64_t blocksRun_ = 0;
};

}  // namespace mpchost
