// PIN pairing, sessions and signed requests between the device's Manager,
// in-process with its web server on loopback, and the independent Python
// client; and the pieces that need no server: the replay window, the
// session caps, the lockout lengths and tokens.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/ed25519.h"
#include "device/core/files.h"
#include "device/core/hex.h"
#include "device/core/json.h"
#include "device/core/random.h"
#include "device/core/sha256.h"
#include "device/core/text.h"
#include "device/core/tests/temp_dir.h"
#include "device/plugin/manager.h"
#include "device/plugin/web_api.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/web/session_signing.h"
#include "device/web/spake2.h"
#include "device/web/tests/vorn_client.h"

namespace {

using plugintest::countLog;
using vorn::Json;
using vorn::Manager;
using webtest::command;

// The encoding of the neutral point: y = 1 in little-endian order, so the byte 01 and then 31 zero
// bytes, 64 hex digits in all.
const std::string kNeutral = "01" + std::string(62, '0');
// Where the paired devices are stored once the drive from card() is the chosen one. Without a
// drive the file lies in /tmp/velmora.
const std::string kTokens = "/media/card/.velmora/tokens.json";

// 1 << 20 is 1048576 bytes, the same size that TokensFileIsReadStrictly tests as the limit for
// tokens.json.
std::string fileText(const std::string& path) {
    std::string text;
    vorn::readFile(path, text, 1 << 20);
    return text;
}

// A drive with no problem set, so it can be chosen for the state files;
// AMovedTokensFileStaysPrivate sets a problem on its other drive to prevent just that.
vorn::Drive card() {
    vorn::Drive d;
    d.mount = "/media/card";
    d.name = "card";
    return d;
}

// ---- without a Manager ----

TEST(SessionWindow, AcceptsEachFreshSeqOnce) {
    struct Step {
        std::uint64_t seq;
        bool accepted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The window reaches 63 back from the newest number. With 100 as the newest, 37 is 63 behind
    // and accepted once, while 36 is 64 behind and refused. After the jump to 1000, 999 is still
    // fresh and 1 is far outside.
    const Case cases[] = {
        {"zero is never fresh", {{0, false}, {1, true}, {0, false}}},
        {"out of order within the window", {{1, true}, {5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
        {"63 behind is in, 64 behind is out", {{100, true}, {36, false}, {37, true}, {37, false}, {99, true}}},
        {"a long jump forgets the old window", {{1, true}, {1000, true}, {999, true}, {999, false}, {1, false}}},
        {"the newest itself is a replay", {{7, true}, {7, false}, {8, true}, {7, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an unused window and its steps share it, so their order is part of
        // the test.
        vorn::Session window;
        for (const Step& step : c.steps) EXPECT_EQ(vorn::acceptSequence(window, step.seq), step.accepted) << step.seq;
    }
}

TEST(JsonBody, OnlyAJsonObjectIsRead) {
    struct Case {
        const char* contentType;  // nullptr: no header
        const char* body;
        const char* error;  // nullptr: read; "bad JSON: *": that text and the parser's reason
    };
    // An empty body is read as an empty object whatever the content type. The type is compared
    // with its case, so "Application/JSON" is refused. Valid JSON that is no object gets the bare
    // "bad JSON: ", while text that does not parse gets a reason after it.
    const Case cases[] = {
        {nullptr, "", nullptr},
        {"text/plain", "", nullptr},
        {"application/json; charset=utf-8", "{\"share\":\"ab\"}", nullptr},
        {nullptr, "{}", "send JSON"},
        {"Application/JSON", "{}", "send JSON"},
        {"application/json", "[]", "bad JSON: "},
        {"application/json", "\"text\"", "bad JSON: "},
        {"application/json", "{\"a\":", "bad JSON: *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contentType ? c.contentType : "-") + " " + c.body);
        vorn::HttpRequest request;
        // The header map is keyed in lower case, so the name is written that way here. A nullptr
        // leaves the entry out altogether, which differs from an empty value.
        if (c.contentType != nullptr) request.headers["content-type"] = c.contentType;
        request.body = c.body;
        vorn::HttpResponse answer;
        Json out;
        const bool read = vorn::readJsonBody(request, out, answer);
        EXPECT_EQ(read, c.error == nullptr);
        if (read) {
            EXPECT_TRUE(out.isObject());
            // On success the answer is left alone for the caller to fill.
            EXPECT_EQ(answer.body, "");
            continue;
        }
        EXPECT_EQ(answer.status, 400);
        Json error;
        ASSERT_TRUE(Json::parse(answer.body, error));
        const std::string text = error.getString("error", "");
        if (std::string(c.error) == "bad JSON: *") {
            // "bad JSON: " is 10 characters long, so a longer text proves that a reason follows.
            // Its wording is left open.
            EXPECT_TRUE(text.starts_with("bad JSON: ") && text.size() > 10) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST(Spake2, PointsAndShares) {
    vorn::EdPoint m;
    vorn::EdPoint n;
    ASSERT_TRUE(vorn::pointFromHex(vorn::kSpake2M, m));
    ASSERT_TRUE(vorn::pointFromHex(vorn::kSpake2N, n));
    // L, little-endian: M and N have the prime order, so w needs no reduction.
    std::array<std::uint8_t, 32> order{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Multiplying a point by the order of its group gives the neutral point, which ties both
    // constants to that group.
    EXPECT_EQ(vorn::pointToHex(vorn::scalarMult(m, order)), kNeutral);
    EXPECT_EQ(vorn::pointToHex(vorn::scalarMult(n, order)), kNeutral);

    // The base point is a valid share that needs no secret number, which is enough wherever the
    // client's side is not computed.
    const std::string share = vorn::pointToHex(vorn::basePoint());
    vorn::Spake2 a;
    vorn::Spake2 b;
    // Both answer the same PIN and the same share, so a difference between them can come from
    // nothing but the device's own random number.
    ASSERT_TRUE(a.respond("123456", share));
    ASSERT_TRUE(b.respond("123456", share));
    EXPECT_NE(a.deviceShare, b.deviceShare);  // y is fresh for every call
    EXPECT_NE(a.token, b.token);

    // [w]M itself would make the shared point neutral.
    std::array<std::uint8_t, 32> w{};
    // Derives w from the PIN as the device must: the SHA-256 of the fixed prefix and the PIN, its
    // 32 bytes taken as the scalar.
    ASSERT_TRUE(vorn::decodeHex32(vorn::sha256Hex("velmora-pair1|123456"), w.data()));
    const std::string wM = vorn::pointToHex(vorn::scalarMult(m, w));
    // N itself is a valid point, so its upper-case form can be refused for nothing but the
    // spelling.
    std::string upper(vorn::kSpake2N);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The shares are, in order, the one that cancels out, the upper-case one, one of 62 digits and
    // an empty one. None may leave a token behind, since the device key is made from it.
    for (const std::string& bad : {wM, upper, share.substr(2), std::string()}) {
        vorn::Spake2 refused;
        EXPECT_FALSE(refused.respond("123456", bad)) << bad;
        EXPECT_TRUE(refused.token.empty());
    }
}

// ---- the Manager, without its server ----

class PairingState : public plugintest::NamespaceTest {};

// The Manager is not started in the PairingState tests: its methods are called directly and its
// state is read without a server beside it.
TEST_F(PairingState, LockoutsGrowAndOnlyFiveWrongPinsCloseIt) {
    IN_NAMESPACE();
    Manager m;
    std::int64_t now = 1000000;
    // The Manager reads its time from this variable, so a lockout of an hour passes by adding to
    // it.
    m.clock = [&now] { return now; };
    const std::string share = vorn::pointToHex(vorn::basePoint());
    // Well-formed as a confirm value but not the right one, so it counts as a wrong PIN.
    const std::string wrong(64, '0');
    // The length doubles from 30 up to 1920. The next would be 3840 and is capped at 3600; the
    // second 3600 shows that the cap holds.
    for (const std::int32_t expected : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        SCOPED_TRACE(expected);
        const std::string pinBefore = m.pin;
        const std::int32_t generation = m.screenGeneration.load();
        // Every wrong try needs a pairing of its own, because an id is used up by its first
        // confirm.
        for (int i = 0; i < 5; ++i) {
            std::string id, deviceShare, error, confirm;
            ASSERT_TRUE(m.pairStart(share, id, deviceShare, error)) << error;
            EXPECT_EQ(m.pin, pinBefore);  // no new PIN before the fifth
            EXPECT_FALSE(m.pairConfirm(id, wrong, "", confirm, error));
            EXPECT_EQ(error, "wrong PIN");
        }
        // The seconds left are reported so that a running lockout does not read 0: 30000 ms left
        // reads 31, 1 ms left reads 1, and 0 ms left reads 0.
        EXPECT_EQ(m.pairingLockSeconds(), expected + 1);  // a whole lockout still ahead
        EXPECT_NE(m.pin, pinBefore);
        // One step of the generation for five tries: it moves with the new PIN and not with each
        // wrong one.
        EXPECT_EQ(m.screenGeneration.load(), generation + 1);
        // The two rounds of 3600 s write the same line. The first of them is the eighth lockout,
        // so at level 8 the line has been logged once and after the next round twice.
        EXPECT_EQ(countLog(vorn::format("web: 5 wrong PINs, new PIN issued, pairing closed for %d s", expected)),
                  expected == 3600 ? (m.pinLockLevel == 8 ? 1 : 2) : 1);
        std::string id, deviceShare, error, confirm;
        EXPECT_FALSE(m.pairStart(share, id, deviceShare, error));
        EXPECT_EQ(error, "too many wrong PINs, wait a moment");
        // The empty id would otherwise be answered with "the pairing took too long", so this text
        // shows that the lockout is checked before the id is looked up.
        EXPECT_FALSE(m.pairConfirm("", wrong, "", confirm, error));
        EXPECT_EQ(error, "too many wrong PINs, wait a moment");
        // Goes to the last millisecond of the lockout and then, with the ++now below, to the first
        // one after it. The next round starts with pairing open again.
        now += std::int64_t{expected} * 1000 - 1;
        EXPECT_EQ(m.pairingLockSeconds(), 1);
        ++now;
        EXPECT_EQ(m.pairingLockSeconds(), 0);
    }
}

TEST_F(PairingState, APinRenewedDuringTheFirstStepRefusesIt) {
    IN_NAMESPACE();
    Manager m;
    // The arithmetic runs without the lock; a PIN renewed meanwhile must not
    // let a pairing for the old one be queued.
    std::atomic<bool> done{false};
    // Renews the PIN over and over, taking the mutex each time because pairStart() works on the
    // same state from the other thread.
    std::thread renewer([&m, &done] {
        while (!done.load()) {
            std::lock_guard lock(m.mutex);
            m.renewPin();
        }
    });
    std::string error;
    bool refused = false;
    // Whether a renewal falls between the two locked parts of pairStart() is a matter of timing,
    // so calls that succeed are accepted and the test goes on until one is refused, 200 times at
    // most. No ASSERT may stand here: returning before the join would end the program.
    for (int i = 0; i < 200 && !refused; ++i) {
        std::string id, deviceShare;
        refused = !m.pairStart(vorn::pointToHex(vorn::basePoint()), id, deviceShare, error);
    }
    done.store(true);
    renewer.join();
    EXPECT_TRUE(refused);
    // The loop ended at the refusal, so `error` still holds the text of that call.
    EXPECT_EQ(error, "the PIN has changed, try again");
}

TEST_F(PairingState, PendingPairingsAreFourAndUsedOnce) {
    IN_NAMESPACE();
    Manager m;
    std::int64_t now = 5000;
    m.clock = [&now] { return now; };
    const std::string share = vorn::pointToHex(vorn::basePoint());
    std::vector<std::string> ids;
    // One more than the four that are kept, so the fifth start pushes out ids[0].
    for (int i = 0; i < 5; ++i) {
        std::string id, deviceShare, error;
        ASSERT_TRUE(m.pairStart(share, id, deviceShare, error));
        EXPECT_TRUE(vorn::isHex(id, 32));
        EXPECT_TRUE(vorn::isHex(deviceShare, 64));
        ids.push_back(id);
    }
    EXPECT_EQ(m.pendingPairings.size(), 4u);
    std::string confirm, error;
    EXPECT_FALSE(m.pairConfirm(ids[0], std::string(64, '0'), "", confirm, error));  // pushed out
    EXPECT_EQ(error, "the pairing took too long, try again");
    // An id that is not known is no guess at the PIN, so it does not count towards the lockout.
    EXPECT_EQ(m.wrongPinCount, 0);
    EXPECT_FALSE(m.pairConfirm(ids[1], std::string(64, '0'), "", confirm, error));
    EXPECT_EQ(error, "wrong PIN");
    EXPECT_FALSE(m.pairConfirm(ids[1], std::string(64, '0'), "", confirm, error));  // used up
    EXPECT_EQ(error, "the pairing took too long, try again");
    // Of the three refusals above, the one that compared a confirm value is counted and the two
    // with an unknown id are not.
    EXPECT_EQ(m.wrongPinCount, 1);

    // A success renews the PIN and drops the other pairings; the name is
    // logged with control bytes as blanks. The 21st key pushes out the first.
    std::vector<std::string> keys;
    for (int i = 0; i < 21; ++i) {
        std::string id, other, deviceShare;
        // The extra pairing is started first and left open, so that the success below has
        // something to drop.
        if (i == 0) {
            ASSERT_TRUE(m.pairStart(share, other, deviceShare, error));
        }
        ASSERT_TRUE(m.pairStart(share, id, deviceShare, error));
        const std::string pinBefore = m.pin;
        // The newest pairing is the one just started. It is copied because the confirm removes it
        // from the list, and the values are needed afterwards.
        const vorn::Spake2 spake = m.pendingPairings.back().spake;
        // The line break becomes one blank and the two control bytes one blank each, hence the two
        // blanks after "mini" in the log. The two bytes of the UTF-8 letter stay as they are.
        ASSERT_TRUE(m.pairConfirm(id, spake.expectedClientConfirm, "Mac\nmini\x7f\x01\xc3\xa9", confirm, error));
        EXPECT_EQ(confirm, spake.deviceConfirm);
        // The device key is the SHA-256 of the token, so the test can work it out without the
        // client.
        keys.push_back(vorn::sha256Hex(spake.token));
        EXPECT_NE(m.pin, pinBefore);
        if (i == 0) {
            EXPECT_FALSE(m.pairConfirm(other, spake.expectedClientConfirm, "", confirm, error));
            EXPECT_EQ(error, "the pairing took too long, try again");
        }
    }
    EXPECT_EQ(countLog("web: paired a device (Mac mini  \xc3\xa9)"), 21);
    // The one wrong try from above is gone as well: a success sets the count back to 0.
    EXPECT_EQ(m.wrongPinCount, 0);
    // 20 of the 21 keys are kept, in the order of pairing, with the first one missing.
    EXPECT_EQ(m.pairedDevices, std::vector<std::string>(keys.begin() + 1, keys.end()));
}

TEST_F(PairingState, SessionCapsEvictTheOldest) {
    IN_NAMESPACE();
    Manager m;
    // The keys are put straight into the list, which stands in for eight pairings.
    for (int i = 0; i < 8; ++i) m.pairedDevices.push_back(vorn::randomHex(32));
    std::vector<std::vector<std::string>> opened(8);
    // Opens a session as a client would: the id of the key, a fresh nonce and the proof over that
    // nonce. The device's proof must cover both nonces. Ids are kept by device in the order of
    // opening, so opened[0][1] is the second session of device 0.
    auto open = [&](int device) {
        const std::string& key = m.pairedDevices[static_cast<std::size_t>(device)];
        const std::string nonce = vorn::randomHex(16);
        std::string id, deviceNonce, proof;
        ASSERT_TRUE(m.openSession(vorn::deviceKeyId(key), nonce, vorn::sessionProof(key, nonce), id, deviceNonce,
                                  proof));
        EXPECT_EQ(proof, vorn::deviceProof(key, nonce, deviceNonce));
        opened[static_cast<std::size_t>(device)].push_back(id);
    };
    auto alive = [&m](const std::string& id) {
        for (const vorn::Session& s : m.sessions) {
            if (s.id == id) return true;
        }
        return false;
    };
    for (int i = 0; i < 7; ++i) open(0);
    EXPECT_FALSE(alive(opened[0][0]));  // the seventh of one device pushes out its first
    EXPECT_TRUE(alive(opened[0][1]));
    EXPECT_EQ(m.sessions.size(), 6u);
    // Six devices with 5 sessions each add 30 to the 6 of device 0, and the 4 of device 7 fill the
    // total of 40 without any device passing its own cap of 6.
    for (int device = 1; device <= 6; ++device) {
        for (int i = 0; i < 5; ++i) open(device);
    }
    for (int i = 0; i < 4; ++i) open(7);
    EXPECT_EQ(m.sessions.size(), 40u);
    // opened[0][0] went when device 0 reached its own cap, so opened[0][1] is now the oldest of
    // all. This is the fifth session of device 7, still below the cap for one device.
    open(7);  // the 41st pushes out the oldest of all
    EXPECT_EQ(m.sessions.size(), 40u);
    EXPECT_FALSE(alive(opened[0][1]));
    EXPECT_TRUE(alive(opened[0][2]));
    EXPECT_TRUE(alive(opened[7][4]));
    // A device at its own cap while all 40 are open gives up only its own oldest.
    open(7);  // its sixth, pushing out the oldest of all
    EXPECT_FALSE(alive(opened[0][2]));
    // The seventh of device 7 is over both caps. Dropping its own first session brings both back
    // in range, so opened[0][3], now the oldest of all, stays.
    open(7);
    EXPECT_FALSE(alive(opened[7][0]));
    EXPECT_TRUE(alive(opened[0][3]));
    EXPECT_EQ(m.sessions.size(), 40u);

    // A key id that matches but a wrong proof, or malformed members, open nothing.
    const std::string& key = m.pairedDevices[0];
    const std::string nonce = vorn::randomHex(16);
    std::string id, deviceNonce, proof;
    // The proof is well formed and made with the right key, but for another nonce than the one
    // sent.
    EXPECT_FALSE(m.openSession(vorn::deviceKeyId(key), nonce, vorn::sessionProof(key, vorn::randomHex(16)), id,
                               deviceNonce, proof));
    std::string upperNonce = nonce;
    upperNonce[0] = 'A';
    // The proof is made for the upper-case nonce itself and so fits it. The refusal can come from
    // the form of the nonce alone.
    EXPECT_FALSE(m.openSession(vorn::deviceKeyId(key), upperNonce, vorn::sessionProof(key, upperNonce), id,
                               deviceNonce, proof));
    EXPECT_EQ(m.sessions.size(), 40u);
}

TEST_F(PairingState, TokensFileIsReadStrictly) {
    IN_NAMESPACE();
    const std::string key = vorn::sha256Hex("a token");
    struct Case {
        const char* what;
        std::string content;
        std::size_t loaded;
    };
    // Entries that are no key are skipped and the good ones kept, repeats included, so the first
    // case gives 2. The limit is 1048576 bytes: one key with its quotes and brackets is 68, and
    // blanks fill up the rest or go one byte beyond.
    const Case cases[] = {
        {"valid, text, number, valid", "[\"" + key + "\",\"ABC\",5,\"" + key + "\"]", 2},
        {"upper-case key", "[\"" + vorn::sha256Hex("x").substr(0, 63) + "A\"]", 0},
        {"an object", "{\"" + key + "\":1}", 0},
        {"not JSON", "[\"" + key + "\"", 0},
        {"one byte over the limit", "[\"" + key + "\"]" + std::string(1048576 - 68 + 1, ' '), 0},
        {"exactly at the limit", "[\"" + key + "\"]" + std::string(1048576 - 68, ' '), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No drive: the file lies in /tmp/velmora.
        ASSERT_TRUE(vorn::writeFileAtomic("/tmp/velmora/tokens.json", c.content));
        // A new Manager for each case, so that no keys remain from the one before.
        Manager m;
        m.loadPairedDevices();
        EXPECT_EQ(m.pairedDevices.size(), c.loaded);
        for (const std::string& k : m.pairedDevices) EXPECT_EQ(k, key);
    }
}

TEST_F(PairingState, ForgettingWritesTheFileAndAFailedSaveIsLogged) {
    IN_NAMESPACE();
    Manager m;
    m.pairedDevices = {vorn::sha256Hex("a"), vorn::sha256Hex("b")};
    {
        // savePairedDevices() is called with the mutex held, whereas forgetAllDevices() below is
        // called without it. Keep to this, since a std::mutex must not be locked twice by one
        // thread.
        std::lock_guard lock(m.mutex);
        ASSERT_TRUE(m.savePairedDevices());
    }
    EXPECT_EQ(fileText("/tmp/velmora/tokens.json"),
              "[\"" + vorn::sha256Hex("a") + "\",\"" + vorn::sha256Hex("b") + "\"]");
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/velmora/tokens.json", &st), 0);
    // The mask leaves out the file type, so the rest says that nobody but the owner may read or
    // write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once a drive is chosen the file goes there; the old copy stays as it was.
    ASSERT_TRUE(vorn::makeDirs("/media/card"));
    m.drives = {card()};
    m.forgetAllDevices();
    EXPECT_EQ(fileText(kTokens), "[]");
    EXPECT_EQ(countLog("web: all paired devices forgotten"), 1);
    EXPECT_NE(fileText("/tmp/velmora/tokens.json"), "[]");

    // A file where the state folder belongs: the change holds in memory, the failure is logged.
    ASSERT_TRUE(vorn::removeTree("/media/card/.velmora"));
    coretest::writeText("/media/card/.velmora", "in the way");
    // A key is put back so that forgetting has something to drop and the empty list below means
    // something.
    m.pairedDevices = {vorn::sha256Hex("c")};
    m.forgetAllDevices();
    EXPECT_TRUE(m.pairedDevices.empty());
    EXPECT_EQ(countLog("web: could not save tokens.json in /media/card/.velmora"), 1);
}

TEST_F(PairingState, AMovedTokensFileStaysPrivate) {
    IN_NAMESPACE();
    vorn::Drive old = card();
    old.mount = "/media/old";
    old.problem = "almost full";  // never the chosen drive
    ASSERT_TRUE(vorn::makeDirs("/media/old/.velmora"));
    ASSERT_TRUE(vorn::makeDirs("/media/card"));
    const std::string keys = "[\"" + vorn::sha256Hex("a") + "\"]";
    ASSERT_TRUE(vorn::writeFileAtomic("/media/old/.velmora/tokens.json", keys));
    // A second state file that holds no keys. It should arrive with mode 0644, which shows that
    // 0600 is given to the tokens file and not to whatever is moved.
    ASSERT_TRUE(vorn::writeFileAtomic("/media/old/.velmora/config.json", "{}"));
    Manager m;
    // The drive with the problem holds the files and the other one is the target, so the migration
    // has to carry them from the old to the card.
    m.drives = {card(), old};
    m.migrateStateFiles();
    EXPECT_EQ(fileText(kTokens), keys);
    struct stat st {};
    ASSERT_EQ(::stat(kTokens.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat("/media/card/.velmora/config.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- the Manager with its server and the independent client ----

class PairingServer : public plugintest::NamespaceTest {
protected:
    // The Manager on a drive /media/card, its server on port 8770 of the
    // namespace's own loopback, and the client.
    void startDevice() {
        // Its ASSERTs leave this function but not the test, so each test asks HasFatalFailure()
        // right after the call and returns.
        ASSERT_TRUE(vorn::makeDirs("/media/card"));
        manager_ = std::make_unique<Manager>();
        Manager& m = *manager_;
        // Set before start(), since the Manager's own threads read the clock afterwards. Time
        // stands still unless a test adds to now_.
        m.clock = [this] { return now_.load(); };
        m.workerWaitMillis = 5;
        m.deviceInfoReader = [] { return vorn::DeviceInfo{}; };
        m.driveScanner = [] { return std::vector<vorn::Drive>{card()}; };
        // The jobs are replaced by empty ones, so background work cannot disturb the files, the
        // log or the state these tests look at.
        for (auto& body : m.bodies) body = [](Manager&, const vorn::Job&) {};
        m.start();
        // The client is started once the server listens, so its first request does not meet a
        // closed port.
        ASSERT_TRUE(plugintest::waitFor([&m] { return m.webServer.listening.load(); }));
        ASSERT_TRUE(client_.start(VORN_TEST_PYTHON3, VORN_CLIENT_SCRIPT, vorn::kWebPort))
            << "could not start " << VORN_TEST_PYTHON3;
    }

    // A pairing handled by the server renews the PIN on another thread, so the read takes the
    // Manager's mutex.
    std::string pin() {
        std::lock_guard lock(manager_->mutex);
        return manager_->pin;
    }

    // The answer carries the HTTP status and body, and beside them what the client itself
    // verified: confirmOk, proofOk, signed and signOk.
    Json call(Json command) { return client_.call(command); }

    // Both pairing steps with the PIN on the screen; the device key.
    std::string pairDevice(const std::string& label) {
        // The failures here are EXPECTs because an ASSERT needs a function that returns nothing.
        // After a failed pairing the key comes back empty or the later steps fail.
        Json started = call(command({{"op", "pair_start"}, {"pin", pin()}, {"label", label}}));
        EXPECT_EQ(started.getNumber("status", 0), 200) << started.getString("body", "");
        Json finished = call(command({{"op", "pair_finish"}, {"label", label}}));
        EXPECT_EQ(finished.getNumber("status", 0), 200) << finished.getString("body", "");
        EXPECT_TRUE(finished.getBool("confirmOk", false));
        return finished.getString("deviceKey", "");
    }

    // The label names the session on the client's side; signed commands with the same label use it
    // later.
    void openSession(const std::string& deviceKey, const std::string& label) {
        Json opened = call(command({{"op", "session"}, {"deviceKey", deviceKey}, {"label", label}}));
        ASSERT_EQ(opened.getNumber("status", 0), 200) << opened.getString("body", "");
        EXPECT_TRUE(opened.getBool("proofOk", false));
    }

    // The pairing refusal of a second step with this confirm text.
    Json confirmWith(const std::string& label, const char* confirm) {
        // The PIN used is the right one, but the confirm value is replaced, so the device sees a
        // wrong PIN. The answer to the first step is not looked at.
        call(command({{"op", "pair_start"}, {"pin", pin()}, {"label", label}}));
        return call(command({{"op", "pair_finish"}, {"label", label}, {"confirm", confirm}}));
    }

    // Moved by the test and read by the Manager's threads, hence atomic.
    std::atomic<std::int64_t> now_{1000000};
    // Declared before the client and so destroyed after it: the client goes while the device is
    // still there.
    std::unique_ptr<Manager> manager_;
    webtest::VornClient client_;
};

TEST_F(PairingServer, TheRightPinPairsAndSignedRequestsAreServed) {
    IN_NAMESPACE();
    startDevice();
    if (HasFatalFailure()) return;
    const std::string pinBefore = pin();
    // "Studio", a tab, "Mac" and a blank are 11 characters. The log line expected below has 49 of
    // the 100 x, so the name is cut at 60, with the tab turned into a blank.
    const std::string agent = std::string("Studio\tMac ") + std::string(100, 'x');
    Json started = call(command({{"op", "pair_start"}, {"pin", pinBefore}}));
    ASSERT_EQ(started.getNumber("status", 0), 200) << started.getString("body", "");
    Json finished = call(command({{"op", "pair_finish"}, {"ua", agent}}));
    ASSERT_EQ(finished.getNumber("status", 0), 200) << finished.getString("body", "");
    EXPECT_TRUE(finished.getBool("confirmOk", false));  // the device's confirm is HMAC(T, "vorn")
    const std::string key = finished.getString("deviceKey", "");
    // The key the client worked out is the one the device stored, so both ended with the same
    // secret although it was not sent in either step.
    EXPECT_EQ(fileText(kTokens), "[\"" + key + "\"]");
    struct stat st {};
    ASSERT_EQ(::stat(kTokens.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(pin(), pinBefore);
    EXPECT_EQ(countLog("web: paired a device (Studio Mac " + std::string(49, 'x') + ")"), 1);

    openSession(key, "s");
    Json hello = call(command({{"op", "signed"}}));
    EXPECT_EQ(hello.getString("body", ""), "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":true}");
    EXPECT_TRUE(hello.getBool("signOk", false));
    // The same path without a signature is served too, but it reports "paired":false and the
    // answer carries no signature.
    Json unsigned_ = call(command({{"op", "raw"},
                                   {"data", "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}));
    EXPECT_EQ(unsigned_.getString("body", ""),
              "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":false}");
    // The default is true, so a missing member would fail the check instead of passing it
    // unnoticed.
    EXPECT_FALSE(unsigned_.getBool("signed", true));

    // A replayed request to a session path is refused.
    const Json post = command({{"op", "signed"}, {"method", "POST"}, {"target", "/api/nothing"}, {"seq", "20"},
                               {"body", "{\"a\":1}"}});
    Json first = call(post);
    // No route has this path, so a signed 404 shows that the request was admitted and went on to
    // the routing. A request that was not admitted gets the 401 below.
    EXPECT_EQ(first.getNumber("status", 0), 404);
    EXPECT_TRUE(first.getBool("signOk", false));
    Json again = call(post);
    EXPECT_EQ(again.getNumber("status", 0), 401);
    EXPECT_EQ(again.getString("body", ""), "{\"error\":\"pair this browser first\"}");
    EXPECT_FALSE(again.getBool("signed", true));

    // One byte changed anywhere: never accepted. A changed body passes a
    // valid signature (which uses up its seq) and fails on the digest; any
    // other change fails the signature and leaves seq 30 for the original.
    int bodySeq = 40;
    for (const char* field : {"method", "target", "session", "seq", "digest", "sign", "body"}) {
        for (const int at : {0, 3, -1}) {
            SCOPED_TRACE(std::string(field) + " at " + std::to_string(at));
            Json changed = post;
            // Each changed body gets a seq of its own, 41 to 43, because its signature is valid
            // and uses the number up. The other fields share 30, which must stay unused
            // throughout.
            changed.set("seq", std::string(field) == "body" ? std::to_string(++bodySeq) : "30");
            Json tamper(Json::Kind::Object);
            tamper.set("field", field);
            tamper.set("at", at);
            changed.set("tamper", tamper);
            Json answer = call(changed);
            const int status = static_cast<int>(answer.getNumber("status", 0));
            if (std::string(field) == "body") {
                EXPECT_EQ(status, 400);
                EXPECT_EQ(answer.getString("body", ""), "{\"error\":\"the body was changed on the way\"}");
                EXPECT_TRUE(answer.getBool("signOk", false));
            } else {
                // A changed method or target may be turned away before the signature is looked at,
                // hence the 400 and 405 beside the 401. In each case the answer is unsigned.
                EXPECT_TRUE(status == 401 || status == 400 || status == 405) << status;
                EXPECT_FALSE(answer.getBool("signed", true));
            }
        }
    }
    Json original = post;
    // 30 is 13 behind the 43 used last in the loop and so still inside the window. Had one of the
    // changed requests used it up, this would be a 401.
    original.set("seq", "30");
    Json accepted = call(original);
    EXPECT_EQ(accepted.getNumber("status", 0), 404);
    EXPECT_EQ(accepted.getString("body", ""), "{\"error\":\"not found\"}");
    EXPECT_TRUE(accepted.getBool("signOk", false));

    // A signed GET of another path is not found; unsigned ones need pairing.
    Json missing = call(command({{"op", "signed"}, {"target", "/api/nothing?x=1"}}));
    EXPECT_EQ(missing.getNumber("status", 0), 404);
    EXPECT_TRUE(missing.getBool("signOk", false));
    Json refused = call(command({{"op", "raw"}, {"data", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}));
    EXPECT_EQ(refused.getNumber("status", 0), 401);

    // The seq as sent: leading zeros are read away and the signature covers
    // the plain number; "0" and 16 digits leave the request unsigned.
    struct SeqCase {
        const char* seq;
        bool paired;
    };
    // "007" must be unused and less than 64 behind the newest seq to be taken as 7. The largest
    // number comes last because it moves the window so far that small ones would be refused after
    // it.
    for (const SeqCase& c : {SeqCase{"007", true}, SeqCase{"0", false}, SeqCase{"1234567890123456", false},
                             SeqCase{"+8", false},
                             SeqCase{"123456789012345", true}}) {
        SCOPED_TRACE(c.seq);
        Json answer = call(command({{"op", "signed"}, {"seq", c.seq}}));
        // The greeting answers 200 either way, so the body and the signature tell whether the
        // request was taken as signed.
        EXPECT_EQ(answer.getNumber("status", 0), 200);
        EXPECT_EQ(answer.getString("body", "").find(c.paired ? "\"paired\":true" : "\"paired\":false") !=
                      std::string::npos,
                  true)
            << answer.getString("body", "");
        EXPECT_EQ(answer.getBool("signed", false), c.paired);
        if (c.paired) {
            EXPECT_TRUE(answer.getBool("signOk", false));
        }
    }

    // No device key ever reaches the log.
    for (const std::string& line : vorn::recentLogLines(400)) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(PairingServer, RefusalsAndTheWrongPinLockout) {
    IN_NAMESPACE();
    startDevice();
    if (HasFatalFailure()) return;
    // The client sends a malformed share for "upper" and the one that cancels out for "wM". Both
    // get the same answer, which does not say what was wrong.
    for (const char* share : {"upper", "wM"}) {
        Json answer = call(command({{"op", "pair_start"}, {"pin", pin()}, {"share", share}}));
        EXPECT_EQ(answer.getNumber("status", 0), 403) << share;
        EXPECT_EQ(answer.getString("body", ""), "{\"error\":\"bad pairing request\"}") << share;
    }
    // An id is used once, right or wrong.
    Json wrong = confirmWith("a", std::string(64, '0').c_str());
    EXPECT_EQ(wrong.getNumber("status", 0), 403);
    EXPECT_EQ(wrong.getString("body", ""), "{\"error\":\"wrong PIN\"}");
    // This time the client sends its own, correct confirm. It still fails, because the wrong one
    // has already used up the id.
    Json twice = call(command({{"op", "pair_finish"}, {"label", "a"}}));
    EXPECT_EQ(twice.getNumber("status", 0), 403);
    EXPECT_EQ(twice.getString("body", ""), "{\"error\":\"the pairing took too long, try again\"}");

    // 30000 ms after the first step is still in time; 30001 is not.
    call(command({{"op", "pair_start"}, {"pin", pin()}, {"label", "late"}}));
    // The time of the first step is taken from the same clock, so moving it by 30001 ms makes the
    // pairing exactly 1 ms too old.
    now_ += 30001;
    Json late = call(command({{"op", "pair_finish"}, {"label", "late"}}));
    EXPECT_EQ(late.getNumber("status", 0), 403);
    EXPECT_EQ(late.getString("body", ""), "{\"error\":\"the pairing took too long, try again\"}");
    call(command({{"op", "pair_start"}, {"pin", pin()}, {"label", "edge"}}));
    now_ += 30000;
    Json edge = call(command({{"op", "pair_finish"}, {"label", "edge"}}));
    EXPECT_EQ(edge.getNumber("status", 0), 200) << edge.getString("body", "");

    // Four wrong PINs, then the right one: paired, and the count starts again.
    for (int i = 0; i < 4; ++i) confirmWith("w", std::string(64, '1').c_str());
    EXPECT_FALSE(pairDevice("right").empty());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(confirmWith("w", std::string(64, '1').c_str()).getString("body", ""), "{\"error\":\"wrong PIN\"}");
    }
    // The answer to the fifth try already carries the lockout, so a client need not ask again to
    // learn of it. The whole 30 s still ahead read as 31.
    Json fifth = confirmWith("w", std::string(64, '1').c_str());
    EXPECT_EQ(fifth.getNumber("status", 0), 403);
    EXPECT_EQ(fifth.getString("body", ""), "{\"error\":\"wrong PIN\",\"lockSeconds\":31}");
    EXPECT_EQ(countLog("web: 5 wrong PINs, new PIN issued, pairing closed for 30 s"), 1);
    // Both steps give this same answer while the pairing is closed. It still says 31 because the
    // clock has not moved.
    const std::string closed = "{\"error\":\"too many wrong PINs, wait a moment\",\"lockSeconds\":31}";
    for (const Json& step : {command({{"op", "pair_start"}, {"pin", pin()}}),
                             command({{"op", "pair_finish"}, {"label", "w"}})}) {
        Json answer = call(step);
        EXPECT_EQ(answer.getNumber("status", 0), 403);
        EXPECT_EQ(answer.getString("body", ""), closed);
    }
    // Exactly 30000 ms later the lockout is over, and pairDevice() reads the PIN that was issued
    // when it began.
    now_ += 30000;
    EXPECT_FALSE(pairDevice("after").empty());

    // A bad session opening says only that pairing is needed.
    Json override_(Json::Kind::Object);
    override_.set("proof", std::string(64, 'a'));
    // The key belongs to no paired device and the proof is replaced as well. The answer has the
    // same text as for an unsigned request, so it does not tell which of them was wrong.
    Json bad = call(command({{"op", "session"}, {"deviceKey", std::string(64, 'b')}, {"override", override_}}));
    EXPECT_EQ(bad.getNumber("status", 0), 401);
    EXPECT_EQ(bad.getString("body", ""), "{\"error\":\"pair this browser first\"}");
}

TEST_F(PairingServer, ForgettingOneDeviceOrAll) {
    IN_NAMESPACE();
    startDevice();
    if (HasFatalFailure()) return;
    const std::string a = pairDevice("a");
    const std::string b = pairDevice("b");
    // Device a gets two sessions, one to send the request and one to show that the device is
    // forgotten as a whole.
    openSession(a, "a1");
    openSession(a, "a2");
    openSession(b, "b");
    // The request names no device: the one forgotten is the one whose session signed it.
    Json forget = call(command({{"op", "signed"}, {"label", "a1"}, {"method", "POST"}, {"target", "/api/forget-device"},
                                {"body", "{}"}}));
    EXPECT_EQ(forget.getNumber("status", 0), 200);
    EXPECT_EQ(forget.getString("body", ""), "{\"ok\":true}");
    // The answer is still signed for a session whose device is forgotten by this very request.
    EXPECT_TRUE(forget.getBool("signOk", false));
    EXPECT_EQ(countLog("web: a paired device forgotten at its own request"), 1);
    EXPECT_EQ(fileText(kTokens), "[\"" + b + "\"]");
    // Its other session is gone too, and its key opens none.
    EXPECT_FALSE(call(command({{"op", "signed"}, {"label", "a2"}})).getBool("signed", true));
    EXPECT_EQ(call(command({{"op", "session"}, {"deviceKey", a}})).getNumber("status", 0), 401);
    // The other device and its session are untouched, and the next request relies on that.
    EXPECT_TRUE(call(command({{"op", "signed"}, {"label", "b"}})).getBool("signOk", false));

    Json all = call(command({{"op", "signed"}, {"label", "b"}, {"method", "POST"}, {"target", "/api/forget-devices"}}));
    EXPECT_EQ(all.getNumber("status", 0), 200);
    EXPECT_EQ(all.getString("body", ""), "{\"ok\":true}");
    EXPECT_TRUE(all.getBool("signOk", false));  // signed with the key taken at admission
    EXPECT_EQ(fileText(kTokens), "[]");
    EXPECT_EQ(countLog("web: all paired devices forgotten"), 1);
    // The device that asked is forgotten along with the rest, so its own session is gone after the
    // answer.
    EXPECT_FALSE(call(command({{"op", "signed"}, {"label", "b"}})).getBool("signed", true));
}

TEST_F(PairingServer, AFailedSaveKeepsThePairing) {
    IN_NAMESPACE();
    startDevice();
    if (HasFatalFailure()) return;
    // Done after the start, so the Manager is already running when a plain file takes the place of
    // its state folder.
    ASSERT_TRUE(vorn::removeTree("/media/card/.velmora"));
    coretest::writeText("/media/card/.velmora", "in the way");
    // pairDevice() expects a 200 from both steps, so a save that fails must not turn the pairing
    // into an error.
    const std::string key = pairDevice("p");
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(countLog("web: could not save tokens.json in /media/card/.velmora"), 1);
    // The key is in no file, so a session that opens with it shows that the Manager uses its list
    // in memory.
    openSession(key, "s");
    EXPECT_TRUE(call(command({{"op", "signed"}})).getBool("signOk", false));
}

}  // namespace
