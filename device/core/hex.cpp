#include "device/core/hex.h"

namespace vorn {
namespace {

// 0..15 for a lower-case hex digit, -1 for anything else.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool isHex(std::string_view text, std::size_t n) {
    if (text.size() != n) return false;
    for (const char c : text)
        if (digitValue(c) < 0) return false;
    return true;
}

bool decodeHex32(std::string_view text, std::uint8_t out[32]) {
    if (!isHex(text, 64)) return false;
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(digitValue(text[2 * i]) << 4 | digitValue(text[2 * i + 1]));
    return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace vorn
