// The one symbol the MPC looks up in libvelmora.so.
#include "device/plugin/velmora_plugin.h"

extern "C" __attribute__((visibility("default"))) mpc::AEffect* VSTPluginMain(mpc::HostCallback host) {
    return velmoraMain(host);
}
