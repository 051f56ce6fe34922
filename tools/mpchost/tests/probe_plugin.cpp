/*
 * Answers the host's calls with fixed, predictable values and notes what each call delivered in
 * one shared Record, which tests read afterwards. probeMain checks the host's version, then builds
 * an Instance whose embedded AEffect carries the function pointers the host calls from then on.
 * Those functions find their Instance again through the effect's object field. The Record lives
 * apart from the Instance, so it can still be read after effClose has deleted the plugin.
 */
#include "tools/mpchost/tests/probe_plugin.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace probe {
namespace {

constexpr int kChannels = 2;
constexpr std::uint8_t kChunk[] = {1, 2, 3, 4, 5};

struct Instance {
    mpc::AEffect effect{};
    mpc::HostCallback host = nullptr;
    float params[2] = {0.0f, 0.0f};
};

Instance* instanceOf(mpc::AEffect* effect) { return static_cast<Instance*>(effect->object); }

// Writes at most 32 bytes including the terminator, so ptr must have room for that many; prefix
// "name" with index 1 gives "name1".
void writeText(void* ptr, const char* prefix, std::int32_t index) {
    std::snprintf(static_cast<char*>(ptr), 32, "%s%d", prefix, static_cast<int>(index));
}

// Reads an event list the way a plugin must: its true length is numEvents,
// whatever the declared record says.
std::vector<SeenEvent> readEvents(const void* ptr) {
    const auto* bytes = static_cast<const unsigned char*>(ptr);
    std::int32_t count = 0;
    std::memcpy(&count, bytes + offsetof(mpc::VstEvents, numEvents), sizeof count);
    std::vector<SeenEvent> seen;
    for (std::int32_t i = 0; i < count; ++i) {
        const mpc::VstEvent* event = nullptr;
        // The pointer is fetched by byte offset because count may exceed the declared length of
        // the events array. With 8-byte pointers, entry 2 sits 16 bytes past the start of events.
        std::memcpy(&event, bytes + offsetof(mpc::VstEvents, events) + static_cast<std::size_t>(i) * sizeof(void*),
                    sizeof event);
        const auto* midi = reinterpret_cast<const mpc::VstMidiEvent*>(event);
        // Values are copied out, so the record doesn't depend on the host's list staying alive
        // after the call.
        seen.push_back({event->type, event->byteSize, event->deltaFrames,
                        {static_cast<std::uint8_t>(midi->midiData[0]), static_cast<std::uint8_t>(midi->midiData[1]),
                         static_cast<std::uint8_t>(midi->midiData[2])}});
    }
    return seen;
}

std::intptr_t dispatcher(mpc::AEffect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                         void* ptr, float opt) {
    Record& r = record();
    // Logged before the switch, so opcodes that fall to the default case appear in calls too.
    r.calls.push_back(opcode);
    switch (opcode) {
        case mpc::effClose:
            r.closed = true;
            // The AEffect is a member of the Instance, so the host's effect pointer is dead once
            // this returns.
            delete instanceOf(effect);
            return 0;
        case mpc::effSetSampleRate:
            r.sampleRate = opt;
            return 0;
        case mpc::effSetBlockSize:
            r.blockSize = value;
            return 0;
        case mpc::effProcessEvents:
            r.eventLists.push_back(readEvents(ptr));
            return 1;
        case mpc::effGetParamName:
            writeText(ptr, "name", index);
            return 0;
        case mpc::effGetParamLabel:
            writeText(ptr, "label", index);
            return 0;
        case mpc::effGetParamDisplay:
            writeText(ptr, "display", index);
            return 0;
        case mpc::effGetProgramNameIndexed:
            writeText(ptr, "program", index);
            return 1;
        case mpc::effGetEffectName:
            std::strcpy(static_cast<char*>(ptr), "Probe");
            return 1;
        case mpc::effString2Parameter:
            r.parameterText = static_cast<const char*>(ptr);
            return r.parameterText == "yes" ? 1 : 0;
        // The host receives a pointer to static bytes, not a copy to free, and the return value
        // gives the length, 5.
        case mpc::effGetChunk:
            *static_cast<const void**>(ptr) = kChunk;
            return sizeof kChunk;
        case mpc::effSetChunk: {
            const auto* bytes = static_cast<const std::uint8_t*>(ptr);
            r.chunkIn.assign(bytes, bytes + value);
            // 7 differs from every other dispatcher result here, so a test can tell that this very
            // value came back.
            return 7;
        }
        default:
            return 0;
    }
}

void processReplacing(mpc::AEffect* effect, float** inputs, float** outputs, std::int32_t frames) {
    Record& r = record();
    Instance* self = instanceOf(effect);
    r.calls.push_back(kProcessCall);
    r.frames = frames;
    // Starts true and stays false after the first nonzero sample in either channel.
    r.inputsZero = true;
    for (int c = 0; c < kChannels; ++c) {
        for (std::int32_t f = 0; f < frames; ++f) r.inputsZero = r.inputsZero && inputs[c][f] == 0.0f;
    }
    r.outputsBefore.clear();
    // Must run before the fill loop at the end, which overwrites what the host left in the
    // outputs.
    for (int c = 0; c < kChannels; ++c) r.outputsBefore.push_back(outputs[c][0]);

    if (self->host != nullptr) {
        const auto answer = self->host(effect, mpc::audioMasterGetTime, 0, mpc::kTimeRequestMask, nullptr, 0.0f);
        r.timeNull = answer == 0;
        // The answer is an address carried as an integer; the struct is copied so the record holds
        // this block's time.
        if (answer != 0) r.time = *reinterpret_cast<const mpc::VstTimeInfo*>(answer);
    }
    if ((r.sendFromProcess || self->params[0] >= 0.5f) && self->host != nullptr) {
        self->host(effect, mpc::audioMasterAutomate, 1, 0, nullptr, 0.75f);
        mpc::VstMidiEvent first{mpc::kEventMidi, sizeof(mpc::VstMidiEvent), 3, 0, 0, 0, {'\x90', 60, 100, 0}, 0, 0, 0, 0};
        mpc::VstEvent other{6, sizeof(mpc::VstEvent), 4, 0, {}};  // not MIDI: the host skips it
        mpc::VstMidiEvent last{mpc::kEventMidi, sizeof(mpc::VstMidiEvent), 5, 0, 0, 0, {'\xB0', 7, 127, 0}, 0, 0, 0, 0};
        // Deltas 3, 4 and 5 with the non-MIDI entry in the middle show whether the host carries on
        // past an event it skips.
        mpc::VstEventsN<3> list{3, 0, {reinterpret_cast<mpc::VstEvent*>(&first), &other,
                                       reinterpret_cast<mpc::VstEvent*>(&last)}};
        r.sendResult = self->host(effect, mpc::audioMasterProcessEvents, 0, 0, &list, 0.0f);
    }
    for (int c = 0; c < kChannels; ++c) {
        for (std::int32_t f = 0; f < frames; ++f) outputs[c][f] = outputLevel(c);
    }
}

void setParameter(mpc::AEffect* effect, std::int32_t index, float value) {
    if (index >= 0 && index < 2) instanceOf(effect)->params[index] = value;
}

float getParameter(mpc::AEffect* effect, std::int32_t index) {
    return index >= 0 && index < 2 ? instanceOf(effect)->params[index] : 0.0f;
}

}  // namespace

