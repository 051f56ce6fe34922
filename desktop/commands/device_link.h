// The device commands: vorn_hello, vorn_pair, vorn_get, vorn_post and
// vorn_forget, the front end's way to the device plugin on the network.
#pragma once

#include <memory>
#include <span>

#include "desktop/commands/dispatch.h"
#include "desktop/link/vorn_client.h"

namespace velmora::commands {

// The app state's link record, or io "the device link is not set up".
Result<std::shared_ptr<vornapi::VornClient>> link_of(const shell::App& app);

std::span<const Command> device_link_commands();

}  // namespace velmora::commands
