/*
 * Hands the Quellis class to the macro for plugin entry.
 */
#include "plugins/synth/quellis.h"

MPC_PLUGIN_ENTRY(Quellis)
