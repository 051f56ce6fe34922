// The rules an unpacked plugin folder must pass before it may replace
// anything on a drive (name, manifest, builds, the ELF library for this CPU,
// the UI version it asks for), and which folder is the device plugin's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/plugin_manifest.h"

namespace vorn {

// The device plugin's own folder under "VST2 Plugins".
inline constexpr std::string_view kOwnFolderName = "OLVOMPC - VST - Velmora";
// The newest MPC UI version a plugin may ask for in its version.xml.
inline constexpr std::string_view kSupportedUiVersion = "0.1.0.0";

// True when the folder passes every refusing rule. `manifest` is filled from
// its plugin.json; warnings are appended as they are found and stay even
// when a later rule refuses.
bool lintPluginFolder(const std::string& path, const std::string& name, CpuKind kind, PluginManifest& manifest,
                      std::vector<std::string>& warnings, std::string& error);
// True when the file's ELF header is a little-endian shared library for the
// CPU kind (any class and machine for kind 0).
bool checkElfLibrary(const std::string& path, CpuKind kind, std::string& error);
// The device plugin's own folder: its name in any case, or the same
// directory as `ownFolder` (when that is known) under any name.
bool isSelfFolder(std::string_view name, const std::string& path, const std::string& ownFolder);

}  // namespace vorn
