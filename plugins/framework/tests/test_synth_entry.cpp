/*
 * Applies the framework's plugin entry macro to the test synthesizer.
 */
#include "plugins/framework/tests/test_synth.h"

MPC_PLUGIN_ENTRY(testsynth::TestSynth)
