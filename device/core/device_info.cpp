#include "device/core/device_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include "device/core/files.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"

namespace vorn {

const char* cpuName(CpuKind kind) {
    switch (kind) {
    case kCpuArm32: return "arm32";
    case kCpuArm64: return "arm64";
    default: return "unknown";
    }
}

const char* buildFolderName(CpuKind kind) { return kind == kCpuArm64 ? "file64" : "file32"; }

std::string readFirstLine(const std::string& path) {
    std::string text;
    if (!readFile(path, text, 4096)) return std::string();
    const std::size_t end = text.find_first_of("\n\r");
    if (end != std::string::npos) text.resize(end);
    // Device-tree texts end with a NUL.
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return trim(text);
}

int addressRank(const char* interfaceName, const std::string& dotted) {
    const std::string_view name = interfaceName ? interfaceName : "";
    int rank = 2;
    if (startsWith(name, "eth")) {
        rank = 0;
    } else if (startsWith(name, "wlan")) {
        rank = 1;
    } else if (startsWith(name, "usb")) {
        rank = 3;
    }
    if (startsWith(dotted, "169.254.")) rank += 10;
    return rank;
}

namespace {

std::string chooseAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::string();
    std::string best;
    int bestRank = 99;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char dotted[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted)) continue;
        const int rank = addressRank(entry->ifa_name, dotted);
        // Strictly lower, so the first of equal ranks stays.
        if (rank < bestRank) {
            bestRank = rank;
            best = dotted;
        }
    }
    ::freeifaddrs(list);
    return best;
}

}  // namespace

DeviceInfo readDeviceInfo() {
    DeviceInfo info;
    utsname names {};
    if (::uname(&names) == 0) {
        info.hostName = names.nodename;
        info.machine = names.machine;
    }
    info.cpuKind = kBuildCpuKind;
    info.model = readFirstLine(SystemPaths::modelFile());
    info.mpcVersion = readFirstLine(SystemPaths::mpcVersionFile());
    info.address = chooseAddress();
    return info;
}

}  // namespace vorn
