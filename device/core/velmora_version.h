// The device plugin's own version, in one place: the screen, the VST
// version number, the start-up line, the web API and the User-Agent all
// derive from this text.
#pragma once

#include <string_view>

namespace vorn {

inline constexpr std::string_view kVelmoraVersion = "0.3.7";

namespace detail {
// Reads "%d.%d.%d" at compile time; parts that are missing count as 0.
constexpr int versionPart(std::string_view text, int index) {
    int part = 0;
    int value = 0;
    for (char c : text) {
        if (c == '.') {
            if (part == index) return value;
            ++part;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
        } else {
            break;
        }
    }
    return part == index ? value : 0;
}
}  // namespace detail

// major × 1000 + minor × 100 + patch: 307 for "0.3.7".
inline constexpr int kVelmoraVersionNumber = detail::versionPart(kVelmoraVersion, 0) * 1000 +
                                             detail::versionPart(kVelmoraVersion, 1) * 100 +
                                             detail::versionPart(kVelmoraVersion, 2);
static_assert(kVelmoraVersionNumber == 307);

}  // namespace vorn
