/*
 * Plays the host for one VST plugin: it gets the plugin's record from an entry function, answers
 * its callbacks and feeds it audio block by block. load() and attach() both end in start(), which
 * checks the record, opens the plugin and sends the stream format; the caller then resumes it and
 * runs blocks. Each block delivers the queued MIDI, fills the inputs, processes, and then updates
 * the peak and the transport. What the plugin sends back through the callback gathers in public
 * lists for the caller to read. With no plugin loaded, dispatch() returns 0.
 */
#include "tools/mpchost/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace mpchost {

namespace {

// VSTPluginMain asks the host questions before it has handed back its
// effect record, so the callback finds its host through this instead.
thread_local Host* hostBeingCreated = nullptr;

// A plugin may write up to 64 characters or more where 8 or 32 were
// promised; a roomy zeroed buffer keeps such overruns harmless.
constexpr std::size_t kStringRoom = 256;
constexpr std::size_t kDisplayRoom = 96;

// Output buffers start as this value so a test can tell that the plugin (or
// its framework) really wrote every sample.
constexpr float kOutputSentinel = 12345.0f;

// An event list shaped like the host's VstEvents record but with room for
// any number of pointers.
class EventList {
public:
    // The two extra words hold the fields ahead of the pointers, and building it from words keeps
    // the pointers aligned. Only addresses are stored: the events must stay in place for as long
    // as the list is in use.
    explicit EventList(std::vector<mpc::VstMidiEvent>& events)
        : words_(2 + events.size(), 0) {
        const auto count = static_cast<std::int32_t>(events.size());
        auto* bytes = reinterpret_cast<unsigned char*>(words_.data());
        std::memcpy(bytes + offsetof(mpc::VstEvents, numEvents), &count, sizeof count);
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto* event = reinterpret_cast<mpc::VstEvent*>(&events[i]);
            std::memcpy(bytes + offsetof(mpc::VstEvents, events) + i * sizeof(void*), &event,
                        sizeof event);
        }
    }
    void* data() { return words_.data(); }

private:
    std::vector<std::uintptr_t> words_;
};

// Stops after kStringRoom bytes when the plugin wrote no terminator, so the buffer must be at
// least that large.
std::string fixedString(const char* buffer) {
    return std::string(buffer, strnlen(buffer, kStringRoom));
}

}  // namespace

Host::Host() {
    // The reserved capacity doubles as a limit: answer() drops and counts what does not fit, so
    // recording a callback during processing never allocates.
    automations.reserve(1 << 16);
    midiOut.reserve(1 << 14);
}

Host::~Host() {
    // Closing calls into the plugin's code, so it must come before the library is unloaded.
    if (loaded()) close();
    if (library_ != nullptr) dlclose(library_);
}

bool Host::load(const std::string& libraryPath) {
    if (loaded()) close();
    if (library_ != nullptr) {
        dlclose(library_);
        library_ = nullptr;
    }
    error_.clear();
    // RTLD_NOW makes a missing symbol fail here rather than at a first call in the middle of a
    // test; RTLD_LOCAL keeps the plugin's symbols from serving libraries loaded later.
    library_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* why = dlerror();
        error_ = "cannot load " + libraryPath + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    void* symbol = dlsym(library_, "VSTPluginMain");
    if (symbol == nullptr) {
        error_ = libraryPath + " has no VSTPluginMain";
        dlclose(library_);
        library_ = nullptr;
        return false;
    }
    if (!start(reinterpret_cast<EntryProc>(symbol))) {
        // Stay mapped after a refusal: a record the plugin handed out may
        // still point into the library. The destructor unloads it.
        return false;
    }
    return true;
}

// Takes an entry function already in memory, such as one linked into the test. A library from an
// earlier load() stays mapped until the next load() or the destructor.
bool Host::attach(EntryProc entry) {
    if (loaded()) close();
    error_.clear();
    return start(entry);
}

