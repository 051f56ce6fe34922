/*
 * Orders version texts by cutting each into parts and comparing the parts in pairs from the left
 * until one pair differs. compareVersions takes both lists from splitVersion, which never returns
 * an empty list or an empty part. It asks isNumeric before numericValue, as that one subtracts '0'
 * from each character unchecked.
 */
#include "device/core/version.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "device/core/text.h"

namespace vorn {

namespace {

bool isNumeric(const std::string& part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value too large for 64 bits reads as the largest one.
std::uint64_t numericValue(const std::string& part) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : part) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so value cannot wrap: 1844674407370955161 still accepts a 5,
        // which gives exactly the maximum, but a 6 returns the maximum early.
        if (value > (max - digit) / 10) return max;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<std::string> splitVersion(std::string_view text) {
    std::string trimmed = trim(text);
    // rest points into trimmed, so the trimmed text needs a name that outlives the loop.
    std::string_view rest = trimmed;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    std::vector<std::string> parts;
    std::string current;
    for (const char c : rest) {
        if (c == '.' || c == '-' || c == '+') {
            parts.push_back(current.empty() ? "0" : current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current.empty() ? "0" : current);
    return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
    const std::vector<std::string> pa = splitVersion(a);
    const std::vector<std::string> pb = splitVersion(b);
    const std::string zero = "0";
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        // A missing part counts as 0: "1" equals "1.0.0" and ranks above "1-beta".
        const std::string& x = i < pa.size() ? pa[i] : zero;
        const std::string& y = i < pb.size() ? pb[i] : zero;
        const bool nx = isNumeric(x);
        const bool ny = isNumeric(y);
        if (nx && ny) {
            const std::uint64_t vx = numericValue(x);
            const std::uint64_t vy = numericValue(y);
            if (vx != vy) return vx < vy ? -1 : 1;
        } else if (nx) {
            return 1;
        } else if (ny) {
            return -1;
        } else {
            // memcmp compares unsigned bytes, so 0xC3 ranks above 'e' even where char is signed.
            const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
            if (c != 0) return c < 0 ? -1 : 1;
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace vorn
