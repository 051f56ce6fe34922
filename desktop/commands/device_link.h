// The device commands: vorn_hello, vorn_pair, vorn_get, vorn_post and
// vorn_forget, the front end's way to the device plugin on the network.
#pragma once

#include <span>

#include "desktop/commands/dispatch.h"

namespace velmora::commands {

std::span<const Command> device_link_commands();

}  // namespace velmora::commands
