// Binary layout of the VST 2.4 plugin interface as the MPC host speaks it.
// Only what this system uses is declared; every record must match the host's
// layout byte for byte on 32-bit ARM, 64-bit ARM and x86_64 (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpc {

// Declared ahead because the function types below take a pointer to the record that in turn stores
// them.
struct AEffect;

using HostCallback = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using DispatcherProc = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                         std::intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   std::int32_t frames);
using SetParameterProc = void (*)(AEffect* effect, std::int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, std::int32_t index);

// Field order and widths are the contract with the host, so nothing may be inserted, reordered or
// resized. Pointers and intptr_t fields grow from 4 to 8 bytes on 64-bit targets, and alignment
// then adds 4 bytes of padding after magic and after flags.
struct AEffect {
    std::int32_t magic;
    DispatcherProc dispatcher;
    ProcessProc process;  // the old accumulating call, never set
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    std::int32_t numPrograms;
    std::int32_t numParams;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    // A combination of the kFlag bits below.
    std::int32_t flags;
    std::intptr_t reserved1;
    std::intptr_t reserved2;
    std::int32_t initialDelay;
    std::int32_t realQualities;
    std::int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    std::int32_t uniqueID;
    std::int32_t version;
    ProcessProc processReplacing;
    ProcessDoubleProc processDoubleReplacing;
    // Fills the record up to its full size: 88 + 56 = 144 bytes with 4-byte pointers, 136 + 56 =
    // 192 with 8-byte ones.
    char future[56];
};

// Eight doubles followed by six 32-bit integers give 64 + 24 = 88 bytes with no padding, on every
// target.
struct VstTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    std::int32_t timeSigNumerator;
    std::int32_t timeSigDenominator;
    std::int32_t smpteOffset;
    std::int32_t smpteFrameRate;
    std::int32_t samplesToNextClock;
    // TimeFlag bits. Check the matching valid bit before using position, tempo, bar, cycle or
    // signature fields, since the host may leave them unfilled.
    std::int32_t flags;
};

// Common head of every event record; MIDI events are the only kind used.
struct VstEvent {
    // Tells which record the pointer really refers to; compare it with kEventMidi before casting
    // to VstMidiEvent.
    std::int32_t type;
    std::int32_t byteSize;
    std::int32_t deltaFrames;
    std::int32_t flags;
    // Brings the generic record to 32 bytes, the size of VstMidiEvent.
    char data[16];
};

// The first four fields repeat those of VstEvent in the same order, which is what lets a list of
// VstEvent pointers carry MIDI events.
struct VstMidiEvent {
    std::int32_t type;
    std::int32_t byteSize;
    // Offset in frames from the start of the block about to be processed.
    std::int32_t deltaFrames;
    std::int32_t flags;
    std::int32_t noteLength;
    std::int32_t noteOffset;
    // Raw MIDI bytes, status first. Plain char is signed on some targets, where a status of 0x90
    // reads as -112, so convert to unsigned char before comparing.
    char midiData[4];
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};

// Variable-length list: the host's record declares two pointers and is
// allocated longer; VstEventsN gives a fixed room of N pointers.
template <int N>
struct VstEventsN {
    // Number of valid pointers in events. In a list from the host it can exceed the declared two,
    // so loops go by this count and not by the array bound.
    std::int32_t numEvents;
    // Pointer-sized, so on 64-bit targets 4 bytes of padding precede it and events starts at 16;
    // on 32-bit targets it starts at 8.
    std::intptr_t reserved;
    VstEvent* events[N];
};
using VstEvents = VstEventsN<2>;

struct VstPinProperties {
    char label[64];
    std::int32_t flags;
    std::int32_t arrangementType;
    char shortLabel[8];
    char future[48];
};

// The three floats and the label put flags at 76, five integers lead to shortLabel at 96, and four
// 16-bit fields lead to categoryLabel at 112.
struct VstParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    std::int32_t flags;
    std::int32_t minInteger;
    std::int32_t maxInteger;
    std::int32_t stepInteger;
    std::int32_t largeStepInteger;
    char shortLabel[8];
    std::int16_t displayIndex;
    std::int16_t category;
    std::int16_t numParametersInCategory;
    std::int16_t reserved;
    char categoryLabel[24];
    char future[16];
};

// The first character sits in the highest byte, so a little-endian memory dump shows the four
// letters reversed.
inline constexpr std::int32_t kEffectMagic = 0x56737450;  // "VstP"
inline constexpr std::int32_t kVstVersion = 2400;

// AEffect flags
inline constexpr std::int32_t kFlagCanReplacing = 0x10;
// Announces that state travels as an opaque block through effGetChunk and effSetChunk.
inline constexpr std::int32_t kFlagProgramChunks = 0x20;
inline constexpr std::int32_t kFlagIsSynth = 0x100;

