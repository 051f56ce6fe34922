// The VST glue: the host record, the dispatcher and the parameter and audio
// entries. Nothing thrown inside a plugin may cross into the host, so every
// entry catches at its boundary and answers as for a refused request.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugins/framework/plugin.h"

namespace mpc {
namespace {

// Links a host-facing AEffect record to a Plugin object: createEffect builds the two, points each
// at the other and fills the record with the callbacks defined below. Those callbacks recover the
// plugin through this function, which gives nullptr for a null record, and then answer zero or do
// nothing. Opcodes go on to dispatch, whose helpers check indices and pointers and translate
// between plugin state and the host's C structs and text buffers, while parameter and audio calls
// go straight to the plugin. effClose destroys both objects, so the host may use neither the
// record nor a pointer obtained from it afterwards.
Plugin* pluginOf(AEffect* effect) {
    return effect == nullptr ? nullptr : static_cast<Plugin*>(effect->object);
}

// Copies at most `limit` characters and always terminates (limit + 1 bytes).
void copyText(void* ptr, const char* text, std::size_t limit) {
    char* out = static_cast<char*>(ptr);
    std::size_t n = 0;
    // A null text leaves n at 0, so the caller still gets a valid empty string.
    if (text != nullptr) {
        while (n < limit && text[n] != '\0') ++n;
        std::memcpy(out, text, n);
    }
    out[n] = '\0';
}

// Needed before indexing params directly: cast to size_t, an index of -1 would become a huge
// position.
bool validParam(const Plugin& plugin, std::int32_t index) {
    return index >= 0 && index < plugin.parameterCount();
}

// Describes one pin, with channels as the count for that direction. Returning 0 tells the host
// there is no such pin, and the struct is then left untouched.
std::intptr_t pinProperties(std::int32_t index, void* ptr, std::int32_t channels, const char* word) {
    if (index < 0 || ptr == nullptr || index >= channels) return 0;
    auto* pin = static_cast<VstPinProperties*>(ptr);
    // Only the labels and flags are set below, so clearing first keeps stale host memory out of
    // the other fields.
    std::memset(pin, 0, sizeof *pin);
    // Formatted in full, then cut to each field as a bounded format would.
    char text[32];
    std::snprintf(text, sizeof text, "%s %d", word, index + 1);
    // The limit is one less than the field because copyText writes its terminator after the last
    // copied character.
    copyText(pin->label, text, sizeof pin->label - 1);
    std::snprintf(text, sizeof text, "%s%d", word, index + 1);
    copyText(pin->shortLabel, text, sizeof pin->shortLabel - 1);
    pin->flags = kPinIsActive;
    // Pins pair up as (0,1), (2,3) and so on, and only the first of a complete pair is flagged.
    // With 3 channels, pin 0 is stereo, while pin 2 has no partner and stays mono.
    if (index % 2 == 0 && index + 1 < channels) pin->flags |= kPinIsStereo;
    return 1;
}

// Fills the host's property struct from the descriptor. Float parameters get their labels but no
// flags, since neither branch below applies to them.
std::intptr_t parameterProperties(const Plugin& plugin, std::int32_t index, void* ptr) {
    if (index < 0 || ptr == nullptr || index >= plugin.parameterCount()) return 0;
    const ParamDesc& desc = plugin.params[static_cast<std::size_t>(index)];
    auto* props = static_cast<VstParameterProperties*>(ptr);
    std::memset(props, 0, sizeof *props);
    copyText(props->label, desc.name.c_str(), sizeof props->label - 1);
    copyText(props->shortLabel, desc.name.c_str(), sizeof props->shortLabel - 1);
    // A Choice is presented as its index range: four labels give 0 to 3 in steps of 1.
    if (desc.kind == ParamKind::Int || desc.kind == ParamKind::Choice) {
        props->flags = kParamUsesIntegerMinMax | kParamUsesIntStep;
        props->minInteger = static_cast<std::int32_t>(desc.minValue);
        props->maxInteger = static_cast<std::int32_t>(desc.maxValue);
        props->stepInteger = 1;
        props->largeStepInteger = 1;
    } else if (desc.kind == ParamKind::Bool) {
        props->flags = kParamIsSwitch;
    }
    return 1;
}

// Sets a parameter from typed text by turning it into a plain value first. It returns 0, with
// nothing changed, when the text can't be understood.
std::intptr_t stringToParameter(Plugin& plugin, std::int32_t index, const char* text) {
    if (index < 0 || text == nullptr || index >= plugin.parameterCount()) return 0;
    const ParamDesc& desc = plugin.params[static_cast<std::size_t>(index)];
    float plain;
    if (desc.kind == ParamKind::Choice) {
        const std::size_t length = std::strlen(text);
        std::size_t k = 0;
        // Labels must match in full and in case. The length test comes first, so memcmp never
        // reads past the shorter string.
        while (k < desc.choices.size() &&
               !(desc.choices[k].size() == length && std::memcmp(desc.choices[k].data(), text, length) == 0)) {
            ++k;
        }
        if (k == desc.choices.size()) return 0;
        plain = static_cast<float>(k);
    } else {
        char* end = nullptr;
        // strtod stops at the first character it can't use, so "3.5 dB" gives 3.5 and the unit is
        // ignored. Text with no leading number, such as "On" for a Bool, leaves end at text and is
        // refused.
        const double parsed = std::strtod(text, &end);
        if (end == text) return 0;
        plain = static_cast<float>(parsed);
        if (!std::isfinite(plain)) return 0;  // "nan" or an overflow sets nothing
    }
    plugin.setParameterPlain(index, plain);
    return 1;
}

// Answers in the VST convention: 1 for yes, -1 for a definite no and 0 for don't know, which is
// what unrecognised words get.
std::intptr_t canDo(const Plugin& plugin, const char* text) {
    if (text == nullptr) return 0;
    auto is = [text](const char* word) { return std::strcmp(text, word) == 0; };
    if (is("receiveVstEvents") || is("receiveVstMidiEvent")) return plugin.isSynth || plugin.midiInput ? 1 : -1;
    if (is("sendVstEvents") || is("sendVstMidiEvent")) return plugin.midiOutput ? 1 : -1;
    if (is("receiveVstTimeInfo")) return 1;
    if (is("bypass") || is("offline")) return -1;
    return 0;
}

// Which of index, value, ptr and opt carry meaning depends on the opcode. Exceptions may leave
// this function, because vstDispatcher catches them and returns 0.
std::intptr_t dispatch(AEffect* effect, Plugin& plugin, std::int32_t opcode, std::int32_t index,
                       std::intptr_t value, void* ptr, float opt) {
    const auto programCount = static_cast<std::int32_t>(plugin.programs.size());
    switch (opcode) {
        case effClose:
            // The plugin reference dangles after this line, so the case must return without
            // touching it. The record is released with free because createEffect obtained it from
            // calloc.
            delete &plugin;
            std::free(effect);
            return 0;
        case effSetProgram:
            plugin.setProgram(static_cast<std::int32_t>(value));
            return 0;
        case effGetProgram:
            return plugin.currentProgram;
        case effGetProgramName:
            if (ptr != nullptr) {
                const char* text = "Default";
                // A plugin without programs still shows one called "Default", in step with the
                // program count of 1 that createEffect reports. If programs exist but the current
                // index is outside them, the name is empty.
                if (programCount > 0) {
                    text = plugin.currentProgram >= 0 && plugin.currentProgram < programCount
                               ? plugin.programs[static_cast<std::size_t>(plugin.currentProgram)].name.c_str()
                               : "";
                }
                copyText(ptr, text, 24);
            }
            return 0;
        case effGetParamLabel:
            if (validParam(plugin, index) && ptr != nullptr) {
                copyText(ptr, plugin.params[static_cast<std::size_t>(index)].label.c_str(), 31);
            }
            return 0;
        case effGetParamDisplay:
            if (validParam(plugin, index)) {
                const std::string text = plugin.parameterDisplay(index);
                if (ptr != nullptr) copyText(ptr, text.c_str(), 31);
            }
            return 0;
        case effGetParamName:
            if (validParam(plugin, index) && ptr != nullptr) {
                copyText(ptr, plugin.params[static_cast<std::size_t>(index)].name.c_str(), 31);
            }
            return 0;
        case effSetSampleRate:
            plugin.sampleRate = static_cast<double>(opt);
            // Clearing prepared marks earlier setup as out of date, as the block size case does
            // too. Nothing is rebuilt within this call.
            plugin.prepared = false;
            return 0;
        case effSetBlockSize:
            plugin.blockSize = static_cast<std::int32_t>(value);
            plugin.prepared = false;
            return 0;
        case effMainsChanged:
            // Only switching on has an effect; a value of 0 is accepted and ignored.
            if (value != 0) plugin.resume();
            return 0;
        case effGetChunk: {
            if (ptr == nullptr) return 0;
            // The host receives a pointer into the plugin's own chunkBuffer, not a copy. The next
            // saveChunk clears and refills that buffer, so the bytes must be used or copied before
            // then.
            const std::vector<std::uint8_t>& chunk = plugin.saveChunk();
            *static_cast<const void**>(ptr) = chunk.data();
            return static_cast<std::intptr_t>(chunk.size());
        }
        case effSetChunk:
            // A negative size cast to size_t would look enormous, so it becomes 0, which loadChunk
            // refuses for being shorter than its 12-byte header.
            return plugin.loadChunk(ptr, value > 0 ? static_cast<std::size_t>(value) : 0);
        case effProcessEvents:
            plugin.receiveEvents(static_cast<const VstEvents*>(ptr));
            return 1;
        case effCanBeAutomated:
            return validParam(plugin, index) && plugin.params[static_cast<std::size_t>(index)].automatable ? 1 : 0;
        case effString2Parameter:
            return stringToParameter(plugin, index, static_cast<const char*>(ptr));
        case effGetProgramNameIndexed:
            if (index < 0) return 0;
            // Without programs, only index 0 exists, and it carries the same "Default" name as
            // above.
            if (programCount == 0) {
                if (index != 0) return 0;
                if (ptr != nullptr) copyText(ptr, "Default", 24);
                return 1;
            }
            if (index >= programCount) return 0;
            if (ptr != nullptr) copyText(ptr, plugin.programs[static_cast<std::size_t>(index)].name.c_str(), 24);
            return 1;
        case effGetInputProperties:
            return pinProperties(index, ptr, plugin.numInputs, "In");
        case effGetOutputProperties:
            return pinProperties(index, ptr, plugin.numOutputs, "Out");
        case effGetPlugCategory:
            return plugin.isSynth ? kCategorySynth : kCategoryEffect;
        case effGetEffectName:
            if (ptr != nullptr) copyText(ptr, plugin.name, 32);
            return 1;
        case effGetVendorString:
            if (ptr != nullptr) copyText(ptr, plugin.vendor, 64);
            return 1;
        case effGetProductString:
            if (ptr != nullptr) copyText(ptr, plugin.name, 64);
            return 1;
        case effGetVendorVersion:
            return plugin.version;
        case effCanDo:
            return canDo(plugin, static_cast<const char*>(ptr));
        case effGetTailSize:
            return plugin.tailSize;
        case effGetParameterProperties:
            return parameterProperties(plugin, index, ptr);
        case effGetVstVersion:
            return kVstVersion;
        case effSetProcessPrecision:
            // Only 32-bit processing, requested with 0, is accepted, since the audio entry takes
            // float buffers.
            return value == 0 ? 1 : 0;
        case effGetNumMidiInputChannels:
            return plugin.isSynth || plugin.midiInput ? 16 : 0;
        case effGetNumMidiOutputChannels:
            return plugin.midiOutput ? 16 : 0;
        default:
            return 0;
    }
}

}  // namespace

// Returns a filled record, or nullptr if the host is refused, memory runs out or the factory
// throws. Until the record is filled, the plugin has neither its effect nor its hostCallback set
// from here, so its constructor can't rely on them.
AEffect* createEffect(HostCallback host, PluginFactory factory) {
    try {
        // A host that reports version 0 is turned away before the factory runs, so there is
        // nothing to release. A null callback skips the question.
        if (host != nullptr && host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        Plugin* plugin = factory();
        // calloc zeroes the record, so the fields not assigned below read as 0 or null.
        auto* effect = static_cast<AEffect*>(std::calloc(1, sizeof(AEffect)));
        if (effect == nullptr) {
            delete plugin;
            return nullptr;
        }
        effect->magic = kEffectMagic;
        effect->dispatcher = vstDispatcher;
        effect->setParameter = vstSetParameter;
        effect->getParameter = vstGetParameter;
        effect->numPrograms = plugin->programs.empty() ? 1 : static_cast<std::int32_t>(plugin->programs.size());
        // These counts are copied once, so parameters and programs must be added by the time the
        // factory returns for the host to see them.
        effect->numParams = plugin->parameterCount();
        effect->numInputs = plugin->numInputs;
        effect->numOutputs = plugin->numOutputs;
        effect->flags = kFlagCanReplacing | kFlagProgramChunks | (plugin->isSynth ? kFlagIsSynth : 0);
        effect->initialDelay = plugin->initialDelay;
        effect->ioRatio = 1.0f;
        effect->object = plugin;
        effect->uniqueID = plugin->uniqueId;
        effect->version = plugin->version;
        effect->processReplacing = vstProcessReplacing;
        plugin->effect = effect;
        plugin->hostCallback = host;
        return effect;
    } catch (...) {
        // A constructor that throws has already released the object's memory.
        return nullptr;
    }
}

std::intptr_t vstDispatcher(AEffect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                            void* ptr, float opt) {
    Plugin* plugin = pluginOf(effect);
    if (plugin == nullptr) return 0;
    try {
        return dispatch(effect, *plugin, opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;
    }
}

void vstSetParameter(AEffect* effect, std::int32_t index, float value) {
    Plugin* plugin = pluginOf(effect);
    if (plugin == nullptr) return;
    try {
        // The plugin itself ignores an index out of range or a value that isn't finite.
        plugin->setParameterNormalized(index, value);
    } catch (...) {
    }
}

float vstGetParameter(AEffect* effect, std::int32_t index) {
    Plugin* plugin = pluginOf(effect);
    // An index out of range reads as 0, the same answer as for a missing plugin.
    return plugin == nullptr ? 0.0f : plugin->normalizedValue(index);
}

void vstProcessReplacing(AEffect* effect, float** inputs, float** outputs, std::int32_t frames) {
    Plugin* plugin = pluginOf(effect);
    // A block without frames returns early, leaving the queued MIDI counts as they are.
    if (plugin == nullptr || frames < 1) return;
    try {
        plugin->processBlock(inputs, outputs, frames);
    } catch (...) {
        // The block's events were delivered (or lost) with the failed block.
        plugin->midiInCount = 0;
        plugin->midiOutCount = 0;
    }
}

}  // namespace mpc
