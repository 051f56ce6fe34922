// SPAKE2, responder side. The device does not reduce w modulo the group
// order: M and N have prime order, so [w]M and [w]N equal their reduced forms
// and a client that reduces first computes the same points.
#include "device/web/spake2.h"

#include <array>
#include <cstdint>

#include "device/core/ed25519.h"
#include "device/core/hex.h"
#include "device/core/hmac.h"
#include "device/core/random.h"
#include "device/core/sha256.h"

namespace vorn {

namespace {

constexpr std::string_view kContext = "velmora-pair1|";

std::array<std::uint8_t, 32> scalarOfHex(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    decodeHex32(hex, out.data());
    return out;
}

}  // namespace

bool Spake2::respond(std::string_view pin, std::string_view clientShare) {
    EdPoint x;
    if (!pointFromHex(clientShare, x)) return false;
    EdPoint m;
    EdPoint n;
    if (!pointFromHex(kSpake2M, m) || !pointFromHex(kSpake2N, n)) return false;

    const std::string wText = sha256Hex(std::string(kContext) + std::string(pin));
    const std::array<std::uint8_t, 32> w = scalarOfHex(wText);
    std::array<std::uint8_t, 32> y{};
    randomBytes(y.data(), y.size());

    const std::string share = pointToHex(pointAdd(scalarMult(basePoint(), y), scalarMult(n, w)));
    EdPoint k = scalarMult(pointAdd(x, pointNegate(scalarMult(m, w))), y);
    for (int i = 0; i < 3; ++i) k = pointAdd(k, k);  // the cofactor 8
    y.fill(0);
    const std::string kHex = pointToHex(k);
    if (kHex == pointToHex(pointIdentity())) return false;

    std::string transcript(kContext);
    transcript.append(clientShare).append("|").append(share).append("|").append(kHex).append("|").append(wText);
    const std::string t = sha256Hex(transcript);
    deviceShare = share;
    expectedClientConfirm = hmacSha256Hex(t, "client");
    deviceConfirm = hmacSha256Hex(t, "vorn");
    token = hmacSha256Hex(t, "token");
    return true;
}

}  // namespace vorn
