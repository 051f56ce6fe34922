/*
 * Checks that allocations, frees and locks are counted only between the enter and leave marks,
 * first with direct calls and then around a host's process calls. The counts outlive a test, so
 * each one resets them before measuring.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <mutex>

#include "plugins/framework/tests/test_synth.h"
#include "plugins/testkit/rt_count.h"
#include "tools/mpchost/host.h"

namespace {

TEST(RtCount, CountsOnlyInsideTheMarks) {
    testkit::rt::reset();
    void* outside = std::malloc(16);
    std::free(outside);
    EXPECT_TRUE(testkit::rt::counts().clean());

    std::mutex mutex;
    testkit::rt::enter();
    // Direct operator calls: a new-expression may be optimised away.
    void* p = ::operator new(16);
    ::operator delete(p);
    mutex.lock();
    mutex.unlock();
    testkit::rt::leave();
    const auto counts = testkit::rt::counts();
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.frees, 1);
    EXPECT_EQ(counts.locks, 1);
}

TEST(RtCount, WatchesTheHostsProcessCalls) {
    mpchost::Host host;
    ASSERT_TRUE(host.attach(&testSynthMain)) << host.error();
    host.resume();
    // Attaching, resuming and this block come before the reset, so setup work is not counted.
    host.runBlock(64);  // the first block prepares
    testkit::rt::watchHost();
    testkit::rt::reset();
    host.runBlocks(10, 64);
    EXPECT_TRUE(testkit::rt::counts().clean());
    // The marks are static and would otherwise stay set for later hosts in this process.
    mpchost::Host::processMarks = {};
}

}  // namespace
