/*
 * Hands the effect class to the framework's plugin entry macro.
 */
#include "plugins/crusher/grizzet.h"

MPC_PLUGIN_ENTRY(grizzet::Grizzet)
