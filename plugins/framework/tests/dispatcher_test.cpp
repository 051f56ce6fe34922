// The host record, the entry point and the dispatcher's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "plugins/framework/tests/test_synth.h"
#include "tools/mpchost/host.h"

namespace {

using testsynth::TestSynth;

// Calls plugins through the function pointers of their host record and compares the answers,
// partly by hand and partly through the host object. The small structs derive from TestSynth and
// change one aspect each, such as long names, no programs or methods that throw, and make turns
// such a type into an effect. An effect built without the host object has to be ended with
// closeEffect, which destroys its plugin, so nothing may be read from the plugin after that. The
// callback below plays a host that reports version zero, for which no plugin may be created.
std::intptr_t versionZero(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == mpc::audioMasterVersion ? 0 : 1;
}

// A plugin built from a factory of the test's own, through the same entry work.
template <class T>
mpc::AEffect* make(mpc::HostCallback host = nullptr) {
    // The lambda captures nothing, so it converts to the plain function pointer createEffect
    // takes; the plugin type comes in through the template argument.
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new T(); });
}

// Goes through the record's pointer, as a host does, so the tests also show that createEffect has
// set it.
std::intptr_t call(mpc::AEffect* e, std::int32_t op, std::int32_t index = 0, std::intptr_t value = 0,
                   void* ptr = nullptr, float opt = 0.0f) {
    return e->dispatcher(e, op, index, value, ptr, opt);
}

void closeEffect(mpc::AEffect* e) { call(e, mpc::effClose); }

// These names are longer than several of the text limits tested below. The base constructor has
// run by then, so the first parameter and program exist and can be renamed.
struct LongNames : TestSynth {
    LongNames() {
        name = "A plugin name that is forty characters!!";  // 40
        params[0].name = "A parameter name longer than thirty-one characters";
        programs[0].name = "A program name longer than twenty-four";
    }
};

// The base constructor has added its programs, so they have to be removed again here.
struct NoPrograms : TestSynth {
    NoPrograms() { programs.clear(); }
};

// With an odd number of outputs the last one has no partner, which the pin flags must show.
struct ThreeOutputs : TestSynth {
    ThreeOutputs() {
        numOutputs = 3;
        numInputs = 1;
    }
};

// The display, process and change methods throw, so an exception can start from a dispatcher call,
// from the audio call and from a parameter write.
struct Throwing : TestSynth {
    bool formatParameter(std::int32_t, std::string&, float) override { throw std::runtime_error("display"); }
    void process(const mpc::ProcessContext&) override { throw std::runtime_error("process"); }
    void parameterChanged(std::int32_t, float) override { throw std::bad_alloc(); }
};

// Throws once the TestSynth part is complete, so unwinding runs that part's destructor and the
// count of live instances returns to its old value.
struct FailingConstructor : TestSynth {
    FailingConstructor() { throw std::bad_alloc(); }
};

TEST(Entry, RecordOfASynth) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(testSynthMain)) << host.error();
    const mpc::AEffect* e = host.effect();
    EXPECT_EQ(e->magic, 0x56737450);
    // The record is shared with the host as raw memory, so its size must match on 32-bit and
    // 64-bit builds; a field added or reordered would shift what the host reads.
    EXPECT_EQ(sizeof(mpc::AEffect), sizeof(void*) == 4 ? 144u : 192u);
    EXPECT_EQ(e->flags, 0x130);
    EXPECT_EQ(e->numPrograms, 3);
    EXPECT_EQ(e->numParams, testsynth::ParamCount);
    EXPECT_EQ(e->numInputs, 0);
    EXPECT_EQ(e->numOutputs, 2);
    EXPECT_EQ(e->initialDelay, 0);
    EXPECT_EQ(e->ioRatio, 1.0f);
    EXPECT_EQ(e->uniqueID, mpc::fourCC("OvTs"));
    // The same id spelled out: O is 0x4F, v is 0x76, T is 0x54 and s is 0x73, first character in
    // the highest byte.
    EXPECT_EQ(e->uniqueID, 0x4F765473);
    EXPECT_EQ(e->version, 1000);
    // The older process entry and the double precision one stay null; audio goes through
    // processReplacing.
    EXPECT_EQ(e->process, nullptr);
    EXPECT_EQ(e->processDoubleReplacing, nullptr);
    EXPECT_NE(e->processReplacing, nullptr);
    EXPECT_EQ(e->realQualities, 0);
    EXPECT_EQ(e->reserved1, 0);
    auto* plugin = static_cast<mpc::Plugin*>(e->object);
    // Record and plugin point at each other: the calls find the plugin through object, and the
    // plugin finds its record through effect.
    EXPECT_EQ(plugin->effect, e);
    EXPECT_NE(plugin->hostCallback, nullptr);
    EXPECT_EQ(host.effectName(), "Velmora Test Synth");
    EXPECT_EQ(host.vendorString(), "Olvo Plugins");
}

