// The delay pool: its layout per sample rate, the reservation that keeps the
// audio thread off the heap, and refusal of rates it cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "plugins/reverb/tests/ambrel_host.h"

namespace {

// Pins the pool's exact sizes, since each follows from a delay time, a small margin and rounding
// up to a power of two. The first three tests use an engine directly and look at reservation,
// layout and growth. The last drives one through a host, to see that a refused rate gives one log
// line and silence and that a normal rate recovers.
TEST(AmbrelPool, ReservedFor48kHzAtConstruction) {
    ambrel::Ambrel plugin;
    // Reserving sets the capacity only; nothing counts as used until prepare lays the pool out.
    EXPECT_EQ(plugin.poolUsed(), 0u);
    EXPECT_EQ(plugin.poolCapacity(), 371712u);
}

TEST(AmbrelPool, LayoutPerRate) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        float engineRate;
        std::uint32_t tank0;
        std::uint32_t tank7;
        std::uint32_t predelay;
        std::uint32_t echo;
        std::size_t total;
    };
    // 44100: lines 2048 x2 + 4096 x6, predelays 32768, echoes 131072, shifter
    // 2048, all-passes 5120.
    const Case cases[] = {
        {0.0, 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {1000.0, 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {-48000.0, 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {inf, 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {std::numeric_limits<double>::quiet_NaN(), 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {44100.0, 44100.0f, 2048, 4096, 32768, 131072, 363520},
        {48000.0, 48000.0f, 2048, 8192, 32768, 131072, 371712},
        {1001.0, 1001.0f, 64, 128, 512, 4096, 10240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // A new engine per case, so no layout carries over from the previous rate.
        ambrel::Ambrel plugin;
        plugin.prepare(c.rate, 128);
        EXPECT_EQ(plugin.engineRate(), c.engineRate);
        EXPECT_EQ(plugin.layout().tank[0], c.tank0);
        // The longest line is where 48 kHz differs: 4401 + 8 no longer fits 4096 and takes 8192.
        EXPECT_EQ(plugin.layout().tank[7], c.tank7);
        EXPECT_EQ(plugin.layout().predelay, c.predelay);
        EXPECT_EQ(plugin.layout().echo, c.echo);
        EXPECT_EQ(plugin.poolUsed(), c.total);
    }
}

TEST(AmbrelPool, GrowsForHigherRatesAndNeverShrinks) {
    ambrel::Ambrel plugin;
    const float* reserved = plugin.poolData();
    plugin.prepare(48000.0, 128);
    // An unchanged address shows that prepare did not allocate a new block.
    EXPECT_EQ(plugin.poolData(), reserved) << "48 kHz fits the reservation";
    plugin.prepare(192000.0, 128);
    // 2701.6 ms at 192 kHz is 518707 samples, and 2^19 is the next power of two.
    EXPECT_EQ(plugin.layout().echo, 524288u);
    EXPECT_GT(plugin.poolCapacity(), 371712u);
    const std::size_t grown = plugin.poolCapacity();
    plugin.prepare(44100.0, 128);
    EXPECT_EQ(plugin.poolUsed(), 363520u);
    EXPECT_EQ(plugin.poolCapacity(), grown);
}

TEST(AmbrelPool, RefusesRatesItCannotHold) {
    // Attached rather than loaded, because the test reads the engine object itself.
    auto host = ambrel_test::attachAmbrel();
    ambrel::Ambrel* plugin = &ambrel_test::engineOf(*host);
    for (float rate : {3.0e38f, 1.0e12f}) {
        SCOPED_TRACE(rate);
        testing::internal::CaptureStderr();
        host->setSampleRate(rate);
        host->resume();
        host->runBlock(64);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plugin->poolUsed(), 0u);
        // One line across the rate change, resume and block, so the refusal must not be logged
        // again per block.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("[plugin] Ambrel: "), std::string::npos) << log;
        // The framework's silence stays, whatever comes in.
        const float ones[64] = {1, 1, 1, 1};
        const float* in[2] = {ones, ones};
        host->runBlock(64, in);
        for (int c = 0; c < 2; ++c) EXPECT_EQ(testkit::peakAbs(host->output(c)), 0.0f);
    }
    // A sane rate afterwards brings the engine back.
    host->setSampleRate(44100.0);
    host->resume();
    host->runBlock(64);
    // A refusal returns before the pool is touched, so the reserved block is still there to hold
    // this layout.
    EXPECT_EQ(plugin->poolUsed(), 363520u);
}

}  // namespace
