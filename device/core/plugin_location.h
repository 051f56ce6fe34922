// Where the device plugin itself lies: its own folder (so that it never
// removes or replaces itself) and the folder of its resources, the web page
// files among them.
#pragma once

#include <string>

namespace vorn {

// The path of the loaded library that holds this code, or "".
std::string ownLibraryPath();

// Searches for the own folder: "MPC_PLUGIN_FOLDER" when set, else the
// library's folder or the nearest one above it with a plugin.json.
std::string locatePluginFolder();

// The own folder, located once per process on first use; "" when unknown.
const std::string& ownPluginFolder();

// The own folder + "/Content", or "Content" when the own folder is unknown.
std::string pluginFolder();
std::string contentFolderOf(const std::string& ownFolder);
// pluginFolder() + "/" + the name without leading or trailing "/".
std::string resourcePath(std::string name);
// The folder of the web page files.
std::string webFolder();

}  // namespace vorn
