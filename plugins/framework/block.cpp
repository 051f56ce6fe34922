// The per-block driver, MIDI intake and output, and the base behaviours.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plugins/framework/denormals.h"
#include "plugins/framework/plugin.h"

namespace mpc {

// Runs the plugin one audio block at a time and carries MIDI in and out around it. receiveEvents
// queues incoming events before a block; processBlock prepares if needed, sorts the queue, gathers
// the host's time, clears the outputs, calls process and then sends what process queued through
// sendMidi. Both queues have a fixed capacity and refuse events beyond it. The virtual functions
// here do nothing, so a plugin overrides just those it needs.
Plugin::~Plugin() = default;
void Plugin::prepare(double, std::int32_t) {}
void Plugin::reset() {}
void Plugin::parameterChanged(std::int32_t, float) {}
void Plugin::saveExtraState(std::vector<std::uint8_t>&) {}
void Plugin::loadExtraState(const std::uint8_t*, std::size_t) {}
bool Plugin::formatParameter(std::int32_t, std::string&, float) { return false; }

// Prepares only while the flag is unset but resets on each call, in that order, so reset can rely
// on what prepare set up. MIDI still waiting is dropped.
void Plugin::resume() {
    if (!prepared) {
        prepare(sampleRate, blockSize);
        prepared = true;
    }
    reset();
    midiInCount = 0;
}

namespace {

// The length counts the status byte: 0x90 gives 3, 0xC5 gives 2 and 0xF8 gives 1. The exact system
// codes must be tested before the general 0xF0 case, which would otherwise claim them.
std::uint8_t messageLength(std::uint8_t status) {
    if (status == 0xF2) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status >= 0xF0) return 1;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    return 3;
}

}  // namespace

void Plugin::receiveEvents(const VstEvents* list) {
    if (list == nullptr || list->numEvents < 1) return;
    // The list is longer than its declared two pointers; walk it by address.
    VstEvent* const* pointers = list->events;
    for (std::int32_t i = 0; i < list->numEvents; ++i) {
        const VstEvent* event = pointers[i];
        // The type must be checked before the cast below, since other event types do not have the
        // MIDI layout.
        if (event == nullptr || event->type != kEventMidi) continue;
        if (midiInCount >= kMidiQueueSize) return;
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        MidiEvent& out = midiIn[midiInCount++];
        // Only the lower bound can be enforced here; the block's length is not known until
        // processBlock, which handles offsets past the end.
        out.deltaFrames = midi->deltaFrames < 0 ? 0 : midi->deltaFrames;
        out.status = static_cast<std::uint8_t>(midi->midiData[0]);
        out.data1 = static_cast<std::uint8_t>(midi->midiData[1]);
        out.data2 = static_cast<std::uint8_t>(midi->midiData[2]);
        out.length = messageLength(out.status);
    }
}

// Meant to be called from within process: the count is set to zero just before it, so an event
// queued earlier is lost. Returns false when the queue is full.
bool Plugin::sendMidi(const MidiEvent& event) {
    if (midiOutCount >= kMidiQueueSize) return false;
    midiOut[midiOutCount++] = event;
    return true;
}

