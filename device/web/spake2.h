// The device's half of PIN pairing: SPAKE2 over edwards25519 with the
// well-known points M (the client's) and N (the device's). The device answers;
// the PIN and the token it yields never travel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The published encodings of M and N; both points have the group's prime order.
inline constexpr std::string_view kSpake2M = "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
inline constexpr std::string_view kSpake2N = "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";

// The responder's result; every field is 64 lower-case hex digits.
struct Spake2 {
    std::string deviceShare;
    std::string expectedClientConfirm;
    std::string deviceConfirm;
    std::string token;

    // False when the client share is no canonical point or leads to the
    // neutral element (a share built to learn nothing but to probe).
    bool respond(std::string_view pin, std::string_view clientShare);
};

// One pairing between its two steps.
struct PendingPairing {
    std::string id;  // 32 lower-case hex digits
    Spake2 spake;
    std::int64_t expiresAt = 0;  // monotonic milliseconds
};

}  // namespace vorn
