// The library's one exported symbol, as the MPC looks it up.
#include "plugins/reverb/ambrel.h"

MPC_PLUGIN_ENTRY(ambrel::Ambrel)
