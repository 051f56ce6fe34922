// The build's platform: the operating system and processor it was built for.
// The update check's query, the choice of release and the diagnostics name
// it. Tests may pose as another platform to run the other build's cases.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

struct Platform {
  std::string os;    // "linux", "windows"
  std::string arch;  // "x86_64"
  // "<os>-<arch>", as release entries name their platform.
  std::string name() const { return os + "-" + arch; }
};

// This build's own platform, or the one a test set.
const Platform& current();

namespace testing {
// Poses as another platform until called again with none.
void set_platform(const Platform* platform);
}  // namespace testing

}  // namespace velmora::platform
