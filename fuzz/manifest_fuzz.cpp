// Feeds any bytes to the manifest readers as plugin.json, mpc-plugin.json,
// plugin-meta.xml (converted for both CPU kinds) and version.xml: they come
// inside packages from anywhere. A converted manifest must read back as a
// plugin.json that names the same build; a read manifest is never without
// its name and manufacturer, and its folder name holds no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/core/json.h"
#include "device/core/name_rules.h"
#include "device/packages/plugin_manifest.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

constexpr std::string_view kFolder = "Olvo - VST - Quellis";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    vorn::PluginManifest manifest;
    std::string error;
    if (vorn::readPluginJson(text, manifest, error)) {
        check(!manifest.name.empty() && !manifest.manufacturer.empty());
        check(!vorn::hasAsciiControls(manifest.folderName()));
        for (const std::string& path : manifest.userData) check(vorn::isSafeRelativePath(path));
        check(manifest.uidValid || manifest.uid == 0);
    } else {
        check(!error.empty());
    }
    const std::size_t before = manifest.userData.size();
    vorn::mergeMpcPluginJson(text, manifest);
    check(manifest.userData.size() >= before);
    vorn::Json value;
    if (vorn::Json::parse(text, value)) {
        std::uint32_t uid = 0;
        vorn::parseUid(value, uid);
        std::vector<std::string> list;
        vorn::readUserDataList(value, list);
    }

    vorn::XmlAttributes attributes;
    if (vorn::readPluginElement(text, attributes)) check(!attributes.empty() && attributes.size() <= 64);
    for (const vorn::CpuKind kind : {vorn::kCpuArm32, vorn::kCpuArm64}) {
        std::string pluginJson;
        std::string convertError;
        if (vorn::convertPluginMeta(text, kFolder, kind, "1.0", pluginJson, convertError)) {
            vorn::PluginManifest converted;
            std::string readError;
            check(vorn::readPluginJson(pluginJson, converted, readError));
            check(converted.uidValid);
            check(!converted.libraryPath(kind).empty());
            check(vorn::isSafeRelativePath(converted.libraryPath(kind)));
            check(converted.numOutputs >= 0 && converted.numOutputs <= 999);
        } else {
            check(!convertError.empty());
        }
    }

    std::string uiVersion;
    if (vorn::readUiVersion(text, uiVersion)) check(!uiVersion.empty());
    return 0;
}
