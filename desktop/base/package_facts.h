// The package's facts, fixed at build time: its names, its version and the
// id that names the per-user folders. The catalog compares its own version
// with the releases it reads, so they sit in the base.
#pragma once

#include <string_view>

namespace velmora::main {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kDescription = "Velmora for PC";
inline constexpr std::string_view kPackageName = "velmora-desktop";
inline constexpr std::string_view kVersion = "0.1.1";
// Names the per-user settings and data folders.
inline constexpr std::string_view kAppId = "com.olvoplugins.velmora";

}  // namespace velmora::main
