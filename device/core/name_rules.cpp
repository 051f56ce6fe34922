#include "device/core/name_rules.h"

#include "device/core/text.h"

namespace vorn {

std::string stripNameChars(std::string_view text) {
    static constexpr std::string_view forbidden("\"#@,;:<>*^|?\\/");
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (forbidden.find(c) == std::string_view::npos) out.push_back(c);
    }
    return out;
}

std::string pluginFolderName(std::string_view manufacturer, std::string_view name) {
    const std::string maker = stripNameChars(manufacturer);
    const std::string cleaned = stripNameChars(name);
    if (!maker.empty()) return maker + " - VST - " + cleaned;
    return "VST - " + cleaned;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty()) return false;
    if (path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.size() > 1 && path[1] == ':') return false;
    for (const std::string& part : split(path, '/')) {
        if (part == "..") return false;
    }
    return true;
}

bool hasControlBytes(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

bool hasAsciiControls(std::string_view text) {
    for (const char c : text) {
        if (isAsciiControl(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace vorn
