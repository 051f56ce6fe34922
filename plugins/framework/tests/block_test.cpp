// The per-block driver: preparation, resets, MIDI order and limits, time
// information, output silencing, denormals and outgoing MIDI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "plugins/framework/tests/test_synth.h"
#include "tools/mpchost/host.h"

namespace {

using testsynth::TestSynth;

// Drives a plugin one audio block at a time through a host object and checks what its process
// method receives and what the driver does around it. The fixture attaches a TestSynth, sets rate
// and block size and resumes it, so the tests built on it begin with a prepared plugin. A test
// then queues MIDI, sets the transport or loads state, runs a block and reads what the synth
// recorded in seen, seenCount, lastContext and its call counters. Two cases need another plugin
// and bring their own: an effect that leaves its outputs alone and an echo that floods the
// outgoing MIDI queue.
class Blocks : public ::testing::Test {
protected:
    // Rate and block size come before resume, because changing either calls for a new prepare and
    // resume is where it happens. If the attach fails, the fatal assertion ends SetUp and the test
    // body does not run, so synth is not used while null.
    void SetUp() override {
        ASSERT_TRUE(host.attach(testSynthMain)) << host.error();
        synth = static_cast<TestSynth*>(host.effect()->object);
        host.setSampleRate(44100.0);
        host.setBlockSize(512);
        host.resume();
    }

    // Covers the last block alone: seenCount starts again with each block, so call this before the
    // next runBlock.
    std::vector<std::int32_t> seenOffsets() const {
        std::vector<std::int32_t> out;
        for (int i = 0; i < synth->seenCount; ++i) out.push_back(synth->seen[i].deltaFrames);
        return out;
    }

    // Sends a list of raw MIDI events in one effProcessEvents call.
    std::intptr_t sendEvents(const std::vector<mpc::VstMidiEvent>& events) {
        // Room for 2048 entries lets a test send more than the 1024 the plugin's queue holds.
        // Nothing here checks the size, so a longer vector would write past the list.
        auto list = std::make_unique<mpc::VstEventsN<2048>>();
        list->numEvents = static_cast<std::int32_t>(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The list carries pointers to the generic event type, and the type field tells the
            // receiver which event it really is. The pointers refer to the caller's vector, which
            // outlives the dispatch call.
            list->events[i] = reinterpret_cast<mpc::VstEvent*>(const_cast<mpc::VstMidiEvent*>(&events[i]));
        }
        return host.dispatch(mpc::effProcessEvents, 0, 0, list.get());
    }

    // Braces zero the fields that are not set below. Where char is signed, a status such as 0x90
    // is stored as a negative number, so the receiving side has to read it back as an unsigned
    // byte.
    static mpc::VstMidiEvent midi(std::int32_t offset, int status, int d1 = 60, int d2 = 100) {
        mpc::VstMidiEvent e{};
        e.type = mpc::kEventMidi;
        e.byteSize = sizeof e;
        e.deltaFrames = offset;
        e.midiData[0] = static_cast<char>(status);
        e.midiData[1] = static_cast<char>(d1);
        e.midiData[2] = static_cast<char>(d2);
        return e;
    }

