#include "device/core/hmac.h"

#include <cstdint>
#include <cstring>

#include "device/core/sha256.h"

namespace vorn {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    constexpr std::size_t kBlock = 64;
    std::uint8_t padded[kBlock] = {};
    if (key.size() > kBlock) {
        Sha256 keyHash;
        keyHash.init();
        keyHash.update(key.data(), key.size());
        keyHash.finalBytes(padded);
    } else if (!key.empty()) {
        std::memcpy(padded, key.data(), key.size());
    }

    std::uint8_t pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x36;
    Sha256 inner;
    inner.init();
    inner.update(pad, kBlock);
    inner.update(message.data(), message.size());
    std::uint8_t innerDigest[32];
    inner.finalBytes(innerDigest);

    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x5c;
    Sha256 outer;
    outer.init();
    outer.update(pad, kBlock);
    outer.update(innerDigest, sizeof innerDigest);
    return outer.final();
}

}  // namespace vorn
