// The host driving a real plugin on the framework, linked in-process so the
// test can look at what the plugin was handed.
#include <gtest/gtest.h>

#include "plugins/framework/tests/test_synth.h"
#include "tools/mpchost/host.h"

namespace {

testsynth::TestSynth& synthOf(const mpchost::Host& host) {
    return *static_cast<testsynth::TestSynth*>(static_cast<mpc::Plugin*>(host.effect()->object));
}

TEST(HostWithSynth, PlaysAQueuedNoteUntilItsNoteOff) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(testSynthMain)) << host.error();
    host.setBlockSize(256);
    host.resume();
    host.runBlocks(2);
    EXPECT_EQ(host.takePeak(), 0.0f);  // silent, and no sentinel left in the outputs

    host.noteOn(0, 69, 127);
    host.runBlocks(8);
    const float playing = host.takePeak();
    EXPECT_GT(playing, 0.1f);
    EXPECT_LE(playing, 1.0f);

    host.noteOff(0, 69);
    host.runBlocks(4);
    host.takePeak();
    host.runBlocks(4);
    EXPECT_LT(host.takePeak(), 1e-3f);
}

TEST(HostWithSynth, TransportReachesThePlugin) {
    mpchost::Host host;
    host.transport.playing = true;
    host.transport.tempo = 100.0;
    host.transport.ppqPos = 16.0;
    host.transport.timeSigNumerator = 7;
    host.transport.timeSigDenominator = 8;
    ASSERT_TRUE(host.attach(testSynthMain)) << host.error();
    host.setSampleRate(48000.0);
    host.setBlockSize(480);
    host.resume();
    host.runBlocks(2);

    const mpc::ProcessContext& seen = synthOf(host).lastContext;
    EXPECT_TRUE(seen.hasTime);
    EXPECT_TRUE(seen.playing);
    EXPECT_DOUBLE_EQ(seen.tempo, 100.0);
    // One block of 10 ms at 100 bpm is a sixtieth of a beat.
    EXPECT_NEAR(seen.ppqPos, 16.0 + 1.0 / 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(seen.samplePos, 480.0);
    EXPECT_EQ(seen.timeSigNumerator, 7);
    EXPECT_EQ(seen.timeSigDenominator, 8);
    EXPECT_EQ(seen.sampleRate, 48000.0);
    EXPECT_GE(host.timeRequests, 2);

    host.transport.available = false;
    host.runBlock();
    EXPECT_FALSE(synthOf(host).lastContext.hasTime);
}

}  // namespace
