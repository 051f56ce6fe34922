// The manifest files of a plugin folder: plugin.json with the keys the device
// reads, the optional mpc-plugin.json beside it, the older plugin-meta.xml
// and its conversion into plugin.json, and version.xml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/core/device_info.h"
#include "device/core/json.h"

namespace vorn {

// What the device knows from a folder's plugin.json merged with its
// mpc-plugin.json. Every other key of plugin.json is left alone.
struct PluginManifest {
    std::string name;          // trimmed
    std::string manufacturer;  // trimmed
    std::string version;       // a string as is, a number as the serializer writes it
    std::string kind;          // lower case; "instrument" or "effect" when "isInstrument" says so
    std::string category;
    std::string description;
    std::string uidText;       // "uid" as text, when the key is present
    std::uint32_t uid = 0;
    bool uidValid = false;
    std::string file;    // library for any CPU
    std::string file32;  // 32-bit ARM build
    std::string file64;  // 64-bit ARM build
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 2;
    std::string id;  // the catalog's package id
    // Relative paths of the user's own data, kept across updates.
    std::vector<std::string> userData;

    // "<Manufacturer> - VST - <Name>" as the MPC expects the folder.
    std::string folderName() const;
    // `file` when neither build is named; otherwise the build for the CPU
    // kind ("file64" for arm64, "file32" for any other), possibly empty.
    std::string libraryPath(CpuKind kind) const;
};

// Attributes of plugin-meta.xml's <PLUGIN element, in document order.
using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

// The refusal of a folder name, or of the manifest names that the folder
// name is made from, holding bytes the MPC does not allow.
inline constexpr const char* kFolderCharactersRefused = "folder name has characters the MPC does not allow";

// The largest plugin.json and mpc-plugin.json read from a folder.
inline constexpr std::size_t kPluginJsonLimit = 1048576;
// The largest plugin-meta.xml and version.xml read.
inline constexpr std::size_t kSmallXmlLimit = 65536;

// True when the text is a JSON object with a name and a manufacturer, neither
// holding a control byte; `manifest` starts fresh.
bool readPluginJson(std::string_view text, PluginManifest& manifest, std::string& error);
// The folder's plugin.json, with its mpc-plugin.json merged when that reads.
bool findPluginJson(const std::string& folder, PluginManifest& manifest, std::string& error);
// Takes mpc-plugin.json's "id" when the manifest has none and appends its
// "user_data"; anything that is not a JSON object changes nothing.
void mergeMpcPluginJson(std::string_view text, PluginManifest& manifest);
// Appends the array's strings that are safe relative paths.
void readUserDataList(const Json& value, std::vector<std::string>& out);
// A whole number up to 0xFFFFFFFF, a four-character code, or a decimal or
// "0x" hexadecimal string of 1 to 10 bytes that fits in 32 bits.
bool parseUid(const Json& value, std::uint32_t& uid);

// The first <PLUGIN element's attributes; true when at least one was read.
bool readPluginElement(std::string_view xml, XmlAttributes& attributes);
// The value of the first attribute with this name, or null.
const std::string* findAttribute(const XmlAttributes& attributes, std::string_view name);
// plugin.json text (pretty, one line feed at the end) made from plugin-meta.xml
// for the plugin folder `folder`, naming the build of the CPU kind.
bool convertPluginMeta(std::string_view xml, std::string_view folder, CpuKind kind, std::string_view version,
                       std::string& pluginJson, std::string& error);

// The trimmed text between the first "<uiversion>" and the first
// "</uiversion>"; false when version.xml states none.
bool readUiVersion(std::string_view xml, std::string& version);

}  // namespace vorn
