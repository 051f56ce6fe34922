// The probe as a library the host loads by path.
#include "tools/mpchost/tests/probe_plugin.h"

extern "C" __attribute__((visibility("default"))) mpc::AEffect* VSTPluginMain(mpc::HostCallback host) {
    return probe::probeMain(host);
}
