// This build's desktop platform: the system name, "-", the processor name.
// Release entries of desktop builds and the app's own facts use it.
#pragma once

#include <string_view>

namespace velmora {

// "linux-x86_64" in the Linux build, "windows-x86_64" in the Windows build.
std::string_view build_platform();
// The system part of build_platform(): "linux", or "windows".
std::string_view build_os();

namespace testing {
// Runs a test as the given desktop build ("linux-x86_64" or
// "windows-x86_64"); empty (or any other text) restores this build's own.
// Test builds only.
void set_build_platform(std::string_view platform);
}  // namespace testing

}  // namespace velmora
