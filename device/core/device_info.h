// What the device plugin knows of the machine it runs on: the CPU kind it was
// built for, the model, the MPC software's version, the host and the IPv4
// address to show. Nothing here is configured and nothing fails: a source
// that cannot be read leaves its field empty.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// 0 none, 1 32-bit ARM, 2 64-bit ARM.
using CpuKind = std::int32_t;

inline constexpr CpuKind kCpuNone = 0;
inline constexpr CpuKind kCpuArm32 = 1;
inline constexpr CpuKind kCpuArm64 = 2;

// A constant of the build, never a measurement: which library build of a
// package fits follows from it alone.
inline constexpr CpuKind kBuildCpuKind = VORN_CPU_KIND;

// "unknown", "arm32" or "arm64".
const char* cpuName(CpuKind kind);
// "file64" for 64-bit ARM, "file32" for every other kind.
const char* buildFolderName(CpuKind kind);

struct DeviceInfo {
    std::string model;
    std::string mpcVersion;
    std::string hostName;
    CpuKind cpuKind = kCpuNone;
    std::string machine;
    std::string address;
};

// Cheap and lock-free: called at start, by each refresh and every 30 s.
DeviceInfo readDeviceInfo();

// The trimmed first line of a small file (at most 4096 bytes), cut at the
// first NUL; "" when the file is missing, unreadable or larger.
std::string readFirstLine(const std::string& path);

// Rank of an interface's address for the address to show: a cable beats
// Wi-Fi, Wi-Fi beats the rest, USB comes last, and a link-local address only
// counts when nothing else exists. Lower wins.
int addressRank(const char* interfaceName, const std::string& dotted);

}  // namespace vorn