TEST(Entry, HostVersionZeroCreatesNothing) {
    // Counts constructions, not live objects, so a plugin that was built and at once deleted would
    // show up too.
    const int before = TestSynth::constructed.load();
    EXPECT_EQ(testSynthMain(versionZero), nullptr);
    EXPECT_EQ(TestSynth::constructed.load(), before);

    mpchost::Host host;
    // The same refusal seen through the host object, whose attach must fail when the entry returns
    // null.
    host.versionAnswer = 0;
    EXPECT_FALSE(host.attach(testSynthMain));
    EXPECT_EQ(TestSynth::constructed.load(), before);
}

// A null callback skips the version question and is not a reason to refuse, unlike a callback that
// answers zero.
TEST(Entry, WorksWithoutAHostCallback) {
    mpc::AEffect* e = testSynthMain(nullptr);
    ASSERT_NE(e, nullptr);
    auto* plugin = static_cast<TestSynth*>(e->object);
    EXPECT_EQ(plugin->hostCallback, nullptr);
    call(e, mpc::effMainsChanged, 0, 1);
    float left[64], right[64];
    float* outs[] = {left, right};
    // The synth has no inputs, so the input array may be null.
    e->processReplacing(e, nullptr, outs, 64);
    // With no host to ask, the context has to say that there is no time information.
    EXPECT_FALSE(plugin->lastContext.hasTime);
    closeEffect(e);
}

TEST(Entry, ConstructorFailureGivesNull) {
    // Other tests may have changed the counter before, so the difference is what counts.
    const int live = TestSynth::liveInstances.load();
    EXPECT_EQ(make<FailingConstructor>(), nullptr);
    EXPECT_EQ(TestSynth::liveInstances.load(), live);
}

TEST(Entry, CloseDestroysThePlugin) {
    const int live = TestSynth::liveInstances.load();
    mpc::AEffect* e = testSynthMain(nullptr);
    EXPECT_EQ(TestSynth::liveInstances.load(), live + 1);
    // The answer is 0 although the close worked; the instance count is the proof.
    EXPECT_EQ(call(e, mpc::effClose), 0);
    EXPECT_EQ(TestSynth::liveInstances.load(), live);
}

TEST(Dispatcher, FixedAnswers) {
    mpc::AEffect* e = testSynthMain(nullptr);
    // The pointer is null and the index 0 in each row, so opcodes that need a buffer or text also
    // show how they treat a missing one. The numbers 80, 4711 and -3 must fall through to 0.
    // Precision 0 is accepted and 1 is refused, which agrees with the null double precision
    // pointer in the record.
    struct Case {
        std::int32_t opcode;
        std::intptr_t value;
        std::intptr_t answer;
    } const cases[] = {
        {mpc::effGetVstVersion, 0, 2400},
        {mpc::effGetPlugCategory, 0, 2},
        {mpc::effGetVendorVersion, 0, 1000},
        {mpc::effGetTailSize, 0, 0},
        {mpc::effSetProcessPrecision, 0, 1},
        {mpc::effSetProcessPrecision, 1, 0},
        {mpc::effGetNumMidiInputChannels, 0, 16},
        {mpc::effGetNumMidiOutputChannels, 0, 0},
        {mpc::effGetProgram, 0, 0},
        {mpc::effOpen, 0, 0},
        {80, 0, 0},
        {4711, 0, 0},
        {-3, 0, 0},
        {mpc::effGetEffectName, 0, 1},  // also without a buffer
        {mpc::effGetVendorString, 0, 1},
        {mpc::effGetProductString, 0, 1},
        {mpc::effProcessEvents, 0, 1},  // a null list
        {mpc::effGetChunk, 0, 0},       // a null pointer
        {mpc::effSetChunk, 64, 0},      // a null chunk
        {mpc::effCanDo, 0, 0},          // a null text
        {mpc::effGetParameterProperties, 0, 0},
        {mpc::effGetOutputProperties, 0, 0},
        {mpc::effString2Parameter, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(e, c.opcode, 0, c.value), c.answer) << "opcode " << c.opcode;
    }
    // Null buffers for the text opcodes are simply not written.
    for (std::int32_t op : {mpc::effGetParamName, mpc::effGetParamLabel, mpc::effGetParamDisplay,
                            mpc::effGetProgramName}) {
        // These four answer 0 in any case, so the point is that the call returns without writing
        // through the null pointer.
        EXPECT_EQ(call(e, op, 0), 0);
    }
    closeEffect(e);
}