Record& record() {
    static Record r;
    return r;
}

// Assigns into the same object, so references from record() stay valid. It also clears
// sendFromProcess, which must therefore be set after the reset.
void reset() { record() = Record{}; }

// The channels differ in size and sign, so swapped outputs show up.
float outputLevel(int channel) { return channel == 0 ? 0.25f : -0.5f; }

mpc::AEffect* probeMain(mpc::HostCallback host) {
    Record& r = record();
    r.hadCallback = host != nullptr;
    if (host != nullptr) {
        // No effect exists yet, hence the null first argument. A version of 0 refuses the load
        // before anything is allocated; without a callback, versionSeen keeps its -1.
        r.versionSeen = host(nullptr, mpc::audioMasterVersion, 0, 0, nullptr, 0.0f);
        if (r.versionSeen == 0) return nullptr;
    }
    auto* self = new Instance;
    self->host = host;
    mpc::AEffect& e = self->effect;
    e.magic = mpc::kEffectMagic;
    e.dispatcher = dispatcher;
    e.setParameter = setParameter;
    e.getParameter = getParameter;
    e.numPrograms = 2;
    e.numParams = 2;
    e.numInputs = kChannels;
    e.numOutputs = kChannels;
    e.flags = mpc::kFlagCanReplacing | mpc::kFlagProgramChunks;
    // instanceOf depends on this link, so it must be set before the host makes any call.
    e.object = self;
    e.uniqueID = 0x50726f62;  // "Prob"
    e.processReplacing = processReplacing;
    return &e;
}

}  // namespace probe