bool Host::start(EntryProc entry) {
    if (entry == nullptr) {
        error_ = "no entry function";
        return false;
    }
    // The previous value is put back afterwards, so an entry function that creates a plugin in
    // another host on the same thread still finds its own host.
    Host* outer = hostBeingCreated;
    hostBeingCreated = this;
    // With passCallback off, the plugin is given no host to talk to.
    mpc::AEffect* effect = entry(passCallback ? &Host::callback : nullptr);
    hostBeingCreated = outer;
    if (effect == nullptr) {
        error_ = "VSTPluginMain returned no plugin";
        return false;
    }
    // Like the other refusals here, this leaves effect_ null, so later calls do not reach a
    // half-accepted plugin.
    if (effect->magic != mpc::kEffectMagic) {
        char text[96];
        std::snprintf(text, sizeof text, "not a VST plugin: magic 0x%08x instead of 0x%08x",
                      static_cast<unsigned>(effect->magic),
                      static_cast<unsigned>(mpc::kEffectMagic));
        error_ = text;
        return false;
    }
    if (effect->dispatcher == nullptr) {
        error_ = "the plugin has no dispatcher";
        return false;
    }
    // Both assignments precede effOpen: callbacks made while opening find the host through user,
    // and dispatch() needs effect_.
    effect->user = this;
    effect_ = effect;
    // The order the MPC uses: open, then tell the plugin the stream format
    // before it is ever resumed.
    dispatch(mpc::effOpen);
    setSampleRate(sampleRate_);
    setBlockSize(blockSize_);
    return true;
}

std::intptr_t Host::callback(mpc::AEffect* effect, std::int32_t opcode, std::int32_t index,
                             std::intptr_t value, void* ptr, float opt) {
    // The record's own pointer comes first, and the host being created only fills in until start()
    // has set it. With neither, the answer is 0.
    Host* host = effect != nullptr ? static_cast<Host*>(effect->user) : nullptr;
    if (host == nullptr) host = hostBeingCreated;
    if (host == nullptr) return 0;
    return host->answer(opcode, index, value, ptr, opt);
}

std::intptr_t Host::answer(std::int32_t opcode, std::int32_t index, std::intptr_t /*value*/,
                           void* ptr, float opt) {
    switch (opcode) {
    case mpc::audioMasterVersion:
        return versionAnswer;
    case mpc::audioMasterAutomate:
        // The test against capacity keeps push_back from reallocating.
        if (automations.size() < automations.capacity()) {
            automations.push_back({index, opt});
        } else {
            ++droppedAutomations;
        }
        return 0;
    case mpc::audioMasterGetTime: {
        // Counted even when no transport is available, in which case the plugin gets a null
        // pointer.
        ++timeRequests;
        if (!transport.available) return 0;
        // Rebuilt for each request in a member, so the returned pointer outlives this call; the
        // next request overwrites what it points to.
        timeInfo_ = {};
        timeInfo_.samplePos = transport.samplePos;
        timeInfo_.sampleRate = sampleRate_;
        timeInfo_.ppqPos = transport.ppqPos;
        timeInfo_.tempo = transport.tempo;
        timeInfo_.barStartPos = transport.barStartPos;
        timeInfo_.cycleStartPos = transport.cycleStart;
        timeInfo_.cycleEndPos = transport.cycleEnd;
        timeInfo_.timeSigNumerator = transport.timeSigNumerator;
        timeInfo_.timeSigDenominator = transport.timeSigDenominator;
        // The caller decides which fields are marked valid; the bits for playing, cycling and
        // recording are added from the transport's state.
        std::int32_t flags = transport.validFlags;
        if (transport.playing) flags |= mpc::kTimePlaying;
        if (transport.cycleActive) flags |= mpc::kTimeCycleActive;
        if (transport.recording) flags |= mpc::kTimeRecording;
        timeInfo_.flags = flags;
        return reinterpret_cast<std::intptr_t>(&timeInfo_);
    }
    case mpc::audioMasterProcessEvents: {
        ++processEventsCalls;
        if (ptr == nullptr) return 0;
        // Read the list through raw offsets: it is longer than the record
        // that declares it.
        const auto* bytes = static_cast<const unsigned char*>(ptr);
        std::int32_t count = 0;
        std::memcpy(&count, bytes + offsetof(mpc::VstEvents, numEvents), sizeof count);
        for (std::int32_t i = 0; i < count; ++i) {
            const mpc::VstEvent* event = nullptr;
            std::memcpy(&event,
                        bytes + offsetof(mpc::VstEvents, events) +
                            static_cast<std::size_t>(i) * sizeof(void*),
                        sizeof event);
            // Missing and non-MIDI events are passed over and do not count as dropped.
            if (event == nullptr || event->type != mpc::kEventMidi) continue;
            const auto* midi = reinterpret_cast<const mpc::VstMidiEvent*>(event);
            if (midiOut.size() >= midiOut.capacity()) {
                ++droppedMidi;
                continue;
            }
            // Plain char may be signed: without the cast a status of 0x90 could read as -112
            // instead of 144.
            midiOut.push_back({midi->deltaFrames, static_cast<std::uint8_t>(midi->midiData[0]),
                               static_cast<std::uint8_t>(midi->midiData[1]),
                               static_cast<std::uint8_t>(midi->midiData[2])});
        }
        return 1;
    }
    default:
        return 0;
    }
}

