// network_diagnose: the network facts and the way to a device address.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "desktop/commands/dispatch.h"
#include "desktop/link/netdiag.h"

namespace velmora::commands {

// network_diagnose.
std::span<const Command> network_diagnose_commands();

// Test runs: the facts come from this layer while set; none restores the system's.
void set_netdiag_platform_for_tests(std::function<std::unique_ptr<netdiag::Platform>()> make);

}  // namespace velmora::commands
