// Session derivations and signatures; see session_signing.h.
#include "device/web/session_signing.h"

#include "device/core/hmac.h"
#include "device/core/sha256.h"

namespace vorn {

namespace {

// Only b and c get a "|" between them, so callers pass the label a with its own bar: "vorn|", "aa"
// and "bb" give "vorn|aa|bb".
std::string joined(std::string_view a, std::string_view b, std::string_view c) {
    std::string out(a);
    out.append(b).append("|").append(c);
    return out;
}

}  // namespace

std::string deviceKeyId(std::string_view deviceKey) {
    return sha256Hex("id|" + std::string(deviceKey)).substr(0, 16);
}

// The "open|" label keeps this HMAC apart from the "vorn|" and "session|" ones made with the same
// device key.
std::string sessionProof(std::string_view deviceKey, std::string_view clientNonce) {
    return hmacSha256Hex(deviceKey, "open|" + std::string(clientNonce));
}

std::string deviceProof(std::string_view deviceKey, std::string_view clientNonce, std::string_view deviceNonce) {
    return hmacSha256Hex(deviceKey, joined("vorn|", clientNonce, deviceNonce));
}

std::string sessionKey(std::string_view deviceKey, std::string_view clientNonce, std::string_view deviceNonce) {
    return hmacSha256Hex(deviceKey, joined("session|", clientNonce, deviceNonce));
}

std::string signRequestText(std::string_view sessionKey, std::string_view method, std::string_view target,
                            std::uint64_t seq, std::string_view bodyDigest) {
    // The first line differs from the "answer" of signAnswerText, so a request's signature cannot
    // stand in for an answer's under the same session key.
    std::string text = "ask\n";
    text.append(method).append("\n").append(target).append("\n").append(std::to_string(seq)).append("\n");
    text.append(bodyDigest);
    return hmacSha256Hex(sessionKey, text);
}

std::string signAnswerText(std::string_view sessionKey, std::uint64_t seq, std::int32_t status,
                           std::string_view bodyDigest) {
    std::string text = "answer\n";
    text.append(std::to_string(seq)).append("\n").append(std::to_string(status)).append("\n").append(bodyDigest);
    return hmacSha256Hex(sessionKey, text);
}

bool acceptSequence(Session& window, std::uint64_t seq) {
    // A new session has lastSeq 0 and an empty mask, so without this line seq 0 would pass below
    // as fresh.
    if (seq == 0) return false;
    if (seq > window.lastSeq) {
        // With lastSeq 5, mask 1 and seq 8, the shift is 3 and the mask becomes binary 1001: bit 0
        // is 8, bit 3 is 5. Shifting a 64-bit value by 64 or more is undefined, so such a jump
        // restarts the mask at 1.
        const std::uint64_t shift = seq - window.lastSeq;
        window.seenMask = shift < 64 ? (window.seenMask << shift) | 1 : 1;
        window.lastSeq = seq;
        return true;
    }
    const std::uint64_t behind = window.lastSeq - seq;
    if (behind >= 64) return false;
    const std::uint64_t bit = std::uint64_t{1} << behind;
    if ((window.seenMask & bit) != 0) return false;
    window.seenMask |= bit;
    return true;
}

void signAnswer(const HttpRequest& request, HttpResponse& answer) {
    // An empty session key marks a request that was not accepted as signed.
    if (request.sessionKey.empty()) return;
    answer.headers.push_back(
        {"X-Vorn-Sign", signAnswerText(request.sessionKey, request.seq, answer.status, sha256Hex(answer.body))});
}

}  // namespace vorn
