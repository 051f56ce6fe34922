// The device's fixed system paths, in one place so that a test can point
// them into a temporary folder. Every getter is safe from any thread.
#pragma once

#include <string>

namespace vorn {

class SystemPaths {
public:
    // The folder of vorn.log and vorn.log.1: "/tmp/velmora".
    static std::string logFolder();
    static void setLogFolder(std::string folder);

    // Every path back to the device's own.
    static void reset();
};

}  // namespace vorn