// Event kinds
inline constexpr std::int32_t kEventMidi = 1;

// Host callback opcodes
enum HostOpcode : std::int32_t {
    // Here index is the parameter and opt its normalized value, not the plain one.
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterGetTime = 7,
    audioMasterProcessEvents = 8,
};

// Time information flags
enum TimeFlag : std::int32_t {
    // This bit and the next two report the transport's state; the valid bits after them say which
    // VstTimeInfo fields are filled.
    kTimePlaying = 0x2,
    kTimeCycleActive = 0x4,
    kTimeRecording = 0x8,
    kTimePpqValid = 0x200,
    kTimeTempoValid = 0x400,
    kTimeBarsValid = 0x800,
    kTimeCycleValid = 0x1000,
    kTimeSigValid = 0x2000,
};
// The five valid bits together: 0x200 + 0x400 + 0x800 + 0x1000 + 0x2000 = 0x3e00. Transport state
// bits are not part of it.
inline constexpr std::int32_t kTimeRequestMask = 0x3e00;

// Dispatcher opcodes answered by the framework
enum EffectOpcode : std::int32_t {
    // The numbers are fixed by the protocol and have gaps, so each is written out; an implicit
    // count would shift the ones that follow.
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effGetChunk = 23,
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetProgramNameIndexed = 29,
    effGetInputProperties = 33,
    effGetOutputProperties = 34,
    effGetPlugCategory = 35,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effCanDo = 51,
    effGetTailSize = 52,
    effGetParameterProperties = 56,
    effGetVstVersion = 58,
    effSetProcessPrecision = 77,
    effGetNumMidiInputChannels = 78,
    effGetNumMidiOutputChannels = 79,
};

// Pin and parameter property flags
inline constexpr std::int32_t kPinIsActive = 1;
inline constexpr std::int32_t kPinIsStereo = 2;
// Parameter flags reuse the same bit values as the pin flags above, so the two sets must stay with
// their own records.
inline constexpr std::int32_t kParamIsSwitch = 1;
inline constexpr std::int32_t kParamUsesIntegerMinMax = 2;
inline constexpr std::int32_t kParamUsesIntStep = 8;

// Plug categories
inline constexpr std::int32_t kCategoryEffect = 1;
inline constexpr std::int32_t kCategorySynth = 2;

// Selects the expected layout in the checks below; any width other than 4 or 8 stops the build.
constexpr std::size_t kPointerBytes = sizeof(void*);
static_assert(kPointerBytes == 4 || kPointerBytes == 8);
static_assert(sizeof(AEffect) == (kPointerBytes == 4 ? 144 : 192));
static_assert(offsetof(AEffect, dispatcher) == kPointerBytes);
static_assert(offsetof(AEffect, numPrograms) == 5 * kPointerBytes);
static_assert(offsetof(AEffect, flags) == 5 * kPointerBytes + 16);
// With 8-byte pointers flags ends at 60 and reserved1 is aligned up to 64; with 4-byte pointers it
// follows directly at 40.
static_assert(offsetof(AEffect, reserved1) == (kPointerBytes == 4 ? 40 : 64));
static_assert(offsetof(AEffect, initialDelay) == (kPointerBytes == 4 ? 48 : 80));
static_assert(offsetof(AEffect, ioRatio) == (kPointerBytes == 4 ? 60 : 92));
static_assert(offsetof(AEffect, object) == (kPointerBytes == 4 ? 64 : 96));
static_assert(offsetof(AEffect, uniqueID) == (kPointerBytes == 4 ? 72 : 112));
static_assert(offsetof(AEffect, processReplacing) == (kPointerBytes == 4 ? 80 : 120));
static_assert(offsetof(AEffect, future) == (kPointerBytes == 4 ? 88 : 136));
static_assert(sizeof(VstTimeInfo) == 88);
static_assert(offsetof(VstTimeInfo, tempo) == 32);
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64);
static_assert(offsetof(VstTimeInfo, flags) == 84);
// Both event records must have the same size, since they are reached through the same pointer
// type.
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(sizeof(VstEvent) == 32);
static_assert(offsetof(VstMidiEvent, midiData) == 24);
static_assert(offsetof(VstEvents, events) == 2 * kPointerBytes);
static_assert(sizeof(VstPinProperties) == 128);
static_assert(offsetof(VstPinProperties, shortLabel) == 72);
static_assert(sizeof(VstParameterProperties) == 152);
static_assert(offsetof(VstParameterProperties, flags) == 76);
static_assert(offsetof(VstParameterProperties, shortLabel) == 96);
static_assert(offsetof(VstParameterProperties, categoryLabel) == 112);

}  // namespace mpc
