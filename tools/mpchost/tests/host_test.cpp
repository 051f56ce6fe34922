/*
 * Checks mpchost::Host from both ends of the plugin interface. A test attaches the host to a probe
 * plugin, drives it with blocks, MIDI, parameters or chunks, and compares what the probe wrote
 * into its record with what the host kept, such as outputs, automation and outgoing events. The
 * record is shared by the whole process, so it is reset before each test and again per row in the
 * tables that read it. A plugin has to be attached or loaded before a block reaches it, and after
 * close the host answers without touching it.
 */
#include "tools/mpchost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/mpchost/tests/probe_plugin.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { probe::reset(); }
    probe::Record& seen() { return probe::record(); }
};

struct StartCase {
    const char* name;
    std::intptr_t versionAnswer;
    bool passCallback;
    bool loads;
    // What the probe got when it asked the host for its version; -1 where it had no callback to
    // ask.
    std::intptr_t versionSeen;
};

TEST_F(HostTest, StartsThePluginWithTheCallbackItWasGiven) {
    const StartCase cases[] = {
        {"current host", mpc::kVstVersion, true, true, mpc::kVstVersion},
        {"older host", 2300, true, true, 2300},
        {"host answering zero", 0, true, false, 0},
        {"no callback at all", mpc::kVstVersion, false, true, -1},
    };
    // An answer of 0 makes attach fail, while a missing callback still loads. hadCallback and
    // versionSeen tell the two apart.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        probe::reset();
        mpchost::Host host;
        host.versionAnswer = c.versionAnswer;
        host.passCallback = c.passCallback;
        EXPECT_EQ(host.attach(probe::probeMain), c.loads);
        EXPECT_EQ(host.loaded(), c.loads);
        EXPECT_EQ(seen().hadCallback, c.passCallback);
        EXPECT_EQ(seen().versionSeen, c.versionSeen);
        if (!c.loads) {
            EXPECT_THAT(host.error(), HasSubstr("no plugin"));
        }
    }
}

TEST_F(HostTest, OpensAndSetsTheFormatBeforeAnythingElse) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain)) << host.error();
    EXPECT_EQ(host.effect()->user, &host);
    // ElementsAre compares the whole list, so an additional opcode at the start fails the test
    // just as a wrong order does.
    EXPECT_THAT(seen().calls, ElementsAre(mpc::effOpen, mpc::effSetSampleRate, mpc::effSetBlockSize));
    EXPECT_EQ(seen().sampleRate, 44100.0f);
    EXPECT_EQ(seen().blockSize, 512);
}

// The record is static because the host reads it after this function has returned.
mpc::AEffect* wrongMagicMain(mpc::HostCallback) {
    static mpc::AEffect effect{};
    effect.magic = 0x12345678;
    return &effect;
}

TEST_F(HostTest, RefusesARecordWithoutTheMagic) {
    mpchost::Host host;
    EXPECT_FALSE(host.attach(wrongMagicMain));
    EXPECT_FALSE(host.loaded());
    EXPECT_THAT(host.error(), HasSubstr("magic"));
}

TEST_F(HostTest, LoadsOnlyLibrariesWithAnEntry) {
    struct Case {
        std::string path;
        bool loads;
        std::string errorPart;
    };
    const Case cases[] = {
        {"/nonexistent/plugin.so", false, "/nonexistent/plugin.so"},
        {NO_ENTRY_LIBRARY, false, "VSTPluginMain"},
        {PROBE_LIBRARY, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        mpchost::Host host;
        EXPECT_EQ(host.load(c.path), c.loads);
        // The error has to name what was missing, the path or the entry symbol. The row that loads
        // has an empty part, which any text contains, so it asks nothing of the error.
        EXPECT_THAT(host.error(), HasSubstr(c.errorPart));
        if (c.loads) {
            EXPECT_EQ(host.effectName(), "Probe");
        }
    }
}

TEST_F(HostTest, SendsQueuedMidiAsOneListJustBeforeTheBlock) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    host.noteOn(0, 60, 100);
    host.noteOff(10, 60, 3);
    host.queueMidi(20, 0xB0, 1, 64);
    // Drops the opcodes of attach, leaving the two blocks alone in the list. The second block has
    // no event call before it, which shows that the first one emptied the queue.
    seen().calls.clear();
    host.runBlock();
    host.runBlock();

    EXPECT_THAT(seen().calls, ElementsAre(mpc::effProcessEvents, probe::kProcessCall, probe::kProcessCall));
    ASSERT_EQ(seen().eventLists.size(), 1u);
    const std::vector<probe::SeenEvent>& list = seen().eventLists[0];
    ASSERT_EQ(list.size(), 3u);
    // noteOff's third argument is the channel: 0x80 with channel 3 gives 0x83, and the velocity is
    // 0. queueMidi passes its three bytes as they are.
    const probe::SeenEvent expected[] = {
        {mpc::kEventMidi, 32, 0, {0x90, 60, 100}},
        {mpc::kEventMidi, 32, 10, {0x83, 60, 0}},
        {mpc::kEventMidi, 32, 20, {0xB0, 1, 64}},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].type, expected[i].type);
        EXPECT_EQ(list[i].byteSize, expected[i].byteSize);
        EXPECT_EQ(list[i].deltaFrames, expected[i].deltaFrames);
        EXPECT_THAT(list[i].bytes, ElementsAre(expected[i].bytes[0], expected[i].bytes[1], expected[i].bytes[2]));
    }
}

