// SHA-256, SHA-512, HMAC-SHA256 and the hex helpers: published vectors, then
// random inputs fed in random pieces against libsodium and OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/core/hex.h"
#include "device/core/hmac.h"
#include "device/core/sha256.h"
#include "device/core/sha512.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"
#include "plugins/testkit/testkit.h"

namespace {

using coretest::TempDir;
using coretest::writeText;

// Takes the size from the string, so zero bytes inside a raw digest or key are written out too and
// do not end the text early.
std::string hexOf(const std::string& bytes) { return vorn::toHex(bytes.data(), bytes.size()); }

// Spends one draw per byte and keeps what fits in a char. The bytes depend on how many draws came
// before, so an extra call on the same generator changes all data made after it.
std::string randomBytes(testkit::Random& random, std::size_t length) {
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(random.next());
    return out;
}

// An independent reference for the digest, though the hex step is the project's own toHex. A
// mistake there could cancel out when both sides use it; the literal digests in
// PublishedShaVectors would still show it.
std::string sodiumSha256(const std::string& m) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    return vorn::toHex(out, sizeof out);
}

std::string opensslSha256(const std::string& m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length, which is 32 for SHA-256. On failure length
    // stays 0, so the caller gets an empty string and its comparison fails as well.
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out, &length, EVP_sha256(), nullptr), 1);
    return vorn::toHex(out, length);
}

std::string sodiumHmac(const std::string& key, const std::string& m) {
    crypto_auth_hmacsha256_state state;
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    // The multi-part calls are used because init takes a key length. libsodium's one-shot function
    // expects a key of exactly 32 bytes, and these tests also need empty keys and keys longer than
    // a block.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    crypto_auth_hmacsha256_final(&state, out);
    return vorn::toHex(out, sizeof out);
}

std::string opensslHmac(const std::string& key, const std::string& m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // OpenSSL reads no key bytes for length 0 but wants a pointer.
    const char* keyBytes = key.empty() ? "" : key.data();
    // HMAC returns null on failure. Its key length parameter is an int, hence the cast; the keys
    // passed here have at most 200 bytes.
    EXPECT_NE(HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(m.data()), m.size(), out, &length),
              nullptr);
    return vorn::toHex(out, length);
}

// Feeds the message in random pieces: empty ones, single bytes, pieces that
// end just short of, on, or past a block border, and long runs of blocks.
std::string streamed(testkit::Random& random, const std::string& m) {
    vorn::Sha256 state;
    // init sets the starting state and has to come before the first update.
    state.init();
    std::size_t at = 0;
    while (at < m.size()) {
        std::size_t piece = 0;
        switch (random.integer(0, 4)) {
            // An empty piece leaves the position where it was, so the loop goes round again; the
            // other draws move it on.
            case 0: piece = 0; break;
            case 1: piece = 1; break;
            // Shorter than a block, but together with bytes already buffered it can still cross a
            // block border.
            case 2: piece = static_cast<std::size_t>(random.integer(2, 63)); break;
            // The bytes missing from the current block, or one fewer or one more. With 10 bytes
            // buffered this gives 53, 54 or 55. As buffered stays below 64 the result is never
            // negative: at 63 it gives 0, 1 or 2.
            case 3: piece = 64 - state.buffered + static_cast<std::size_t>(random.integer(-1, 1)); break;
            default: piece = static_cast<std::size_t>(random.integer(64, 1000)); break;
        }
        // Cuts the last piece to what is left, so update never reads past the end of the message.
        piece = std::min(piece, m.size() - at);
        state.update(m.data() + at, piece);
        at += piece;
        // Checked after each piece, not just at the end: total counts the bytes taken so far, and
        // a full block must be compressed at once, so 64 buffered bytes would be an error.
        EXPECT_EQ(state.total, at);
        EXPECT_LT(state.buffered, 64u);
    }
    // A zero-length update just before final must not change the digest. For an empty message the
    // loop never runs, and this is the one update made.
    state.update(m.data(), 0);
    return state.final();
}

class HashTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. sodium_init returns 0 the first time, 1 when
    // the library is already initialised and -1 on failure, so both 0 and 1 are accepted.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// 56 bytes. SHA-256 padding adds a 0x80 byte and an 8-byte length, 65 bytes in all, so the padding
// spills into a second 64-byte block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, which does the same for SHA-512: with the 0x80 byte and its 16-byte length it comes
// to 129, one more than its 128-byte block.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST_F(HashTest, PublishedShaVectors) {
    struct Case {
        std::string message, sha256, sha512;
    };
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {k896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Case& c : cases) {
        // The trace gives the length and not the text, since one message is a million bytes long.
        SCOPED_TRACE("message of " + std::to_string(c.message.size()) + " bytes");
        EXPECT_EQ(vorn::sha256Hex(c.message), c.sha256);
        // sha512 returns the 64 raw bytes, unlike sha256Hex, so the digest goes through hexOf
        // before it is compared with the 128 expected digits.
        const std::string digest = vorn::sha512(c.message);
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_EQ(hexOf(digest), c.sha512);
    }
}

TEST_F(HashTest, CompressIsTheBareBlockFunction) {
    // "abc" padded by hand into its single block: the chaining words after one
    // compress are the digest, and final gives the same digest as raw bytes.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The last eight bytes of the block hold the message length in bits, high byte first. Three
    // bytes are 24 bits, which fit in the final byte; the initializer has zeroed the rest.
    block[63] = 24;
    vorn::Sha256 state;
    state.init();
    state.compress(block);
    std::uint8_t words[32];
    // Writes each chaining word high byte first: j = 0 to 3 shifts by 24, 16, 8 and 0, so the top
    // byte of chain[1] lands in words[4].
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) words[4 * i + j] = static_cast<std::uint8_t>(state.chain[i] >> (24 - 8 * j));
    EXPECT_EQ(vorn::toHex(words, 32), vorn::sha256Hex("abc"));
    // compress touches neither counter. That bookkeeping belongs to update, which this state never
    // went through.
    EXPECT_EQ(state.buffered, 0u);
    EXPECT_EQ(state.total, 0u);

    // A fresh state, because the chain of the first one has already been advanced by its block.
    vorn::Sha256 streaming;
    streaming.init();
    streaming.update("abc", 3);
    std::uint8_t raw[32];
    streaming.finalBytes(raw);
    EXPECT_EQ(0, std::memcmp(raw, words, 32));
}

TEST_F(HashTest, PublishedHmacVectors) {
    struct Case {
        std::string key, message, prefix;
    };
    std::string key4;
    // The 25 bytes 0x01 to 0x19 in order.
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    // Longer than the 64-byte block, so HMAC hashes this key down to 32 bytes before using it.
    const std::string key131(131, '\xaa');
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Published truncated to 128 bits.
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key "
         "needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i + 1));
        const std::string mac = vorn::hmacSha256Hex(cases[i].key, cases[i].message);
        EXPECT_EQ(mac.size(), 64u);
        // Compares as many digits as the expected text has: 32 for the truncated case, all 64 for
        // the others. The size check above keeps a short result from passing on its prefix alone.
        EXPECT_EQ(mac.substr(0, cases[i].prefix.size()), cases[i].prefix);
    }
}

