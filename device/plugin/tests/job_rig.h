// The system around the device plugin's jobs in end-to-end tests: stand-ins
// for the tools the MPC restart calls (systemctl, systemd-run and sync), and
// downloads that trust only the loopback test server. Each tool appends its
// command line to the file "calls" beside it; systemctl answers "active" for
// the MPC software's service "acvs" only.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/downloader.h"
#include "device/packages/release_list.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/plugin_package_fixture.h"

namespace plugintest {

inline const char* const kFakeSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$(dirname "$0")/calls"
[ "$1 $2" = "is-active acvs" ] && { echo active; exit 0; }
exit 3
)";
// Each argument in brackets, so a test can read the argv exactly.
inline const char* const kFakeSystemdRun = R"(#!/bin/sh
printf 'systemd-run' >> "$(dirname "$0")/calls"
for a in "$@"; do printf ' [%s]' "$a" >> "$(dirname "$0")/calls"; done
echo >> "$(dirname "$0")/calls"
)";
inline const char* const kFakeSync = R"(#!/bin/sh
echo sync >> "$(dirname "$0")/calls"
)";

// Writes the three scripts into the folder; false when one cannot be made executable.
inline bool writeFakeTools(const std::string& folder) {
    for (const auto& [name, text] : {std::pair{"systemctl", kFakeSystemctl}, std::pair{"systemd-run", kFakeSystemdRun},
                                     std::pair{"sync", kFakeSync}}) {
        const std::string path = folder + "/" + name;
        coretest::writeText(path, text);
        if (::chmod(path.c_str(), 0755) != 0) return false;
    }
    return true;
}

// Acme's Alpha at a version, the package these tests offer in their catalog.
inline packagetest::PluginRecipe alphaRecipe(const std::string& version) {
    packagetest::PluginRecipe recipe;
    recipe.manufacturer = "Acme";
    recipe.name = "Alpha";
    recipe.version = version;
    recipe.id = "acme.alpha";
    recipe.uid = "0x41636d61";
    return recipe;
}

// The fake tools in `toolFolder` as the only tools, the test server's CA as
// the only trusted one, and the release list at a 404 on that server, so
// nothing leaves the namespace. The error, or "" when all is set.
inline std::string useTestSystem(const std::string& toolFolder, const packagestest::HttpsTestServer& server) {
    if (!writeFakeTools(toolFolder)) return "the fake tools could not be made executable";
    vorn::SystemPaths::setToolFolders({toolFolder});
    vorn::SystemPaths::setCaBundles({server.caFile()});
    vorn::Downloader::instance().load();
    if (!vorn::Downloader::instance().loadError.empty()) return vorn::Downloader::instance().loadError;
    vorn::setReleaseSourceForTests(vorn::releaseSigningKeys(), server.url("/missing"));
    return "";
}

}  // namespace plugintest
