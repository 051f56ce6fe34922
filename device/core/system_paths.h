// The device's fixed system paths, in one place so that a test can point
// them into a temporary folder. Every getter is safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace vorn {

class SystemPaths {
public:
    // The folder of vorn.log and vorn.log.1: "/tmp/velmora".
    static std::string logFolder();
    static void setLogFolder(std::string folder);

    // The kernel's mount table: "/proc/mounts".
    static std::string mountTable();
    static void setMountTable(std::string path);

    // The device tree's model text: "/sys/firmware/devicetree/base/model".
    static std::string modelFile();
    static void setModelFile(std::string path);

    // The one-line version file that the MPC software writes into /tmp.
    static std::string mpcVersionFile();
    static void setMpcVersionFile(std::string path);

    // Folders searched, in order, for a program given without a "/":
    // "/usr/bin", "/bin", "/usr/sbin", "/sbin".
    static std::vector<std::string> toolFolders();
    static void setToolFolders(std::vector<std::string> folders);

    // zlib, loaded at run time by this name: "libz.so.1".
    static std::string zlibLibrary();
    static void setZlibLibrary(std::string name);

    // libcurl, loaded at run time by this name: "libcurl.so.4".
    static std::string curlLibrary();
    static void setCurlLibrary(std::string name);

    // Certificate bundles; the first readable one is handed to libcurl.
    static std::vector<std::string> caBundles();
    static void setCaBundles(std::vector<std::string> files);

    // Every path back to the device's own.
    static void reset();
};

}  // namespace vorn
