// The base every device-side plugin is built on. A plugin library holds one
// class derived from mpc::Plugin; its constructor fills the identity fields
// and registers parameters and programs, and MPC_PLUGIN_ENTRY exports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/framework/vst_abi.h"

namespace mpc {

enum class ParamKind : std::uint32_t { Float = 0, Int = 1, Bool = 2, Choice = 3 };

struct ParamDesc {
    ParamKind kind = ParamKind::Float;
    std::string id;
    std::string name;
    std::string label;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;
    float skew = 1.0f;
    bool logScale = false;
    std::int32_t decimals = 2;
    bool automatable = true;
    std::vector<std::string> choices;

    float toPlain(float normalized) const;
    float toNormalized(float plain) const;
};

struct Program {
    std::string name;
    std::vector<float> values;  // plain values in parameter order
};

struct MidiEvent {
    std::int32_t deltaFrames;
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    std::uint8_t length;
};
static_assert(sizeof(MidiEvent) == 8);

struct ProcessContext {
    float** inputs = nullptr;
    float** outputs = nullptr;
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    std::int32_t frames = 0;
    const MidiEvent* events = nullptr;
    std::int32_t eventCount = 0;
    double sampleRate = 44100.0;
    bool hasTime = false;
    bool playing = false;
    bool recording = false;
    bool cycleActive = false;
    bool tempoValid = false;
    bool ppqValid = false;
    double tempo = 120.0;
    double ppqPos = 0.0;
    double barStartPos = 0.0;
    double cycleStart = 0.0;
    double cycleEnd = 0.0;
    double samplePos = 0.0;
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
};

// Descriptors of the common kinds, with every other field at its default.
// A Float shows `decimals` digits; an Int shows a whole number; a Bool shows
// "On" or "Off".
ParamDesc makeFloatParam(const std::string& id, const std::string& name, const std::string& label,
                         float minValue, float maxValue, float defaultValue, std::int32_t decimals,
                         bool logScale = false);
ParamDesc makeIntParam(const std::string& id, const std::string& name, const std::string& label,
                       float minValue, float maxValue, float defaultValue);
ParamDesc makeBoolParam(const std::string& id, const std::string& name, bool defaultOn);

// Fills `desc` as a Choice parameter; `labels` is taken over (left empty).
void makeChoiceParam(ParamDesc& desc, const std::string& id, const std::string& name,
                     std::vector<std::string>& labels, std::int32_t defaultIndex);

// The default display text of a plain value.
std::string formatParameterValue(const ParamDesc& desc, float plain);

// One line "[plugin] <text>" on standard error.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr int kMidiQueueSize = 1024;

class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    virtual ~Plugin();

    virtual void prepare(double sampleRate, std::int32_t maxBlock);
    virtual void reset();
    virtual void process(const ProcessContext& context) = 0;
    virtual void parameterChanged(std::int32_t index, float plain);
    virtual void saveExtraState(std::vector<std::uint8_t>& out);
    virtual void loadExtraState(const std::uint8_t* data, std::size_t size);
    virtual bool formatParameter(std::int32_t index, std::string& text, float plain);

    std::int32_t addParameter(const ParamDesc& desc);
    void addProgram(const std::string& programName, std::vector<float> values);

    std::int32_t parameterCount() const { return static_cast<std::int32_t>(params.size()); }
    // The cell's normalized value (0 for an index out of range).
    float normalizedValue(std::int32_t index) const;
    float plainValue(std::int32_t index) const;

    // Host setParameter: stores a normalized value and tells the plugin.
    void setParameterNormalized(std::int32_t index, float normalized);
    void setParameterPlain(std::int32_t index, float plain);
    void setProgram(std::int32_t index);
    std::string parameterDisplay(std::int32_t index);

    void resume();
    void processBlock(float** inputs, float** outputs, std::int32_t frames);
    // effProcessEvents: queues the MIDI events of the list for the next block.
    void receiveEvents(const VstEvents* events);
    // Queues one outgoing MIDI event during process; false once the queue is full.
    bool sendMidi(const MidiEvent& event);

    const std::vector<std::uint8_t>& saveChunk();
    std::int32_t loadChunk(const void* data, std::size_t size);

    AEffect* effect = nullptr;
    HostCallback hostCallback = nullptr;
    const char* name = nullptr;
    const char* vendor = nullptr;
    std::int32_t uniqueId = 0;
    std::int32_t version = 0;
    bool isSynth = false;
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    bool midiInput = false;
    bool midiOutput = false;
    std::int32_t initialDelay = 0;
    std::int32_t tailSize = 0;
    std::vector<ParamDesc> params;
    // Each cell lives on its own so it never moves; the host's threads write
    // it and the audio thread reads it, whole and without a lock.
    std::vector<std::unique_ptr<std::atomic<float>>> cells;
    std::vector<Program> programs;
    std::int32_t currentProgram = 0;
    double sampleRate = 44100.0;
    std::int32_t blockSize = 128;
    bool prepared = false;
    std::atomic<bool> stateChanged{false};
    std::vector<std::uint8_t> chunkBuffer;
    MidiEvent midiIn[kMidiQueueSize] = {};
    std::int32_t midiInCount = 0;
    MidiEvent midiOut[kMidiQueueSize] = {};
    VstMidiEvent vstMidiOut[kMidiQueueSize] = {};
    VstEvent* vstEventPtrs[kMidiQueueSize] = {};
    VstEventsN<kMidiQueueSize> vstEventsOut = {};
    std::int32_t midiOutCount = 0;

private:
    // Writes a normalized value to a cell and reports it; non-finite values
    // are ignored so one bad write cannot poison the plugin's sound state.
    bool storeCell(std::int32_t index, float normalized);
};

// Builds the host record for a new plugin object (VSTPluginMain's work).
using PluginFactory = Plugin* (*)();
AEffect* createEffect(HostCallback host, PluginFactory factory);

std::intptr_t vstDispatcher(AEffect* effect, std::int32_t opcode, std::int32_t index,
                            std::intptr_t value, void* ptr, float opt);
void vstSetParameter(AEffect* effect, std::int32_t index, float value);
float vstGetParameter(AEffect* effect, std::int32_t index);
void vstProcessReplacing(AEffect* effect, float** inputs, float** outputs, std::int32_t frames);

// Four characters packed first character in the most significant byte.
constexpr std::int32_t fourCC(const char (&text)[5]) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])));
}

}  // namespace mpc

// Exports the library's one entry point for plugin class `PluginClass`.
#define MPC_PLUGIN_ENTRY(PluginClass)                                                      \
    extern "C" __attribute__((visibility("default"))) mpc::AEffect* VSTPluginMain(       \
        mpc::HostCallback host) {                                                          \
        return mpc::createEffect(host, []() -> mpc::Plugin* { return new PluginClass(); }); \
    }