TEST_F(HashTest, RandomPiecesMatchLibsodiumAndOpenssl) {
    testkit::Random random(testkit::Random::seedFor("hash pieces"));
    // Every length up to past two SHA-512 blocks, so each padding border is
    // met, then random lengths.
    std::vector<std::size_t> lengths;
    // SHA-256 padding needs one more block from 55 to 56 bytes, and again every 64 bytes; SHA-512
    // does so from 111 to 112 and from 239 to 240. All these steps lie within 0 to 260.
    for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
    for (int i = 0; i < 80; ++i) lengths.push_back(static_cast<std::size_t>(random.integer(0, 10240)));
    for (const std::size_t length : lengths) {
        const std::string m = randomBytes(random, length);
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string expected = sodiumSha256(m);
        // The piecewise path is held against libsodium and the one-shot path against OpenSSL, so
        // both ways of hashing and both references take part for each message. ASSERT stops at the
        // first wrong length, which the trace names.
        ASSERT_EQ(streamed(random, m), expected);
        ASSERT_EQ(vorn::sha256Hex(m), opensslSha256(m));

        unsigned char wide[crypto_hash_sha512_BYTES];
        crypto_hash_sha512(wide, reinterpret_cast<const unsigned char*>(m.data()), m.size());
        ASSERT_EQ(hexOf(vorn::sha512(m)), vorn::toHex(wide, sizeof wide));
    }
}

TEST_F(HashTest, HmacOfRandomKeysMatchesLibsodiumAndOpenssl) {
    testkit::Random random(testkit::Random::seedFor("hmac keys"));
    // Every length across the block size once, then random lengths.
    std::vector<std::size_t> keyLengths = {0, 1, 32, 63, 64, 65, 128, 200};
    // The fixed lengths include 63, 64 and 65: a key of up to 64 bytes is padded with zeros to a
    // block, one of 65 is hashed first.
    for (int i = 0; i < 40; ++i) keyLengths.push_back(static_cast<std::size_t>(random.integer(0, 200)));
    for (const std::size_t keyLength : keyLengths) {
        const std::string key = randomBytes(random, keyLength);
        const std::string m = randomBytes(random, static_cast<std::size_t>(random.integer(0, 300)));
        SCOPED_TRACE("key of " + std::to_string(keyLength) + " bytes, message of " + std::to_string(m.size()));
        const std::string mac = vorn::hmacSha256Hex(key, m);
        // EXPECT on both lines, so a failure tells whether the MAC disagrees with one reference or
        // with both.
        EXPECT_EQ(mac, sodiumHmac(key, m));
        EXPECT_EQ(mac, opensslHmac(key, m));
    }
}

TEST_F(HashTest, HexKeyTextIsUsedAsItsDigitsNotDecoded) {
    testkit::Random random(testkit::Random::seedFor("hmac hex key"));
    const std::string raw = randomBytes(random, 32);
    const std::string keyText = hexOf(raw);
    std::uint8_t decoded[32];
    // Shows first that the text really is the hex of raw, so that the two MACs below differ only
    // in which form of the key was used.
    ASSERT_TRUE(vorn::decodeHex32(keyText, decoded));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(decoded), 32), raw);

    const std::string message = "session transcript";
    const std::string withText = vorn::hmacSha256Hex(keyText, message);
    const std::string withBytes = vorn::hmacSha256Hex(raw, message);
    EXPECT_NE(withText, withBytes);
    // The 64 digits fill exactly one HMAC block and are used as they stand, while the raw key has
    // 32 bytes. Both MACs must match the reference for their own key bytes.
    EXPECT_EQ(withText, sodiumHmac(keyText, message));
    EXPECT_EQ(withBytes, sodiumHmac(raw, message));
}

TEST_F(HashTest, FileDigests) {
    TempDir dir;
    // Stops before anything is written if there is no folder to write into.
    ASSERT_FALSE(dir.path().empty());
    testkit::Random random(testkit::Random::seedFor("hash file"));
    // Three whole reading pieces and part of a fourth.
    const std::string big = randomBytes(random, 3 * 65536 + 1000);
    writeText(dir / "big.bin", big);
    writeText(dir / "empty.bin", "");

    // A recognisable value, so that a digest left unset would show.
    std::string out = "before";
    ASSERT_TRUE(vorn::sha256File(dir / "big.bin", out));
    EXPECT_EQ(out, sodiumSha256(big));
    ASSERT_TRUE(vorn::sha256File(dir / "empty.bin", out));
    EXPECT_EQ(out, vorn::sha256Hex(""));

    // Opening fails, and a folder opens but fails on the first read.
    for (const std::string& path : {dir / "missing.bin", dir.path()}) {
        SCOPED_TRACE(path);
        // Set again for each path, because a failed call must leave the output as it was.
        out = "before";
        EXPECT_FALSE(vorn::sha256File(path, out));
        EXPECT_EQ(out, "before");
    }
}

