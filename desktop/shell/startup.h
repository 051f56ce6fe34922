// The program's start: options, the generated context on its own thread,
// the door, the set-up step and the main loop.
#pragma once

#include <expected>
#include <string>

#include "desktop/base/app.h"

namespace velmora::main {

// Run once on the main thread before the page is answered.
std::expected<void, std::string> setup(shell::App& app);

// The whole program; returns only by ending the process.
[[noreturn]] void main(int argc, char** argv);

}  // namespace velmora::main
