// Inside processReplacing Ambrel neither allocates nor locks: in steady
// running, in the block that prepares lazily after a new rate or block size,
// after a program change or a loaded state, and while idle.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plugins/reverb/tests/ambrel_host.h"
#include "plugins/testkit/rt_count.h"

namespace {

TEST(AmbrelRealtime, NoAllocationOrLockWhileProcessing) {
    // The steps below share one host and run in order, so each starts from the settings, rate and
    // tail that the one before left behind.
    testkit::Random random(testkit::Random::seedFor("AmbrelRealtime"));
    auto host = ambrel_test::loadAmbrel(44100.0, 128);
    host->setProgram(9);
    host->setParameter(ambrel::kShimmer, 1.0f);
    host->setParameter(ambrel::kDuck, 1.0f);
    host->resume();
    // Taken before the steps change anything, so the later load replaces the settings of program 3
    // with these.
    const std::vector<std::uint8_t> chunk = host->saveChunk();

    std::vector<float> left(512), right(512);
    const float* channels[2] = {left.data(), right.data()};
    // Refills the buffers in place, so the pointers in channels stay valid; amplitude 0 gives pure
    // silence.
    auto noise = [&](double amplitude) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = static_cast<float>(random.uniform(-amplitude, amplitude));
            right[i] = static_cast<float>(random.uniform(-amplitude, amplitude));
        }
    };

    struct Step {
        const char* what;
        std::function<void()> before;
        // 160 blocks of 512 frames are 81920 frames, about 1.7 s at 48000 Hz, for the tail to die
        // away.
        int blocks;
        double amplitude;
    };
    const Step steps[] = {
        {"steady", [] {}, 8, 0.5},
        {"rate 48000", [&] { host->setSampleRate(48000.0); }, 4, 0.5},
        {"block size 512", [&] { host->setBlockSize(512); }, 4, 0.5},
        {"program change", [&] { host->setProgram(3); }, 4, 0.5},
        {"state loaded", [&] { host->loadChunk(chunk); }, 4, 0.5},
        {"silence until idle", [&] { host->setParameter(ambrel::kDecay, 0.0f); }, 160, 0.0},
        {"woken", [] {}, 4, 0.5},
    };
    testkit::rt::watchHost();
    for (const Step& step : steps) {
        step.before();
        noise(step.amplitude);
        // Counting starts after the setter and the refill, so what they allocate is left out and
        // only the blocks count.
        testkit::rt::reset();
        for (int b = 0; b < step.blocks; ++b) host->runBlock(512, channels);
        const testkit::rt::Counts counts = testkit::rt::counts();
        EXPECT_TRUE(counts.clean()) << step.what << ": " << counts.allocations << " allocations, " << counts.frees
                                    << " frees, " << counts.locks << " locks";
    }
    // The marks are static, shared by all hosts, so they are emptied before another test runs.
    mpchost::Host::processMarks = {};
}

}  // namespace
