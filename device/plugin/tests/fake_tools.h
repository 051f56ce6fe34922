// Stand-ins for the system tools the MPC restart calls (systemctl,
// systemd-run and sync), for tests that run the device plugin end to end.
// Each appends its command line to the file "calls" beside it; systemctl
// answers "active" for the MPC software's service "acvs" only.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "device/core/tests/temp_dir.h"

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

}  // namespace plugintest