TEST(Dispatcher, EffectsWithoutAPlugin) {
    // Braces zero the record, so object is null, as in an effect that has no plugin behind it.
    mpc::AEffect e{};
    e.dispatcher = mpc::vstDispatcher;
    char text[64] = "unchanged";
    // The buffer is real, so a name written despite the missing plugin would show up in the text
    // check below.
    for (std::int32_t op : {mpc::effGetVstVersion, mpc::effGetEffectName, mpc::effClose, mpc::effCanDo}) {
        EXPECT_EQ(mpc::vstDispatcher(&e, op, 0, 0, text, 0.0f), 0) << op;
    }
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(mpc::vstDispatcher(nullptr, mpc::effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(mpc::vstGetParameter(&e, 0), 0.0f);
    // Neither call returns anything to check; both have to notice the missing plugin and return
    // before they use it or the null buffers.
    mpc::vstSetParameter(&e, 0, 1.0f);
    mpc::vstProcessReplacing(&e, nullptr, nullptr, 16);
}

TEST(Dispatcher, CanDo) {
    mpc::AEffect* synth = testSynthMain(nullptr);
    // The answers have three values: 1 for yes, -1 for a known feature the plugin lacks, and 0 for
    // a text it does not recognise. The comparison is case-sensitive, so a capital R already makes
    // a text unknown.
    struct Case {
        const char* text;
        std::intptr_t answer;
    } const cases[] = {
        {"receiveVstEvents", 1}, {"receiveVstMidiEvent", 1}, {"sendVstEvents", -1}, {"sendVstMidiEvent", -1},
        {"receiveVstTimeInfo", 1}, {"bypass", -1}, {"offline", -1}, {"midiProgramNames", 0},
        {"ReceiveVstEvents", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(synth, mpc::effCanDo, 0, 0, const_cast<char*>(c.text)), c.answer) << c.text;
    }
    auto* plugin = static_cast<mpc::Plugin*>(synth->object);
    // The answers come from the plugin's fields at the time of the call, so changing a field is
    // enough to change them. Being a synth implies MIDI input; without it, midiInput has to be
    // set.
    plugin->isSynth = false;
    EXPECT_EQ(call(synth, mpc::effCanDo, 0, 0, const_cast<char*>("receiveVstEvents")), -1);
    EXPECT_EQ(call(synth, mpc::effGetNumMidiInputChannels), 0);
    EXPECT_EQ(call(synth, mpc::effGetPlugCategory), 1);
    plugin->midiInput = true;
    plugin->midiOutput = true;
    EXPECT_EQ(call(synth, mpc::effCanDo, 0, 0, const_cast<char*>("receiveVstMidiEvent")), 1);
    EXPECT_EQ(call(synth, mpc::effCanDo, 0, 0, const_cast<char*>("sendVstEvents")), 1);
    EXPECT_EQ(call(synth, mpc::effGetNumMidiOutputChannels), 16);
    closeEffect(synth);
}

TEST(Dispatcher, TextsAreCutAndTerminated) {
    mpc::AEffect* e = make<LongNames>();
    char text[128];
    auto fetch = [&](std::int32_t op, std::int32_t index = 0) {
        // Filling the buffer first makes a missing terminator visible, since the result would then
        // run on into the x characters.
        std::memset(text, 'x', sizeof text);
        call(e, op, index, 0, text);
        return std::string(text);
    };
    // The second argument takes the first 32 characters of the literal. Each kind of text has its
    // own limit: 32 for the effect name, 31 for a parameter name and 24 for a program name, while
    // the product string holds the 40 characters uncut.
    EXPECT_EQ(fetch(mpc::effGetEffectName), std::string("A plugin name that is forty characters!!", 32));
    EXPECT_EQ(fetch(mpc::effGetProductString), "A plugin name that is forty characters!!");
    EXPECT_EQ(fetch(mpc::effGetParamName, 0), std::string("A parameter name longer than thirty-one", 31));
    EXPECT_EQ(fetch(mpc::effGetProgramName), std::string("A program name longer than twenty-four", 24));
    EXPECT_EQ(fetch(mpc::effGetProgramNameIndexed, 0), std::string("A program name longer than twenty-four", 24));
    EXPECT_EQ(fetch(mpc::effGetParamLabel, testsynth::Cutoff), "Hz");
    // The display text comes without the unit, which the label opcode gives separately.
    EXPECT_EQ(fetch(mpc::effGetParamDisplay, testsynth::Cutoff), "1000.00");
    EXPECT_EQ(fetch(mpc::effGetParamDisplay, testsynth::Wave), "Sine");
    std::memset(text, 'x', sizeof text);
    call(e, mpc::effGetParamName, testsynth::ParamCount, 0, text);
    EXPECT_EQ(text[0], 'x') << "an index past the end writes nothing";
    closeEffect(e);
}

TEST(Dispatcher, Programs) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(testSynthMain));
    EXPECT_EQ(host.programName(1), "Bright");
    // Three programs have the indices 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(host.dispatch(mpc::effGetProgramNameIndexed, 3, 0, nullptr), 0);
    EXPECT_EQ(host.dispatch(mpc::effGetProgramNameIndexed, -1), 0);
    // A valid index is confirmed with 1 even when there is no buffer to write the name into.
    EXPECT_EQ(host.dispatch(mpc::effGetProgramNameIndexed, 2), 1);
    host.setProgram(1);
    EXPECT_EQ(host.program(), 1);
    // Shows that the program's values reached the parameters and not just the program number.
    EXPECT_EQ(host.paramDisplay(testsynth::Wave), "Saw");

    mpc::AEffect* none = make<NoPrograms>();
    char text[32];
    // A plugin without programs still reports one, named Default, so a host finds index 0 valid
    // and index 1 not.
    EXPECT_EQ(none->numPrograms, 1);
    call(none, mpc::effGetProgramName, 0, 0, text);
    EXPECT_STREQ(text, "Default");
    EXPECT_EQ(call(none, mpc::effGetProgramNameIndexed, 0, 0, text), 1);
    EXPECT_STREQ(text, "Default");
    EXPECT_EQ(call(none, mpc::effGetProgramNameIndexed, 1, 0, text), 0);
    call(none, mpc::effSetProgram, 0, 0);
    // There is nothing to load, so selecting program 0 must not ask for a reset before the next
    // block.
    EXPECT_FALSE(static_cast<mpc::Plugin*>(none->object)->stateChanged.load());
    closeEffect(none);
}

