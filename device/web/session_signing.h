// Sessions of paired devices and the signatures on requests and answers.
// Every key and digest is lower-case hex text, used as HMAC key bytes as it
// stands. Nothing here knows the Manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/web/http_request.h"

namespace vorn {

// One open session; lastSeq and seenMask are its replay window: bit i of the
// mask stands for lastSeq - i having been accepted.
struct Session {
    std::string id;          // 32 lower-case hex digits
    std::string deviceKey;   // the device key that opened it
    std::string sessionKey;  // 64 lower-case hex digits
    std::uint64_t lastSeq = 0;
    std::uint64_t seenMask = 0;
};

// The first 16 digits of sha256Hex("id|" + deviceKey): names a key without showing it.
std::string deviceKeyId(std::string_view deviceKey);
std::string sessionProof(std::string_view deviceKey, std::string_view clientNonce);
std::string deviceProof(std::string_view deviceKey, std::string_view clientNonce, std::string_view deviceNonce);
std::string sessionKey(std::string_view deviceKey, std::string_view clientNonce, std::string_view deviceNonce);
std::string signRequestText(std::string_view sessionKey, std::string_view method, std::string_view target,
                            std::uint64_t seq, std::string_view bodyDigest);
std::string signAnswerText(std::string_view sessionKey, std::uint64_t seq, std::int32_t status,
                           std::string_view bodyDigest);

// A 64-wide sliding window: true once for each fresh seq, moving the window
// only then; 0, replays and seqs 64 or more behind the newest are refused.
bool acceptSequence(Session& window, std::uint64_t seq);

// The after-hook of the web server: a signed request's answer gets
// "X-Vorn-Sign" over its status and body exactly as sent; others get nothing.
void signAnswer(const HttpRequest& request, HttpResponse& answer);

}  // namespace vorn
