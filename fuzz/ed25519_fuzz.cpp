// Point decoding and Ed25519 verification on fuzzed input. The first byte
// picks what the rest is:
//   0: a point text. When it decodes, it encodes back to the same text, and
//      P + (-P) and P + P behave.
//   1: 32 key bytes (given as hex, so the key always gets as far as point
//      decoding), 64 signature bytes, the message.
//   otherwise: 64 characters of key text as they are, then as for 1.
// Verification must simply never crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/core/ed25519.h"
#include "device/core/text.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

const std::string kIdentity = "01" + std::string(62, '0');

void decode(const std::string& text) {
    vorn::EdPoint point = vorn::pointIdentity();
    if (!vorn::pointFromHex(text, point)) {
        check(vorn::pointToHex(point) == kIdentity);  // untouched
        return;
    }
    check(vorn::pointToHex(point) == text);
    check(vorn::pointToHex(vorn::pointAdd(point, vorn::pointNegate(point))) == kIdentity);
    const vorn::EdPoint copy = point;
    check(vorn::pointToHex(vorn::pointAdd(point, point)) == vorn::pointToHex(vorn::pointAdd(point, copy)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Private copies, so a read past any part's end is caught.
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0) {
        decode(rest);
        return 0;
    }
    std::string key;
    std::string_view tail = rest;
    if (data[0] == 1) {
        const std::size_t n = tail.size() < 32 ? tail.size() : 32;
        key = vorn::toHex(tail.data(), n);
        tail.remove_prefix(n);
    } else {
        const std::size_t n = tail.size() < 64 ? tail.size() : 64;
        key.assign(tail.substr(0, n));
        tail.remove_prefix(n);
    }
    const std::size_t n = tail.size() < 64 ? tail.size() : 64;
    const std::string signature(tail.substr(0, n));
    tail.remove_prefix(n);
    const std::string message(tail);
    const bool valid = vorn::ed25519Verify(key, message, signature);
    // A valid signature is exactly 64 bytes under a 64-digit key.
    check(!valid || (signature.size() == 64 && key.size() == 64));
    return 0;
}