TEST(Dispatcher, PinProperties) {
    struct Case {
        mpc::AEffect* effect;
        std::int32_t opcode;
        std::int32_t index;
        std::intptr_t answer;
        const char* label;
        const char* shortLabel;
        std::int32_t flags;
    };
    // Both effects have to exist before the table, whose rows store their pointers.
    mpc::AEffect* two = testSynthMain(nullptr);
    mpc::AEffect* three = make<ThreeOutputs>();
    // Of two outputs the first gets flags 3 and the second 1. Output 2 of three has no partner
    // after it and gets 1 as well. The texts count from one, so index 2 is labelled Out 3.
    const Case cases[] = {
        {two, mpc::effGetOutputProperties, 0, 1, "Out 1", "Out1", 3},
        {two, mpc::effGetOutputProperties, 1, 1, "Out 2", "Out2", 1},
        {two, mpc::effGetOutputProperties, 2, 0, "", "", 0},
        {two, mpc::effGetOutputProperties, -1, 0, "", "", 0},
        {two, mpc::effGetInputProperties, 0, 0, "", "", 0},
        {three, mpc::effGetOutputProperties, 2, 1, "Out 3", "Out3", 1},
        {three, mpc::effGetInputProperties, 0, 1, "In 1", "In1", 1},
    };
    for (const auto& c : cases) {
        mpc::VstPinProperties pin;
        // A byte pattern instead of zeros reveals fields that the call leaves unwritten; the zeros
        // checked below, up to the last reserved byte, must come from the plugin.
        std::memset(&pin, 0x55, sizeof pin);
        EXPECT_EQ(call(c.effect, c.opcode, c.index, 0, &pin), c.answer) << c.label;
        // For a refused index only the answer matters, and the pattern in the record is not
        // compared.
        if (c.answer == 0) continue;
        EXPECT_STREQ(pin.label, c.label);
        EXPECT_STREQ(pin.shortLabel, c.shortLabel);
        EXPECT_EQ(pin.flags, c.flags);
        EXPECT_EQ(pin.arrangementType, 0);
        EXPECT_EQ(pin.future[47], 0);
    }
    closeEffect(two);
    closeEffect(three);
}

