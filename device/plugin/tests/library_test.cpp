// libvelmora.so as the MPC loads it: identity, the 53 controls and the texts
// shown before the first switch-on (no Manager, no thread yet).
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/mpchost/host.h"

namespace {

const char* const kNames[53] = {
    "Velmora",       "Status",        "Progress",      "Web Page",      "PIN",           "Updates",
    "Installed",     "Install To",    "Check",         "Update All",    "Restart MPC",   "Web Access",
    "Plugin",        "Details",       "Item",          "State",         "About",         "Continued",
    "Latest",        "Catalog",       "Next Step",     "Prev",          "Next",          "Install",
    "Remove",        "Row",           "Row 1",         "Row 2",         "Row 3",         "Row 4",
    "Row 5",         "Row 6",         "Row 7",         "Row State 1",   "Row State 2",   "Row State 3",
    "Row State 4",   "Row State 5",   "Row State 6",   "Row State 7",   "Page",          "Picture",
    "Row Picture 1", "Row Picture 2", "Row Picture 3", "Row Picture 4", "Row Picture 5", "Row Picture 6",
    "Row Picture 7", "List",          "Licence",       "List X",        "List Y"};

TEST(VelmoraLibrary, IdentityAndControls) {
    mpchost::Host host;
    ASSERT_TRUE(host.load(VELMORA_LIBRARY)) << host.error();
    const mpc::AEffect* effect = host.effect();
    EXPECT_EQ(effect->numParams, 53);
    EXPECT_EQ(effect->numPrograms, 1);
    EXPECT_EQ(effect->flags, 0x130);
    EXPECT_EQ(effect->version, 307);
    EXPECT_EQ(effect->uniqueID, 0x4F765665);
    EXPECT_EQ(effect->numInputs, 0);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(host.vendorVersion(), 307);
    EXPECT_EQ(host.effectName(), "Velmora");
    EXPECT_EQ(host.vendorString(), "OLVOMPC");
    EXPECT_EQ(host.programName(0), "Default");
    EXPECT_EQ(host.dispatch(mpc::effGetPlugCategory), 2);
    for (std::int32_t k = 0; k < 53; ++k) {
        EXPECT_EQ(host.paramName(k), kNames[k]) << k;
        EXPECT_EQ(host.dispatch(mpc::effCanBeAutomated, k), 0) << k;
    }
    // Before the first resume there is no Manager and no thread.
    EXPECT_EQ(host.paramDisplay(0), "v0.3.7");
    EXPECT_EQ(host.paramDisplay(1), "Starting...");
    EXPECT_EQ(host.paramDisplay(8), "Off");
    EXPECT_EQ(host.paramDisplay(41), "81");
}

}  // namespace
