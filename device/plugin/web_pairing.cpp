// PIN pairing: the two steps of /api/pair, the wrong-PIN lockout and the PIN's renewal.
#include <algorithm>
#include <utility>

#include "device/core/hex.h"
#include "device/core/log.h"
#include "device/core/random.h"
#include "device/core/sha256.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

// Pairs a browser by PIN in two calls. pairStart answers the client's share with a SPAKE2 exchange
// over the PIN and keeps it under a random id; pairConfirm takes that entry out and compares the
// client's confirmation. A match stores the SHA-256 of the shared token as the device key. Both a
// match and a lockout renew the PIN, which drops the pairings still pending.
constexpr std::int64_t kPairingMillis = 30000;
constexpr std::size_t kPendingLimit = 4;
constexpr std::size_t kPairedLimit = 20;
constexpr std::int32_t kWrongPinsPerLockout = 5;
constexpr std::int32_t kLongestLockSeconds = 3600;
constexpr const char* kClosed = "too many wrong PINs, wait a moment";
constexpr const char* kTooLate = "the pairing took too long, try again";

// The User-Agent as a log-safe name: its first 60 bytes, control bytes as blanks.
std::string deviceNameOf(const std::string& userAgent) {
    std::string name = userAgent.substr(0, 60);
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) c = ' ';
    }
    return name;
}

}  // namespace

// Pending pairings were computed from the old PIN, so they go with it. Takes no lock itself:
// pairConfirm calls it with the mutex held.
void Manager::renewPin() {
    pin = randomDigits(6);
    pendingPairings.clear();
    screenGeneration.fetch_add(1);
}

std::int32_t Manager::pairingLockSeconds() {
    std::lock_guard lock(mutex);
    const std::int64_t left = pairingClosedUntil - clock();
    // Rounds up so that a closed pairing never reads as 0: 1 ms left gives 1, 1500 ms gives 2.
    return left <= 0 ? 0 : static_cast<std::int32_t>(left / 1000 + 1);
}

bool Manager::pairStart(const std::string& clientShare, std::string& id, std::string& deviceShare,
                        std::string& error) {
    std::string pinCopy;
    {
        std::lock_guard lock(mutex);
        if (clock() < pairingClosedUntil) {
            error = kClosed;
            return false;
        }
        pinCopy = pin;
    }
    // Four scalar multiplications: not under the lock.
    Spake2 spake;
    if (!spake.respond(pinCopy, clientShare)) {
        error = "bad pairing request";
        return false;
    }
    const std::string pairingId = randomHex(16);
    std::lock_guard lock(mutex);
    // The PIN may have been renewed while the mutex was free; without this check an exchange over
    // the old PIN would join the list renewPin has just cleared.
    if (pin != pinCopy) {
        error = "the PIN has changed, try again";
        return false;
    }
    id = pairingId;
    deviceShare = spake.deviceShare;
    // A fifth pending pairing pushes out the oldest one.
    pendingPairings.push_back(PendingPairing{pairingId, std::move(spake), clock() + kPairingMillis});
    while (pendingPairings.size() > kPendingLimit) pendingPairings.pop_front();
    return true;
}

bool Manager::pairConfirm(const std::string& id, const std::string& clientConfirm, const std::string& deviceName,
                          std::string& deviceConfirm, std::string& error) {
    std::lock_guard lock(mutex);
    const std::int64_t now = clock();
    if (now < pairingClosedUntil) {
        error = kClosed;
        return false;
    }
    const auto found = std::find_if(pendingPairings.begin(), pendingPairings.end(),
                                    [&id](const PendingPairing& p) { return p.id == id; });
    if (found == pendingPairings.end()) {
        error = kTooLate;
        return false;
    }
    // Every lookup uses its entry up, right or wrong.
    const PendingPairing pairing = std::move(*found);
    pendingPairings.erase(found);
    // An entry that expired is refused before the comparison, so it does not count as a wrong PIN.
    if (pairing.expiresAt < now) {
        error = kTooLate;
        return false;
    }
    if (!constantTimeEquals(clientConfirm, pairing.spake.expectedClientConfirm)) {
        // The count runs across all clients, and only a successful pairing or a lockout sets it
        // back.
        if (++wrongPinCount >= kWrongPinsPerLockout) {
            wrongPinCount = 0;
            // Doubles with each lockout: 30 s, 60 s, up to 1920 s at level 6; level 7 gives 3840,
            // cut to 3600. Capping the shift at 7 keeps it from overflowing as the level grows.
            const std::int32_t lockSeconds =
                std::min(std::int32_t{30} << std::min(pinLockLevel, std::int32_t{7}), kLongestLockSeconds);
            ++pinLockLevel;
            pairingClosedUntil = now + std::int64_t{lockSeconds} * 1000;
            renewPin();
            log("web: %d wrong PINs, new PIN issued, pairing closed for %d s", kWrongPinsPerLockout, lockSeconds);
        }
        error = "wrong PIN";
        return false;
    }
    wrongPinCount = 0;
    pinLockLevel = 0;
    deviceConfirm = pairing.spake.deviceConfirm;
    pairedDevices.push_back(sha256Hex(pairing.spake.token));
    while (pairedDevices.size() > kPairedLimit) pairedDevices.erase(pairedDevices.begin());
    savePairedDevices();
    // Each PIN pairs one device at most.
    renewPin();
    log("web: paired a device (%s)", deviceNameOf(deviceName).c_str());
    return true;
}

}  // namespace vorn
