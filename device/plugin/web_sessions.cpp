// Sessions of paired devices: opening one, checking signed requests against
// it, and forgetting devices.
#include <algorithm>

#include "device/core/hex.h"
#include "device/core/log.h"
#include "device/core/random.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

// Keeps the sessions of paired devices in memory, oldest first. openSession checks that the client
// holds a paired key and derives a session key from it; verifySignedRequest then checks each
// signed request against that session and returns its key, or "" on refusal. Forgetting a device
// removes its key and its sessions together and saves the list. The methods here hold the mutex
// while they touch this state, and savePairedDevices relies on that, as it takes no lock.
constexpr std::size_t kSessionsPerKey = 6;
constexpr std::size_t kSessionsInAll = 40;

}  // namespace

bool Manager::openSession(const std::string& keyId, const std::string& clientNonce, const std::string& proof,
                          std::string& sessionId, std::string& deviceNonce, std::string& deviceProofText) {
    if (!isHex(keyId, 16) || !isHex(clientNonce, 32) || !isHex(proof, 64)) return false;
    std::lock_guard lock(mutex);
    // The key id alone proves nothing; the proof over the client's nonce must match the same
    // entry.
    const auto match = std::find_if(pairedDevices.begin(), pairedDevices.end(), [&](const std::string& key) {
        return deviceKeyId(key) == keyId && constantTimeEquals(sessionProof(key, clientNonce), proof);
    });
    if (match == pairedDevices.end()) return false;
    const std::string key = *match;
    Session session;
    session.id = randomHex(16);
    session.deviceKey = key;
    const std::string nonce = randomHex(16);
    // The device's fresh nonce goes in as well, so a repeated client nonce still leads to a new
    // session key.
    session.sessionKey = sessionKey(key, clientNonce, nonce);

    // From the oldest: first this key's own sessions over its cap, then,
    // only if that made no room, anyone's over the overall cap. A device
    // at its cap never costs another device a session.
    std::size_t own = static_cast<std::size_t>(
        std::count_if(sessions.begin(), sessions.end(), [&key](const Session& s) { return s.deviceKey == key; }));
    // With six sessions of this key, one is erased and five stay, so the new one makes six again.
    for (auto it = sessions.begin(); it != sessions.end() && own >= kSessionsPerKey;) {
        if (it->deviceKey == key) {
            --own;
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    while (sessions.size() >= kSessionsInAll) sessions.pop_front();
    sessions.push_back(session);
    sessionId = session.id;
    deviceNonce = nonce;
    deviceProofText = deviceProof(key, clientNonce, nonce);
    return true;
}

// Runs before the body is read, so the signature covers only the body's digest; planRequest passes
// that on as the digest to expect.
std::string Manager::verifySignedRequest(const std::string& sessionId, const std::string& method,
                                         const std::string& target, std::uint64_t seq,
                                         const std::string& bodyDigest, const std::string& signature) {
    if (!isHex(sessionId, 32) || !isHex(bodyDigest, 64) || !isHex(signature, 64)) return {};
    std::lock_guard lock(mutex);
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&sessionId](const Session& s) { return s.id == sessionId; });
    if (found == sessions.end()) return {};
    // The signature first: a forged or damaged request never uses up a seq.
    if (!constantTimeEquals(signRequestText(found->sessionKey, method, target, seq, bodyDigest), signature)) {
        return {};
    }
    if (!acceptSequence(*found, seq)) return {};
    return found->sessionKey;
}

// The pairings stay, so devices can open new sessions without a PIN.
void Manager::clearSessions() {
    std::lock_guard lock(mutex);
    sessions.clear();
}

void Manager::forgetAllDevices() {
    std::lock_guard lock(mutex);
    pairedDevices.clear();
    sessions.clear();
    savePairedDevices();
    log("web: all paired devices forgotten");
}

void Manager::forgetCallingDevice(const std::string& callerSessionKey) {
    std::lock_guard lock(mutex);
    const auto caller = std::find_if(sessions.begin(), sessions.end(), [&callerSessionKey](const Session& s) {
        return s.sessionKey == callerSessionKey;
    });
    // The session may have been pushed out since the request was admitted; then nothing is
    // forgotten.
    if (caller == sessions.end()) return;
    // A copy, because the erase below removes the session that caller points to.
    const std::string key = caller->deviceKey;
    std::erase(pairedDevices, key);
    std::erase_if(sessions, [&key](const Session& s) { return s.deviceKey == key; });
    savePairedDevices();
    log("web: a paired device forgotten at its own request");
}

}  // namespace vorn
