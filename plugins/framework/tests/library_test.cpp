// The stand-in synthesizer as the host meets it: loaded from its library file.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tools/mpchost/host.h"

namespace {

TEST(Library, LoadsPlaysAndSavesLikeAPlugin) {
    mpchost::Host host;
    ASSERT_TRUE(host.load(TEST_SYNTH_LIBRARY)) << host.error();
    EXPECT_EQ(host.effect()->magic, mpc::kEffectMagic);
    EXPECT_EQ(host.effectName(), "Velmora Test Synth");
    EXPECT_EQ(host.dispatch(mpc::effGetVstVersion), 2400);
    host.setSampleRate(48000);
    host.setBlockSize(256);
    host.resume();
    host.noteOn(0, 60, 100);
    host.runBlocks(4);
    // Four blocks of 256 frames at 48 kHz last about 21 ms, so the note must sound within that
    // time.
    EXPECT_GT(host.takePeak(), 0.05f);
    EXPECT_EQ(host.paramDisplay(1), "1000.00");
    // Twelve bytes of magic, version and count; per parameter a length byte, the id and two 4-byte
    // floats; then a zero extra size: 12 + 82 + 4 = 98.
    EXPECT_EQ(host.saveChunk().size(), 12u + (1 + 4 + 8) + (1 + 6 + 8) + (1 + 6 + 8) + (1 + 4 + 8) +
                                           (1 + 4 + 8) + (1 + 4 + 8) + 4);
}

TEST(Library, ExportsOnlyTheEntryPoint) {
    // RTLD_NOW binds all symbols here, so an unresolved function fails the load instead of a later
    // call.
    void* library = dlopen(TEST_SYNTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "VSTPluginMain"), nullptr);
    for (const char* hidden : {"_ZN3mpc13vstDispatcherEPNS_7AEffectEiiPvf", "testSynthMain", "main"}) {
        EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
    }
    dlclose(library);
}

TEST(Library, VersionZeroHostGetsNothing) {
    mpchost::Host host;
    // Set before load, since load itself has to fail on this answer.
    host.versionAnswer = 0;
    EXPECT_FALSE(host.load(TEST_SYNTH_LIBRARY));
    EXPECT_FALSE(host.loaded());
}

}  // namespace
