/*
 * Hands the Tessarel class to the framework's plugin entry macro.
 */
#include "plugins/harmonizer/tessarel.h"

MPC_PLUGIN_ENTRY(tessarel::Tessarel)