std::intptr_t Host::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                             void* ptr, float opt) {
    if (effect_ == nullptr) return 0;
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

std::string Host::effectName() {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetEffectName, 0, 0, buffer);
    return fixedString(buffer);
}

std::string Host::vendorString() {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetVendorString, 0, 0, buffer);
    return fixedString(buffer);
}

std::string Host::productString() {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetProductString, 0, 0, buffer);
    return fixedString(buffer);
}

std::int32_t Host::vendorVersion() {
    return static_cast<std::int32_t>(dispatch(mpc::effGetVendorVersion));
}

void Host::setSampleRate(double rate) {
    // Remembered even with no plugin loaded, because start() sends it to the next one. The plugin
    // receives it as a float.
    sampleRate_ = rate;
    dispatch(mpc::effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
}

void Host::setBlockSize(std::int32_t frames) {
    blockSize_ = frames;
    dispatch(mpc::effSetBlockSize, 0, frames);
}

// The value is the switch: 1 turns processing on, 0 turns it off.
void Host::resume() { dispatch(mpc::effMainsChanged, 0, 1); }

void Host::suspend() { dispatch(mpc::effMainsChanged, 0, 0); }

// Only queues the event; the next runBlock() delivers it. Events keep the order in which they were
// queued and are not sorted by deltaFrames.
void Host::queueMidi(std::int32_t deltaFrames, std::uint8_t status, std::uint8_t data1,
                     std::uint8_t data2) {
    mpc::VstMidiEvent event{};
    event.type = mpc::kEventMidi;
    event.byteSize = sizeof(mpc::VstMidiEvent);
    event.deltaFrames = deltaFrames;
    event.midiData[0] = static_cast<char>(status);
    event.midiData[1] = static_cast<char>(data1);
    event.midiData[2] = static_cast<char>(data2);
    pending_.push_back(event);
}

void Host::noteOn(std::int32_t deltaFrames, std::uint8_t key, std::uint8_t velocity,
                  std::uint8_t channel) {
    // The low four bits carry the channel: channel 2 gives 0x92, and 18 wraps round to the same.
    queueMidi(deltaFrames, static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), key, velocity);
}

void Host::noteOff(std::int32_t deltaFrames, std::uint8_t key, std::uint8_t channel) {
    queueMidi(deltaFrames, static_cast<std::uint8_t>(0x80 | (channel & 0x0F)), key, 0);
}