TEST_F(HostTest, FeedsGivenInputsOrTheInputSource) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    const std::vector<float> left(32, 0.0f), right(32, 0.25f);
    const float* inputs[] = {left.data(), right.data()};
    host.runBlock(32, inputs);
    EXPECT_FALSE(seen().inputsZero);
    int calls = 0;
    host.inputSource = [&](std::vector<std::vector<float>>& channels, std::int32_t frames) {
        ++calls;
        EXPECT_EQ(channels.size(), 2u);
        EXPECT_EQ(channels[0].size(), static_cast<std::size_t>(frames));
        // Writes just the last frame of the right channel, so the signal would be lost if fewer
        // frames were handed on than asked for.
        channels[1][frames - 1] = 1.0f;
    };
    host.runBlock(16);
    EXPECT_FALSE(seen().inputsZero);
    host.runBlock(16, inputs);  // explicit inputs win
    EXPECT_EQ(calls, 1);
    // With neither source nor inputs the buffers must be silent again, though the source put a 1.0
    // into them earlier.
    host.inputSource = nullptr;
    host.runBlock(16);
    EXPECT_TRUE(seen().inputsZero);
}

TEST_F(HostTest, HandsZeroedInputsAndPrefilledOutputs) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    host.setBlockSize(64);
    host.runBlock();
    EXPECT_EQ(seen().frames, 64);
    EXPECT_TRUE(seen().inputsZero);
    // Outputs arrive dirty, so a plugin that forgets to write them shows.
    EXPECT_THAT(seen().outputsBefore, ElementsAre(12345.0f, 12345.0f));
    host.runBlock(16);
    EXPECT_EQ(seen().frames, 16);
    EXPECT_EQ(host.blocksRun(), 2);
    // After blocks of 64 and then 16 frames the output holds the 16 of the last one.
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(host.output(c), std::vector<float>(16, probe::outputLevel(c)));
    }
    EXPECT_TRUE(host.output(2).empty());
    // Taking the peak also clears it, so the second call answers 0.
    EXPECT_EQ(host.takePeak(), 0.5f);
    EXPECT_EQ(host.takePeak(), 0.0f);
}

TEST_F(HostTest, RealtimeKeepsToTheWallClock) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    // At 44100 Hz 441 frames last 10 ms, so 0.1 s makes ten blocks. The upper bound further down
    // is wide so that a loaded machine still passes.
    host.setBlockSize(441);
    const auto begin = std::chrono::steady_clock::now();
    host.runRealtime(0.1);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(host.blocksRun(), 10);
    // The last block starts 90 ms in; it must not start sooner.
    EXPECT_GE(took.count(), 0.09);
    EXPECT_LT(took.count(), 5.0);
}