TEST_F(HashTest, IsHex) {
    const std::string digits64 = vorn::sha256Hex("x");
    std::string upper = digits64;
    // Changes a single digit to upper case, so only the case of that letter can make isHex refuse
    // the text.
    upper[10] = 'A';
    struct Case {
        std::string text;
        std::size_t n;
        bool expected;
    };
    // The text must have exactly n characters, all of them digits or lowercase a to f; empty text
    // with n = 0 passes. The last case is built with an explicit length so that its NUL counts as
    // a second, invalid character.
    const std::vector<Case> cases = {
        {digits64, 64, true},  {"0123456789abcdef", 16, true}, {"", 0, true},
        {upper, 64, false},    {digits64, 63, false},          {digits64.substr(1), 64, false},
        {"0g", 2, false},      {"", 1, false},                 {std::string("0\0", 2), 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::isHex(c.text, c.n), c.expected) << '"' << c.text << "\" n=" << c.n;
}

TEST_F(HashTest, DecodeHex32) {
    std::string text;
    // Gives 05 for i = 0, 2a for 1 and, wrapped past 255, 08 for 7. As 37 is odd, all 32 bytes
    // differ, so a swapped or repeated byte would be noticed.
    for (int i = 0; i < 32; ++i) text += vorn::format("%02x", (i * 37 + 5) & 0xff);
    std::uint8_t out[32];
    ASSERT_TRUE(vorn::decodeHex32(text, out));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], (i * 37 + 5) & 0xff) << "byte " << i;

    std::string upper = text;
    upper[0] = 'F';
    std::string bad = text;
    // The error sits in the very last digit, so a decoder that writes bytes as it goes would
    // already have changed the output when it finds it.
    bad[63] = 'g';
    for (const std::string& wrong : {upper, bad, text.substr(0, 62), text + "00", std::string()}) {
        std::uint8_t untouched[32];
        // 0xee is not among the bytes that text decodes to, so even a partial write would show.
        std::memset(untouched, 0xee, sizeof untouched);
        EXPECT_FALSE(vorn::decodeHex32(wrong, untouched)) << wrong;
        for (const std::uint8_t byte : untouched) ASSERT_EQ(byte, 0xee) << wrong;
    }
}

TEST_F(HashTest, ConstantTimeEquals) {
    const std::string digest = vorn::sha256Hex("y");
    std::string lastDiffers = digest;
    // Swaps in a digit that surely differs: '0' becomes '1', anything else becomes '0'. With the
    // first digit changed in the same way below, a comparison that skips either end would be
    // caught.
    lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
    std::string firstDiffers = digest;
    firstDiffers.front() = firstDiffers.front() == '0' ? '1' : '0';
    EXPECT_TRUE(vorn::constantTimeEquals("", ""));
    EXPECT_TRUE(vorn::constantTimeEquals(digest, vorn::sha256Hex("y")));
    EXPECT_FALSE(vorn::constantTimeEquals(digest, lastDiffers));
    EXPECT_FALSE(vorn::constantTimeEquals(digest, firstDiffers));
    EXPECT_FALSE(vorn::constantTimeEquals(digest, digest.substr(0, 63)));
    EXPECT_FALSE(vorn::constantTimeEquals("", "a"));
    // The trailing NUL counts: lengths 2 and 1 differ, although both would be equal as C strings.
    EXPECT_FALSE(vorn::constantTimeEquals(std::string("a\0", 2), "a"));
}

}  // namespace