void Plugin::processBlock(float** inputs, float** outputs, std::int32_t frames) {
    DenormalGuard flushDenormals;

    if (!prepared) {
        // Covers a host that starts processing without a resume; if no block size was announced,
        // this block's length stands in.
        prepare(sampleRate, blockSize > 0 ? blockSize : frames);
        prepared = true;
    }
    // Reads and clears the flag in one step, so a change signalled at the same moment is either
    // handled now or left for the next block.
    if (stateChanged.exchange(false, std::memory_order_acq_rel)) reset();
    // Only the recorded size grows; prepare does not run again here, so process may get more
    // frames than prepare was told.
    if (frames > blockSize) blockSize = frames;

    // Stable insertion sort: events at one offset keep their arrival order.
    for (std::int32_t i = 1; i < midiInCount; ++i) {
        const MidiEvent moving = midiIn[i];
        std::int32_t j = i;
        // The strict comparison stops at an equal offset, which is what keeps the sort stable.
        while (j > 0 && midiIn[j - 1].deltaFrames > moving.deltaFrames) {
            midiIn[j] = midiIn[j - 1];
            --j;
        }
        midiIn[j] = moving;
    }
    // Late events move to the last frame: in a block of 64, offset 70 becomes 63. Doing this after
    // the sort keeps events at 65 and 70 in time order although both end at 63.
    for (std::int32_t i = 0; i < midiInCount; ++i) {
        if (midiIn[i].deltaFrames >= frames) midiIn[i].deltaFrames = frames - 1;
    }

    ProcessContext context;
    if (hostCallback != nullptr && effect != nullptr) {
        const std::intptr_t answer = hostCallback(effect, audioMasterGetTime, 0, kTimeRequestMask, nullptr, 0.0f);
        if (answer != 0) {
            const auto* time = reinterpret_cast<const VstTimeInfo*>(answer);
            // Position, tempo, cycle and signature values are copied only when their flag is set;
            // otherwise the context keeps its initial ones. samplePos is taken without a flag.
            const std::int32_t flags = time->flags;
            context.hasTime = true;
            context.playing = (flags & kTimePlaying) != 0;
            context.cycleActive = (flags & kTimeCycleActive) != 0;
            context.recording = (flags & kTimeRecording) != 0;
            context.ppqValid = (flags & kTimePpqValid) != 0;
            context.tempoValid = (flags & kTimeTempoValid) != 0;
            if (context.tempoValid) context.tempo = time->tempo;
            if (context.ppqValid) context.ppqPos = time->ppqPos;
            if (flags & kTimeBarsValid) context.barStartPos = time->barStartPos;
            if (flags & kTimeCycleValid) {
                context.cycleStart = time->cycleStartPos;
                context.cycleEnd = time->cycleEndPos;
            }
            if (flags & kTimeSigValid) {
                context.timeSigNumerator = time->timeSigNumerator;
                context.timeSigDenominator = time->timeSigDenominator;
            }
            context.samplePos = time->samplePos;
        }
    }
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = numInputs;
    context.numOutputs = numOutputs;
    context.frames = frames;
    context.events = midiIn;
    context.eventCount = midiInCount;
    context.sampleRate = sampleRate;

    if (outputs != nullptr) {
        for (std::int32_t c = 0; c < numOutputs; ++c) {
            float* out = outputs[c];
            if (out == nullptr) continue;
            bool inPlace = false;
            for (std::int32_t i = 0; inputs != nullptr && i < numInputs; ++i) {
                // Clearing a buffer that is also an input would erase the sound before process
                // reads it. Such a buffer still holds the input when process starts, while the
                // others hold zeros.
                if (inputs[i] == out) inPlace = true;
            }
            if (!inPlace) std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(frames));
        }
    }

    midiOutCount = 0;
    process(context);
    // Cleared only after process, because context.events points into this queue.
    midiInCount = 0;

    if (midiOutCount > 0 && hostCallback != nullptr && effect != nullptr && midiOutput) {
        for (std::int32_t k = 0; k < midiOutCount; ++k) {
            VstMidiEvent& e = vstMidiOut[k];
            std::memset(&e, 0, sizeof e);
            e.type = kEventMidi;
            e.byteSize = sizeof(VstMidiEvent);
            e.deltaFrames = midiOut[k].deltaFrames;
            e.midiData[0] = static_cast<char>(midiOut[k].status);
            e.midiData[1] = static_cast<char>(midiOut[k].data1);
            e.midiData[2] = static_cast<char>(midiOut[k].data2);
            vstEventPtrs[k] = reinterpret_cast<VstEvent*>(&e);
        }
        vstEventsOut.numEvents = midiOutCount;
        vstEventsOut.reserved = 0;
        // sendMidi caps the count at kMidiQueueSize, so the events array needs room for that many
        // pointers.
        std::memcpy(vstEventsOut.events, vstEventPtrs, sizeof(VstEvent*) * static_cast<std::size_t>(midiOutCount));
        hostCallback(effect, audioMasterProcessEvents, 0, 0, &vstEventsOut, 0.0f);
        midiOutCount = 0;
    }
}

void logMessage(const char* format, ...) {
    char text[1024];
    std::memcpy(text, "[plugin] ", 9);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + 9, sizeof text - 10, format, args);
    va_end(args);
    std::size_t length = 9;
    // vsnprintf returns the length the full text would have had, so a cut message is counted by
    // what was stored. The 1014 bytes allowed hold 1013 characters; after the 9 of the prefix the
    // newline lands at index 1022, inside the buffer. A negative result leaves just the prefix.
    if (n > 0) length += static_cast<std::size_t>(n) < sizeof text - 10 ? static_cast<std::size_t>(n) : sizeof text - 11;
    text[length++] = '\n';
    // One write, so lines of several plugins never interleave.
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

}  // namespace mpc