TEST_F(HostTest, AnswersTimeFromTheTransport) {
    struct Case {
        const char* name;
        std::function<void(mpchost::Transport&)> setup;
        bool answers;
        double samplePos;  // as seen in the third block of 441 frames
        double ppqPos;
        std::int32_t flags;
    };
    constexpr std::int32_t valid = mpc::kTimeRequestMask;
    // The third block sees two blocks of progress. Playing from sample 1000 gives 1000 + 2 x 441 =
    // 1882, and at 90 beats a minute 2 x 0.01 s x 1.5 = 0.03 quarter notes are added to 8.
    const Case cases[] = {
        {"stopped", [](mpchost::Transport&) {}, true, 0.0, 0.0, valid},
        {"playing moves on",
         [](mpchost::Transport& t) {
             t.playing = true;
             t.tempo = 90.0;
             t.samplePos = 1000.0;
             t.ppqPos = 8.0;
         },
         true, 1882.0, 8.03, valid | mpc::kTimePlaying},
        {"playing held in place",
         [](mpchost::Transport& t) {
             t.playing = true;
             t.advance = false;
             t.ppqPos = 4.0;
         },
         true, 0.0, 4.0, valid | mpc::kTimePlaying},
        {"recording in a cycle",
         [](mpchost::Transport& t) {
             t.recording = true;
             t.cycleActive = true;
             t.cycleStart = 4.0;
             t.cycleEnd = 8.0;
             t.barStartPos = 4.0;
             t.timeSigNumerator = 3;
             t.timeSigDenominator = 8;
             t.validFlags = mpc::kTimePpqValid;
         },
         true, 0.0, 0.0, mpc::kTimePpqValid | mpc::kTimeRecording | mpc::kTimeCycleActive},
        {"no time at all", [](mpchost::Transport& t) { t.available = false; }, false, 0.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe::reset();
        mpchost::Host host;
        c.setup(host.transport);
        // Kept from before the run, since a playing transport changes its position as the blocks
        // go by.
        const mpchost::Transport set = host.transport;
        ASSERT_TRUE(host.attach(probe::probeMain));
        host.setBlockSize(441);
        host.runBlocks(3);
        // One request per block, counted also in the row where the host answers null.
        EXPECT_EQ(host.timeRequests, 3);
        // Stops the test on a mismatch, because the checks below read a time that exists only if
        // the host answered.
        ASSERT_EQ(seen().timeNull, !c.answers);
        if (!c.answers) continue;
        const mpc::VstTimeInfo& t = seen().time;
        EXPECT_EQ(t.flags, c.flags);
        EXPECT_DOUBLE_EQ(t.samplePos, c.samplePos);
        EXPECT_NEAR(t.ppqPos, c.ppqPos, 1e-9);
        EXPECT_EQ(t.sampleRate, 44100.0);
        EXPECT_EQ(t.tempo, set.tempo);
        EXPECT_EQ(t.barStartPos, set.barStartPos);
        EXPECT_EQ(t.cycleStartPos, set.cycleStart);
        EXPECT_EQ(t.cycleEndPos, set.cycleEnd);
        EXPECT_EQ(t.timeSigNumerator, set.timeSigNumerator);
        EXPECT_EQ(t.timeSigDenominator, set.timeSigDenominator);
    }
}

TEST_F(HostTest, RecordsAutomationAndOutgoingMidi) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    // Makes the probe call back into the host from inside its process call, so automation and
    // events arrive while runBlock is still running.
    seen().sendFromProcess = true;
    host.runBlock();
    ASSERT_EQ(host.automations.size(), 1u);
    EXPECT_EQ(host.automations[0].index, 1);
    EXPECT_EQ(host.automations[0].value, 0.75f);
    EXPECT_EQ(seen().sendResult, 1);
    EXPECT_EQ(host.processEventsCalls, 1);
    // The non-MIDI event in the middle of the list is left out.
    ASSERT_EQ(host.midiOut.size(), 2u);
    EXPECT_EQ(host.midiOut[0].deltaFrames, 3);
    EXPECT_EQ(host.midiOut[0].status, 0x90);
    EXPECT_EQ(host.midiOut[0].data2, 100);
    EXPECT_EQ(host.midiOut[1].deltaFrames, 5);
    EXPECT_EQ(host.midiOut[1].status, 0xB0);
    EXPECT_EQ(host.midiOut[1].data1, 7);
}

TEST_F(HostTest, ReadsEachTextThroughItsOwnOpcode) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    struct Case {
        std::function<std::string()> read;
        const char* expected;
    };
    // The parameter and program texts carry their kind and index, so a swapped opcode or a lost
    // index shows.
    const Case cases[] = {
        {[&] { return host.paramName(1); }, "name1"},
        {[&] { return host.paramLabel(0); }, "label0"},
        {[&] { return host.paramDisplay(1); }, "display1"},
        {[&] { return host.programName(1); }, "program1"},
        {[&] { return host.effectName(); }, "Probe"},
        {[&] { return host.vendorString(); }, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(), c.expected);
}

TEST_F(HostTest, PassesParameterTextAndChunks) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    EXPECT_TRUE(host.setParameterText(0, "yes"));
    EXPECT_FALSE(host.setParameterText(0, "no"));
    // The refused text did reach the plugin: false is the plugin's answer and not a check made in
    // the host.
    EXPECT_EQ(seen().parameterText, "no");
    host.setParameter(1, 0.25f);
    EXPECT_EQ(host.getParameter(1), 0.25f);

    EXPECT_THAT(host.saveChunk(), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(host.loadChunk({9, 8, 7}), 7);
    EXPECT_THAT(seen().chunkIn, ElementsAre(9, 8, 7));
}

TEST_F(HostTest, CloseEndsTheSession) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(probe::probeMain));
    host.close();
    EXPECT_TRUE(seen().closed);
    EXPECT_FALSE(host.loaded());
    // Counted after close, whose own calls are in the record too. The calls below must leave this
    // number unchanged and answer 0.
    const std::size_t calls = seen().calls.size();
    // Nothing reaches the freed record afterwards.
    host.runBlock();
    EXPECT_EQ(host.dispatch(mpc::effGetVendorVersion), 0);
    EXPECT_EQ(host.getParameter(0), 0.0f);
    EXPECT_EQ(seen().calls.size(), calls);
}

}  // namespace
