#include "plugins/framework/tests/test_synth.h"

extern "C" __attribute__((visibility("default"))) mpc::AEffect* VSTPluginMain(mpc::HostCallback host) {
    return testSynthMain(host);
}