// Needs a loaded plugin. It runs before each block and refills the buffers, so silence and the
// sentinel are restored each time; at an unchanged size, assign reuses the memory. The pointers
// are taken afresh because a resize may move the data.
void Host::ensureBuffers(std::int32_t frames) {
    const auto count = static_cast<std::size_t>(std::max(frames, 0));
    const auto ins = static_cast<std::size_t>(std::max(effect_->numInputs, 0));
    const auto outs = static_cast<std::size_t>(std::max(effect_->numOutputs, 0));
    inputs_.resize(ins);
    outputs_.resize(outs);
    // The pointer arrays are never empty, so the plugin always gets a valid
    // array even with no channels on one side.
    inputPtrs_.assign(std::max<std::size_t>(ins, 1), nullptr);
    outputPtrs_.assign(std::max<std::size_t>(outs, 1), nullptr);
    for (std::size_t c = 0; c < ins; ++c) {
        inputs_[c].assign(count, 0.0f);
        inputPtrs_[c] = inputs_[c].data();
    }
    for (std::size_t c = 0; c < outs; ++c) {
        outputs_[c].assign(count, kOutputSentinel);
        outputPtrs_[c] = outputs_[c].data();
    }
}

void Host::runBlock(std::int32_t frames) { runBlock(frames, nullptr); }

void Host::runBlock(std::int32_t frames, const float* const* inputs) {
    if (effect_ == nullptr) return;
    // Zero or a negative count means the block size last set.
    if (frames <= 0) frames = blockSize_;
    if (!pending_.empty()) {
        // Sent ahead of the audio because deltaFrames counts from the start of the coming block.
        // The queue is cleared only after the call, since the list points into it.
        EventList list(pending_);
        dispatch(mpc::effProcessEvents, 0, 0, list.data());
        pending_.clear();
    }
    ensureBuffers(frames);
    if (inputs != nullptr) {
        // Inputs from the caller take the place of inputSource. The array needs one entry for each
        // plugin input, either null, which leaves that channel silent, or at least frames samples
        // long.
        for (std::size_t c = 0; c < inputs_.size(); ++c) {
            if (inputs[c] != nullptr) std::copy_n(inputs[c], frames, inputs_[c].begin());
        }
    } else if (inputSource) {
        inputSource(inputs_, frames);
    }
    if (effect_->processReplacing != nullptr) {
        // The marks enclose the plugin's call alone, so the host's own buffer work and event
        // delivery stay out of the measurement.
        if (processMarks.enter != nullptr) processMarks.enter();
        effect_->processReplacing(effect_, inputPtrs_.data(), outputPtrs_.data(), frames);
        if (processMarks.leave != nullptr) processMarks.leave();
    }
    for (const auto& channel : outputs_) {
        // A NaN compares false and leaves the peak as it was, so it has to be looked for in the
        // output itself. A sample the plugin never wrote shows up as a peak of 12345.
        for (float sample : channel) peak_ = std::max(peak_, std::fabs(sample));
    }
    if (transport.playing && transport.advance) {
        transport.samplePos += frames;
        // Seconds times beats per second: 22050 frames at 44.1 kHz and tempo 120 are 0.5 s, which
        // moves the position on by 1 quarter note. This follows processing, so the plugin sees the
        // position of the block's first sample.
        transport.ppqPos += frames / sampleRate_ * transport.tempo / 60.0;
    }
    ++blocksRun_;
}

void Host::runBlocks(int count, std::int32_t frames) {
    for (int i = 0; i < count; ++i) runBlock(frames);
}

void Host::runRealtime(double seconds, std::int32_t frames) {
    if (frames <= 0) frames = blockSize_;
    // Also keeps the division below away from zero.
    if (seconds <= 0.0 || sampleRate_ <= 0.0 || frames <= 0) return;
    const double blockSeconds = frames / sampleRate_;
    // Whole blocks covering the time; the slack keeps 0.05 s of 441-frame
    // blocks at 44.1 kHz at five, not six.
    const auto blocks = static_cast<std::int64_t>(std::ceil(seconds / blockSeconds - 1e-9));
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < blocks; ++i) {
        // Pace against the start time, not the previous block, so sleep
        // jitter does not add up over a long run.
        std::this_thread::sleep_until(
            begin + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) * blockSeconds)));
        // A block that overruns makes the next wait return at once, so the run catches up instead
        // of drifting.
        runBlock(frames);
    }
}