TEST(Dispatcher, ParameterProperties) {
    mpc::AEffect* e = make<LongNames>();
    struct Case {
        std::int32_t index;
        std::int32_t flags;
        std::int32_t minInteger, maxInteger, step;
    } const cases[] = {
        {testsynth::Cutoff, 0, 0, 0, 0},
        {testsynth::Voices, 10, 1, 8, 1},
        {testsynth::Wave, 10, 0, 2, 1},
        {testsynth::Mute, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        mpc::VstParameterProperties props;
        // As with the pins, the pattern shows whether fields without a value were really set to
        // zero.
        std::memset(&props, 0x55, sizeof props);
        ASSERT_EQ(call(e, mpc::effGetParameterProperties, c.index, 0, &props), 1);
        EXPECT_EQ(props.flags, c.flags) << c.index;
        EXPECT_EQ(props.minInteger, c.minInteger);
        EXPECT_EQ(props.maxInteger, c.maxInteger);
        EXPECT_EQ(props.stepInteger, c.step);
        EXPECT_EQ(props.largeStepInteger, c.step);
        EXPECT_EQ(props.stepFloat, 0.0f);
        EXPECT_EQ(props.category, 0);
    }
    mpc::VstParameterProperties props;
    call(e, mpc::effGetParameterProperties, 0, 0, &props);
    // This label has room for the 50 characters that effGetParamName would cut to 31, while the
    // short label keeps the first 7.
    EXPECT_EQ(std::string(props.label), std::string("A parameter name longer than thirty-one characters"));
    EXPECT_STREQ(props.shortLabel, "A param");
    EXPECT_EQ(call(e, mpc::effGetParameterProperties, testsynth::ParamCount, 0, &props), 0);
    EXPECT_EQ(call(e, mpc::effCanBeAutomated, testsynth::Gain), 1);
    EXPECT_EQ(call(e, mpc::effCanBeAutomated, testsynth::ParamCount), 0);
    // The answer follows the descriptor at the time of the call; until here it was 1 through the
    // default of automatable.
    static_cast<mpc::Plugin*>(e->object)->params[0].automatable = false;
    EXPECT_EQ(call(e, mpc::effCanBeAutomated, 0), 0);
    closeEffect(e);
}

TEST(Dispatcher, StringToParameter) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(testSynthMain));
    auto* synth = static_cast<TestSynth*>(host.effect()->object);
    // The rows run in order on one synth, so a refused text must leave the value set by an earlier
    // row. A choice has to match exactly, including case and spaces. A number may be followed by
    // other text, as in 0.75 dB, but nan and the overflowing 1e999 are refused. For Voices, 2.7 is
    // rounded to 3.
    struct Case {
        std::int32_t index;
        const char* text;
        bool accepted;
        float plain;  // the parameter afterwards
    } const cases[] = {
        {testsynth::Wave, "Saw", true, 2.0f},
        {testsynth::Wave, "saw", false, 2.0f},
        {testsynth::Wave, "Sine ", false, 2.0f},
        {testsynth::Wave, "Square", true, 1.0f},
        {testsynth::Gain, "0.25", true, 0.25f},
        {testsynth::Gain, "0.75 dB", true, 0.75f},
        {testsynth::Gain, "loud", false, 0.75f},
        {testsynth::Gain, "nan", false, 0.75f},
        {testsynth::Gain, "1e999", false, 0.75f},
        {testsynth::Gain, "", false, 0.75f},
        {testsynth::Voices, "2.7", true, 3.0f},
        {testsynth::ParamCount, "1", false, 0.0f},
        {-1, "1", false, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host.setParameterText(c.index, c.text), c.accepted) << c.text;
        // Rows with an index outside the parameters have no value to compare.
        if (c.index >= 0 && c.index < testsynth::ParamCount) {
            EXPECT_NEAR(synth->plainValue(c.index), c.plain, 1e-6f) << c.text;
        }
    }
    EXPECT_EQ(host.dispatch(mpc::effString2Parameter, 0, 0, nullptr), 0);
}