    mpchost::Host host;
    TestSynth* synth = nullptr;
};

// The first data byte serves as a tag for each event. In a block of 512 the offsets 64, 0, 64,
// 600, -5 clamp to 64, 0, 64, 511, 0, and a stable sort then gives tags 2, 5, 1, 3, 4. Sorting the
// raw offsets first would put tag 5 before tag 2, so clamping has to come before sorting.
TEST_F(Blocks, EventsArriveSortedStablyAndClamped) {
    host.queueMidi(64, 0x90, 1, 100);
    host.queueMidi(0, 0x90, 2, 100);
    host.queueMidi(64, 0x90, 3, 100);
    host.queueMidi(600, 0x80, 4, 0);
    host.queueMidi(-5, 0x80, 5, 0);
    host.runBlock(512);
    EXPECT_EQ(seenOffsets(), (std::vector<std::int32_t>{0, 0, 64, 64, 511}));
    EXPECT_EQ(synth->seen[0].data1, 2);
    EXPECT_EQ(synth->seen[1].data1, 5);
    EXPECT_EQ(synth->seen[2].data1, 1) << "equal offsets keep their arrival order";
    EXPECT_EQ(synth->seen[3].data1, 3);
    EXPECT_EQ(synth->seen[4].data1, 4);
    // Nothing was queued since the last block, so any event seen now would be a leftover.
    host.runBlock(512);
    EXPECT_EQ(synth->seenCount, 0) << "the queue empties after each block";
}

TEST_F(Blocks, IntakeKeepsMidiOnlyAndMeasuresMessages) {
    // The list mixes system messages, channel messages and 0x40, which is no status byte at all.
    // The last one still gets through and is measured as three bytes.
    std::vector<mpc::VstMidiEvent> events = {midi(0, 0xF2), midi(0, 0xF1), midi(0, 0xF3), midi(0, 0xF8),
                                             midi(0, 0xC0), midi(0, 0xDF), midi(0, 0xB0), midi(0, 0x40)};
    mpc::VstMidiEvent sysex = midi(0, 0xF0);
    sysex.type = 6;  // not a MIDI event
    events.push_back(sysex);
    auto list = std::make_unique<mpc::VstEventsN<16>>();
    // The extra count takes in the null entry set below, so the list claims ten entries: eight
    // MIDI events, one of another type and one null pointer. The last two must be skipped without
    // ending the intake or changing its answer of 1.
    list->numEvents = static_cast<std::int32_t>(events.size()) + 1;
    for (std::size_t i = 0; i < events.size(); ++i) list->events[i] = reinterpret_cast<mpc::VstEvent*>(&events[i]);
    list->events[events.size()] = nullptr;
    EXPECT_EQ(host.dispatch(mpc::effProcessEvents, 0, 0, list.get()), 1);
    host.runBlock(64);
    // Fatal, because the checks below read eight recorded entries.
    ASSERT_EQ(synth->seenCount, 8);
    // In the order of the list: 0xF2 has two data bytes, 0xF1 and 0xF3 have one, 0xF8 has none,
    // 0xC0 and 0xDF have one, and 0xB0 has two.
    const int lengths[] = {3, 2, 2, 1, 2, 2, 3, 3};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(synth->seen[i].length, lengths[i]) << i;
    EXPECT_EQ(synth->seen[0].status, 0xF2);
    EXPECT_EQ(synth->seen[6].data1, 60);
    EXPECT_EQ(synth->seen[6].data2, 100);
}

// The first call fills 1000 places, the second fills the 24 that are left, and its last 6 events
// are dropped. The later events have the higher offset, so sorting keeps the arrival order and the
// last place must hold one from the second call.
TEST_F(Blocks, QueueHoldsAtMost1024EventsPerBlock) {
    std::vector<mpc::VstMidiEvent> first(1000, midi(1, 0x90));
    std::vector<mpc::VstMidiEvent> second(30, midi(2, 0x80));
    EXPECT_EQ(sendEvents(first), 1);
    EXPECT_EQ(sendEvents(second), 1) << "events gather over several calls; the surplus is dropped";
    host.runBlock(64);
    EXPECT_EQ(synth->seenCount, 1024);
    EXPECT_EQ(synth->seen[1023].deltaFrames, 2);
    EXPECT_EQ(synth->seen[1023].status, 0x80);
}

// Events queued before a resume belong to the stopped stream and must not sound in the first block
// after it.
TEST_F(Blocks, ResumeDropsWaitingEvents) {
    sendEvents({midi(0, 0x90), midi(3, 0x80)});
    host.resume();
    host.runBlock(64);
    EXPECT_EQ(synth->seenCount, 0);
}

// Runs one block per row with the same transport numbers and varies only the availability, the
// valid flags and the playing state. A field whose flag is missing must show its ProcessContext
// default, such as tempo 120 or a 4/4 signature, and not the 93 or 7/8 that the transport holds.
TEST_F(Blocks, TimeInformation) {
    struct Case {
        const char* what;
        bool available;
        std::int32_t valid;
        bool playing;
        bool hasTime;
        double tempo, ppq, barStart, cycleStart;
        int num, den;
    } const cases[] = {
        {"no answer", false, 0, false, false, 120, 0, 0, 0, 4, 4},
        {"tempo only", true, mpc::kTimeTempoValid, true, true, 93, 0, 0, 0, 4, 4},
        {"everything", true, 0x3e00, true, true, 93, 8, 4, 2, 7, 8},
        {"nothing valid", true, 0, false, true, 120, 0, 0, 0, 4, 4},
    };
    for (const auto& c : cases) {
        // A fresh transport per row keeps settings of the row before from leaking in.
        host.transport = mpchost::Transport{};
        host.transport.available = c.available;
        host.transport.validFlags = c.valid;
        host.transport.playing = c.playing;
        host.transport.advance = false;
        host.transport.tempo = 93;
        host.transport.ppqPos = 8;
        host.transport.barStartPos = 4;
        host.transport.cycleStart = 2;
        host.transport.cycleEnd = 6;
        host.transport.timeSigNumerator = 7;
        host.transport.timeSigDenominator = 8;
        host.transport.samplePos = 4096;
        // Time is asked for once per block, also when the host then has no answer to give.
        const auto requests = host.timeRequests;
        host.runBlock(128);
        const mpc::ProcessContext& ctx = synth->lastContext;
        EXPECT_EQ(host.timeRequests, requests + 1) << c.what;
        EXPECT_EQ(ctx.hasTime, c.hasTime) << c.what;
        EXPECT_EQ(ctx.playing, c.playing) << c.what;
        EXPECT_EQ(ctx.tempo, c.tempo) << c.what;
        EXPECT_EQ(ctx.ppqPos, c.ppq) << c.what;
        EXPECT_EQ(ctx.barStartPos, c.barStart) << c.what;
        EXPECT_EQ(ctx.cycleStart, c.cycleStart) << c.what;
        EXPECT_EQ(ctx.timeSigNumerator, c.num) << c.what;
        EXPECT_EQ(ctx.timeSigDenominator, c.den) << c.what;
        // The sample position depends on the answer alone and not on a valid flag: in the row with
        // no flags it is still 4096, while tempo and the other flagged fields stay at their
        // defaults.
        EXPECT_EQ(ctx.samplePos, c.available ? 4096.0 : 0.0) << c.what;
        EXPECT_EQ(ctx.tempoValid, (c.valid & mpc::kTimeTempoValid) != 0) << c.what;
    }
}

// The frame count is the length of this call, 300, and not the block size of 512 set up before.
// The new rate must be in the context although no resume follows it.
TEST_F(Blocks, ContextCarriesTheBlock) {
    host.setSampleRate(48000.0);
    host.runBlock(300);
    const mpc::ProcessContext& ctx = synth->lastContext;
    EXPECT_EQ(ctx.frames, 300);
    EXPECT_EQ(ctx.sampleRate, 48000.0);
    EXPECT_EQ(ctx.numOutputs, 2);
    EXPECT_EQ(ctx.numInputs, 0);
    EXPECT_NE(ctx.outputs, nullptr);
}

// Needs a host of its own, since the fixture's synth has already been prepared for 512 frames.
TEST_F(Blocks, BlockSizeAndPreparation) {
    mpchost::Host fresh;
    ASSERT_TRUE(fresh.attach(testSynthMain));
    auto* s = static_cast<TestSynth*>(fresh.effect()->object);
    // With zero as block size and no resume, the first block itself has to trigger the
    // preparation.
    fresh.setBlockSize(0);
    fresh.runBlock(256);
    EXPECT_EQ(s->prepareCalls, 1);
    EXPECT_EQ(s->preparedBlock, 256) << "a first block without a block size prepares with its own length";
    // A longer block raises the stored block size but does not prepare again, so preparedBlock
    // stays at 256 here.
    fresh.runBlock(1024);
    EXPECT_EQ(s->prepareCalls, 1);
    EXPECT_EQ(s->blockSize, 1024);
    fresh.runBlock(64);
    EXPECT_EQ(s->blockSize, 1024) << "the block size only grows";
}

TEST_F(Blocks, ProgramOrChunkLoadResetsOnceBeforeTheNextBlock) {
    // The resume in SetUp has already counted a reset, so the checks compare with this starting
    // value.
    const int before = synth->resetCalls;
    host.setProgram(1);
    EXPECT_EQ(synth->resetCalls, before) << "no reset on the host thread";
    host.runBlock(64);
    EXPECT_EQ(synth->resetCalls, before + 1);
    // The request is used up by the first block, so a second block must not reset again.
    host.runBlock(64);
    EXPECT_EQ(synth->resetCalls, before + 1);
    // Loading the plugin's own unchanged state still counts as a load and asks for a reset.
    host.loadChunk(host.saveChunk());
    host.runBlock(64);
    EXPECT_EQ(synth->resetCalls, before + 2);
}

TEST_F(Blocks, OutputsAreSilencedUnlessShared) {
    // Turns the synth into a two-in, two-out effect whose process writes no audio. Whatever the
    // output buffers hold afterwards is therefore the work of the driver.
    struct Effect : TestSynth {
        Effect() {
            isSynth = false;
            numInputs = 2;
            numOutputs = 2;
        }
        void process(const mpc::ProcessContext& ctx) override { lastContext = ctx; }
    };
    mpc::AEffect* e = mpc::createEffect(nullptr, []() -> mpc::Plugin* { return new Effect(); });
    std::vector<float> in0(64, 0.5f), in1(64, 0.25f), out1(64, 9.0f);
    float* inputs[] = {in0.data(), in1.data()};
    // Clearing output 0 here would wipe the input before process could read it, so a buffer that
    // is also an input has to be left as it is. Output 1 starts at 9 and must come back as zeros.
    float* outputs[] = {in0.data(), out1.data()};  // output 0 works in place
    e->processReplacing(e, inputs, outputs, 64);
    EXPECT_EQ(in0[63], 0.5f);
    EXPECT_EQ(out1[0], 0.0f);
    EXPECT_EQ(out1[63], 0.0f);
    // A null output is passed over, and the one after it must still be cleared.
    float* withNull[] = {nullptr, out1.data()};
    out1.assign(64, 3.0f);
    e->processReplacing(e, inputs, withNull, 64);
    EXPECT_EQ(out1[10], 0.0f);
    // No expectation follows; a block of zero frames just has to return.
    e->processReplacing(e, inputs, outputs, 0);
    // Close destroys the plugin, so it comes after the last use of the effect.
    e->dispatcher(e, mpc::effClose, 0, 0, nullptr, 0.0f);
}

TEST_F(Blocks, DenormalsAreFlushedOnlyDuringTheBlock) {
    host.runBlock(64);
    EXPECT_TRUE(synth->denormalsFlushed);
    // The product is 1e-40, below the smallest normal float of about 1.2e-38, so it is nonzero
    // only when flushing is off. The volatile operand makes the multiplication happen at run time,
    // under the floating-point mode the block left behind.
    volatile float tiny = 1e-30f;
    EXPECT_NE(tiny * 1e-10f, 0.0f) << "the caller's floating-point state is restored";
}

TEST_F(Blocks, PlaysNotes) {
    host.noteOn(0, 69, 127);
    // Eight blocks are 4096 frames, about 93 ms at 44100 Hz, which gives the attack time to rise.
    host.runBlocks(8, 512);
    EXPECT_GT(host.takePeak(), 0.1f);
    host.noteOff(0, 69);
    host.runBlocks(20, 512);
    // The peak so far still includes the sounding note, so it is taken and thrown away. The next
    // block alone then shows whether the release has died out after 20 blocks, about 232 ms.
    host.takePeak();
    host.runBlock(512);
    EXPECT_LT(host.takePeak(), 1e-3f);
}

// Forwards what it receives and then tries to send 1100 events more, which is above the queue's
// 1024 places. The counter leaves out the forwarded events, so one incoming note leaves room for
// 1023 accepted ones.
struct Echo : TestSynth {
    Echo() { midiOutput = true; }
    void process(const mpc::ProcessContext& ctx) override {
        for (int i = 0; i < ctx.eventCount; ++i) sendMidi(ctx.events[i]);
        for (int i = 0; i < 1100; ++i) accepted += sendMidi({5, 0xB0, 7, 1, 3}) ? 1 : 0;
    }
    int accepted = 0;
};

// The host attaches through a plain entry function, so the echo plugin gets one like that of a
// real library.
mpc::AEffect* echoMain(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new Echo(); });
}

