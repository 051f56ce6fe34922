#include "device/core/paths.h"

namespace vorn {

std::string parentPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    const bool aSlash = a.back() == '/';
    const bool bSlash = b.front() == '/';
    std::string out(a);
    if (aSlash && bSlash) {
        out.append(b.substr(1));
    } else if (!aSlash && !bSlash) {
        out.push_back('/');
        out.append(b);
    } else {
        out.append(b);
    }
    return out;
}

}  // namespace vorn