// Refers to the host's own buffer, which the next block overwrites; copy it to keep it. A channel
// out of range gives an empty vector that lives as long as the program.
const std::vector<float>& Host::output(int channel) const {
    static const std::vector<float> none;
    if (channel < 0 || static_cast<std::size_t>(channel) >= outputs_.size()) return none;
    return outputs_[static_cast<std::size_t>(channel)];
}

// Gives the largest absolute sample over all output channels since the last call, then starts
// again from zero.
float Host::takePeak() {
    const float peak = peak_;
    peak_ = 0.0f;
    return peak;
}

std::int32_t Host::numParams() const { return effect_ != nullptr ? effect_->numParams : 0; }

std::int32_t Host::numPrograms() const { return effect_ != nullptr ? effect_->numPrograms : 0; }

void Host::setParameter(std::int32_t index, float normalized) {
    if (effect_ != nullptr && effect_->setParameter != nullptr) {
        effect_->setParameter(effect_, index, normalized);
    }
}

float Host::getParameter(std::int32_t index) {
    // Without a plugin, or without this function in its record, the value reads as 0.
    if (effect_ == nullptr || effect_->getParameter == nullptr) return 0.0f;
    return effect_->getParameter(effect_, index);
}

std::string Host::paramName(std::int32_t index) {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetParamName, index, 0, buffer);
    return fixedString(buffer);
}

std::string Host::paramLabel(std::int32_t index) {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetParamLabel, index, 0, buffer);
    return fixedString(buffer);
}

std::string Host::paramDisplay(std::int32_t index) {
    // The MPC's own room for a display text: a plugin that writes past it
    // shows up under the address sanitizer.
    char buffer[kDisplayRoom] = {};
    dispatch(mpc::effGetParamDisplay, index, 0, buffer);
    // The bound also covers a text that fills the buffer with no terminator.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

bool Host::setParameterText(std::int32_t index, const std::string& text) {
    // The plugin gets its own writable copy; some treat the text as scratch.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    // A result other than zero means that the plugin took the text.
    return dispatch(mpc::effString2Parameter, index, 0, copy.data()) != 0;
}

void Host::setProgram(std::int32_t index) { dispatch(mpc::effSetProgram, 0, index); }

std::int32_t Host::program() { return static_cast<std::int32_t>(dispatch(mpc::effGetProgram)); }

std::string Host::programName(std::int32_t index) {
    char buffer[kStringRoom] = {};
    dispatch(mpc::effGetProgramNameIndexed, index, 0, buffer);
    return fixedString(buffer);
}

std::vector<std::uint8_t> Host::saveChunk() {
    void* data = nullptr;
    // The plugin keeps the memory and only hands out its address, so the bytes are copied before
    // anything else is asked of it. No size or no address gives an empty result.
    const std::intptr_t size = dispatch(mpc::effGetChunk, 0, 0, &data);
    if (size <= 0 || data == nullptr) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::intptr_t Host::loadChunk(const std::vector<std::uint8_t>& bytes) {
    // Hand over a copy with one spare byte, so even an empty chunk comes
    // with a valid pointer.
    std::vector<std::uint8_t> copy(bytes);
    copy.push_back(0);
    // The size leaves out the spare byte, so the plugin sees just the caller's bytes.
    return dispatch(mpc::effSetChunk, 0, static_cast<std::intptr_t>(bytes.size()), copy.data());
}

void Host::close() {
    if (effect_ == nullptr) return;
    dispatch(mpc::effClose);
    // A plugin may free its record while closing, so the pointer is dropped right away; closing
    // again then does nothing.
    effect_ = nullptr;
}

}  // namespace mpchost