TEST(Dispatcher, HostParameterCalls) {
    mpc::AEffect* e = testSynthMain(nullptr);
    auto* synth = static_cast<TestSynth*>(e->object);
    e->setParameter(e, testsynth::Gain, 0.3f);
    EXPECT_FLOAT_EQ(e->getParameter(e, testsynth::Gain), 0.3f);
    // Gain runs from 0 to 1, so its plain value equals the normalized one.
    EXPECT_FLOAT_EQ(synth->lastChangedPlain, 0.3f);
    e->setParameter(e, testsynth::Gain, 7.0f);
    // A value above the range is clamped to 1 and stored, not refused.
    EXPECT_EQ(e->getParameter(e, testsynth::Gain), 1.0f);
    e->setParameter(e, testsynth::Voices, 0.5f);
    EXPECT_EQ(synth->lastChangedPlain, 5.0f) << "1 + 0.5 * 7 = 4.5 rounds away from zero";
    // The next three writes must be ignored completely, so neither the call count nor the stored
    // 1.0 may change.
    const int calls = synth->changeCalls;
    e->setParameter(e, -1, 0.5f);
    e->setParameter(e, testsynth::ParamCount, 0.5f);
    e->setParameter(e, testsynth::Gain, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(synth->changeCalls, calls);
    EXPECT_EQ(e->getParameter(e, testsynth::Gain), 1.0f);
    EXPECT_EQ(e->getParameter(e, -1), 0.0f);
    EXPECT_EQ(e->getParameter(e, testsynth::ParamCount), 0.0f);
    closeEffect(e);
}

TEST(Dispatcher, NothingThrownCrossesTheBoundary) {
    // The constructor must not run into the throwing methods, or there would be no effect to test.
    mpc::AEffect* e = make<Throwing>();
    ASSERT_NE(e, nullptr);
    char text[64] = "";
    // The exception ends inside the dispatcher, and the host gets 0 as for an opcode that did
    // nothing.
    EXPECT_EQ(call(e, mpc::effGetParamDisplay, 0, 0, text), 0);
    e->setParameter(e, 0, 0.5f);
    // Loading a program reports changed parameters, so the throwing change method is reached by
    // this way too.
    EXPECT_EQ(call(e, mpc::effSetProgram, 0, 1), 0);
    float left[32], right[32];
    float* outs[] = {left, right};
    // The audio call returns nothing, so it passes if no exception leaves it.
    e->processReplacing(e, nullptr, outs, 32);
    EXPECT_EQ(call(e, mpc::effGetVstVersion), 2400) << "the plugin still answers afterwards";
    closeEffect(e);
}

TEST(Dispatcher, SampleRateAndBlockSizeForceAPrepare) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(testSynthMain));
    auto* synth = static_cast<TestSynth*>(host.effect()->object);
    host.setSampleRate(48000.0);
    host.setBlockSize(256);
    // Each setter just marks the plugin as unprepared, so changing rate and block size together
    // costs one prepare at the resume and not two.
    EXPECT_FALSE(synth->prepared);
    host.resume();
    EXPECT_EQ(synth->prepareCalls, 1);
    EXPECT_EQ(synth->preparedRate, 48000.0);
    EXPECT_EQ(synth->preparedBlock, 256);
    host.suspend();
    host.resume();
    EXPECT_EQ(synth->prepareCalls, 1) << "resume prepares only when needed";
    // Both resumes reset the plugin, while only the first had to prepare it.
    EXPECT_EQ(synth->resetCalls, 2);
    host.setSampleRate(96000.0);
    // No resume comes after the new rate, so the block itself has to prepare the plugin before it
    // processes.
    host.runBlock(256);
    EXPECT_EQ(synth->prepareCalls, 2);
    EXPECT_EQ(synth->preparedRate, 96000.0);
}

}  // namespace