TEST(MidiOut, ReachesTheHostInOneList) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(echoMain));
    auto* echo = static_cast<Echo*>(host.effect()->object);
    host.resume();
    host.queueMidi(10, 0x91, 64, 99);
    host.runBlock(128);
    // A full queue of 1024 events reaches the host in a single call. The forwarded note was sent
    // first and therefore leads the list.
    EXPECT_EQ(host.processEventsCalls, 1);
    ASSERT_EQ(host.midiOut.size(), 1024u);
    EXPECT_EQ(host.midiOut[0].deltaFrames, 10);
    EXPECT_EQ(host.midiOut[0].status, 0x91);
    EXPECT_EQ(host.midiOut[0].data1, 64);
    EXPECT_EQ(host.midiOut[0].data2, 99);
    EXPECT_EQ(echo->accepted, 1023) << "the outgoing queue refuses events once full";

    host.midiOut.clear();
    // The flag is read when the block ends, so switching it off takes effect on a plugin that is
    // already running. The host must then get no call at all, not even one with an empty list.
    echo->midiOutput = false;
    host.runBlock(128);
    EXPECT_TRUE(host.midiOut.empty()) << "without MIDI output the events are dropped";
    EXPECT_EQ(host.processEventsCalls, 1);
}

TEST(Log, OneLinePerMessage) {
    ::testing::internal::CaptureStderr();
    mpc::logMessage("x");
    mpc::logMessage("count %d of %s", 3, "four");
    // Far longer than an ordinary line. The checks leave open how much of the text is kept and ask
    // only that it still ends as one line.
    mpc::logMessage("%s", std::string(2000, 'y').c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The first two lines take 11 and 25 characters, and the prefix with the first y takes 10,
    // which makes 46.
    EXPECT_EQ(err.substr(0, 46), "[plugin] x\n[plugin] count 3 of four\n[plugin] y");
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

}  // namespace
