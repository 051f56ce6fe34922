// The signed release list. Manifests are signed by OpenSSL with a key made
// for the run; the app checks them with libsodium.
#include "desktop/catalog/releases.h"

#include <sodium.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::releases {
namespace {

using nlohmann::json;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// The manifest carries no file address; the app joins this folder with a name composed from the
// manifest's fields.
constexpr std::string_view kFolder = "https://releases.example/velmora";
// One text for every refusal, whether the signature or a field of a well signed manifest is wrong.
constexpr std::string_view kNotSigned = "a release on the website is not signed by us, left out";

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  // The encoded length counts the closing zero byte that libsodium writes, so the buffer needs
  // that room and the resize below takes it off again. One byte "a" needs 3 and ends as "YQ".
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// An Ed25519 key of OpenSSL's making, and its signatures.
class OpensslSigner {
 public:
  // The checks here are EXPECT because a fatal ASSERT returns from its function and cannot be used
  // in a constructor.
  OpensslSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    EXPECT_TRUE(key_) << "OpenSSL made no Ed25519 key";
    // Goes in as the room in the buffer and comes back as the length written; a raw Ed25519 public
    // key has 32 bytes.
    std::size_t size = 32;
    public_key_.resize(size);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(public_key_.data()), &size), 1);
  }
  std::string public_b64() const { return b64(public_key_); }
  std::string sign(std::string_view message) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes through in one
    // call. The && chain stops at the first failure, so no later call runs on a context that was
    // not set up.
    const bool signed_ok = context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                           EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EXPECT_TRUE(signed_ok) << "OpenSSL did not sign";
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string public_key_;
};

// Each test gets a new fixture and with it a new key pair. Only this key is in keys_, so the
// built-in keys play no part in these tests.
class SignedList : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 0 the first time and 1 when it was done before, so both pass and only -1
    // is a failure.
    ASSERT_GE(sodium_init(), 0);
    // The id must be the "kid" that entry() writes, or no entry would find its key.
    auto key = verifying_key("velmora-upd-1", signer_.public_b64());
    ASSERT_TRUE(key);
    keys_ = {*key};
  }

  // A manifest that passes every check; the tests then change one thing at a time.
  static json manifest(std::string platform = "mpc-velmora", std::string channel = "stable") {
    json m = {{"ver", 1},          {"product", "velmora"},  {"platform", platform},
              {"channel", channel}, {"version", "1.2.3"},    {"sha256", std::string(64, 'c')},
              {"size", 4096},      {"released_at", "2026-03-01T10:00:00Z"}, {"notes", {{"en", "Fixes."}}}};
    // Device platforms need these facts, and a case below shows that an empty object is refused.
    // Windows releases go without.
    if (platform.starts_with("mpc-"))
      m["about"] = {{"id", "olvompc-velmora"}, {"name", "Velmora"}, {"folder", "OLVOMPC - VST - Velmora"}};
    return m;
  }

  // An entry signed over exactly the manifest bytes sent.
  json entry(const json& m, json rollout = 100) const {
    // The text is made once and used for both the signature and the encoded manifest, since one
    // differing byte breaks the signature.
    const std::string bytes = m.dump();
    // One case signs an array, and value() throws on anything but an object, hence the test before
    // the platform is read.
    return {{"rollout", rollout}, {"manifest", b64(bytes)}, {"signature", b64(signer_.sign(bytes))},
            {"kid", "velmora-upd-1"}, {"platform", m.is_object() ? m.value("platform", "") : ""}};
  }

  // Slot 37 is the default place of this installation in the rollout: a rollout of 38 reaches it
  // and one of 37 does not.
  Result<ReleaseList> read(const json& list, std::uint8_t slot = 37) const {
    return fetch_releases(list.dump(), keys_, slot, kFolder);
  }
  static json list_of(std::vector<json> entries) { return {{"ver", 1}, {"releases", entries}}; }

  OpensslSigner signer_;
  std::vector<SigningKey> keys_;
};

// The version must be the integer 1, so 1.0 and "1" are refused. Elements that are no objects do
// not spoil the list; they are skipped and leave it empty.
TEST_F(SignedList, OnlyAListOfVersionOneIsRead) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"ver":2,"releases":[]})", false}, {R"({"ver":1})", false},          {R"({"ver":1.0,"releases":[]})", false},
      {R"({"ver":"1","releases":[]})", false}, {R"({"ver":1,"releases":{}})", false}, {R"([1])", false},
      {R"({"ver":1,"releases":[)", false},   {R"({"ver":1,"releases":[]})", true},
      {R"({"ver":1,"releases":[5,"x",null]})", true},
  };
  for (const auto& [text, readable] : cases) {
    // The raw text goes in directly, because read() takes parsed json and could not carry the
    // cut-off case.
    auto got = fetch_releases(text, keys_, 37, kFolder);
    // Fatal on purpose: the lines below take the value or the error by this answer, and the wrong
    // one must not be touched.
    ASSERT_EQ(got.has_value(), readable) << text;
    if (readable) {
      EXPECT_TRUE(got->empty()) << text;
    } else {
      EXPECT_EQ(got.error().code, ErrorCode::Io);
      EXPECT_EQ(got.error().message, "the website's list of releases cannot be read");
      EXPECT_FALSE(got.error().params);
    }
  }
}

TEST_F(SignedList, TheRolloutReachesSlotsBelowItWithoutAWordForTheOthers) {
  // Signed once for all cases. The rollout stands outside the manifest, so changing it leaves the
  // signature good.
  const json signed_entry = entry(manifest());
  const std::vector<std::pair<json, bool>> cases = {
      {38, true}, {100, true}, {37, false}, {0, false}, {"100", false}, {-5, false}, {37.5, false}, {nullptr, false},
  };
  for (const auto& [rollout, reached] : cases) {
    json e = signed_entry;
    // Null in the table stands for an entry with no rollout at all.
    if (rollout.is_null()) {
      e.erase("rollout");
    } else {
      e["rollout"] = rollout;
    }
    velmora::testing::LogCapture log;
    auto got = read(list_of({e}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), reached ? 1u : 0u) << rollout.dump();
    // An entry not rolled out to this slot is no fault, so it must leave no warning, unlike one
    // that fails a check.
    EXPECT_TRUE(log.lines().empty()) << rollout.dump();
  }
  // Only the first 200 elements count, skipped ones included.
  auto many = read(list_of(std::vector<json>(250, signed_entry)));
  ASSERT_TRUE(many);
  // The 250 entries are identical, so this also shows that repeated entries are not merged.
  EXPECT_EQ(many->size(), 200u);
  std::vector<json> skipped_first(10, json(7));
  // Keeps the ten numbers in front and adds 191 entries. The first 200 elements then hold 190
  // entries; if skipped ones did not count, the result would be 191.
  skipped_first.resize(201, signed_entry);
  EXPECT_EQ(read(list_of(skipped_first))->size(), 190u);
}

// s + L: the same signature for a lax check, refused by a strict one.
std::string with_s_plus_order(std::string signature) {
  static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds byte by byte from the lowest, as both numbers are stored lowest byte first. 0xff + 0xed
  // is 0x1ec: 0xec is written and 1 carried on. A proper s is below L, so the sum still fits its
  // 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // s is the second half of the signature, from byte 32; the first half, R, stays as it is. The
    // cast is needed because a signed char would add a negative number.
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

// Every case spoils one thing in an otherwise good entry and sends it ahead of a good one, so it
// also shows that a bad entry does not take its neighbour with it.
TEST_F(SignedList, AnEntryThatFailsAnyCheckIsLeftOutWithOneWarning) {
  using Change = std::function<void(json& entry)>;
  // Signs the changed manifest anew, so the signature holds and the refusal must come from the
  // check of the content. The manifest is captured by value because the change runs long after
  // this call has returned.
  const auto signed_with = [this](json m) -> Change {
    return [this, m](json& e) { e = entry(m); };
  };
  const auto manifest_with = [&](std::string key, json value) {
    json m = manifest();
    if (value.is_null()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return signed_with(m);
  };
  const std::string manifest_bytes = manifest().dump();
  // Fits the manifest of the entry built in the loop, since the same json gives the same text each
  // time. The signature cases can therefore spoil it directly.
  const std::string good_signature = signer_.sign(manifest_bytes);
  struct Case {
    std::string what;
    Change change;
  };
  // The first cases spoil the signature, the key id or the encoding; those made by manifest_with
  // are correctly signed and wrong in one field. The entry's outer platform is not signed and must
  // equal the manifest's.
  const std::vector<Case> cases = {
      {"63-byte signature", [&](json& e) { e["signature"] = b64(good_signature.substr(0, 63)); }},
      {"65-byte signature", [&](json& e) { e["signature"] = b64(good_signature + "x"); }},
      {"unknown kid", [](json& e) { e["kid"] = "velmora-upd-9"; }},
      {"no kid", [](json& e) { e.erase("kid"); }},
      {"padded manifest", [](json& e) { e["manifest"] = e["manifest"].get<std::string>() + "="; }},
      {"manifest not base64url", [](json& e) { e["manifest"] = "a+b/"; }},
      {"signature over a re-encoded manifest",
       [&](json& e) { e["signature"] = b64(signer_.sign(json::parse(manifest_bytes).dump(1))); }},
      {"s not below the group order", [&](json& e) { e["signature"] = b64(with_s_plus_order(good_signature)); }},
      {"small-order R", [&](json& e) {
         std::string sig(64, '\0');
         sig[0] = 1;  // the neutral point, with s = 0
         e["signature"] = b64(sig);
       }},
      {"manifest is no object", signed_with(json::array({1}))},
      {"Windows-x86_64 platform", manifest_with("platform", "Windows-x86_64")},
      {"-mpc platform", manifest_with("platform", "-mpc")},
      {"entry platform differs", [](json& e) { e["platform"] = "mpc-other"; }},
      {"upper-case sha256", manifest_with("sha256", std::string(64, 'C'))},
      {"short sha256", manifest_with("sha256", std::string(63, 'c'))},
      {"size 734003201", manifest_with("size", 734003201)},
      {"size 0", manifest_with("size", 0)},
      {"size 1.0", manifest_with("size", 1.0)},
      {"ver 2", manifest_with("ver", 2)},
      {"product", manifest_with("product", "velmora-x")},
      {"channel", manifest_with("channel", "nightly")},
      {"version 1.2", manifest_with("version", "1.2")},
      {"version 1.2.3-beta", manifest_with("version", "1.2.3-beta")},
      {"device facts missing", manifest_with("about", json::object())},
  };
  for (const auto& c : cases) {
    // Built new for each case so that the changes do not add up.
    json e = entry(manifest());
    c.change(e);
    velmora::testing::LogCapture log;
    auto got = read(list_of({e, entry(manifest("windows-x86_64"))}));
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->size(), 1u) << c.what;
    EXPECT_EQ((*got)[0].platform, "windows-x86_64") << c.what;
    const auto lines = log.lines();
    // Exactly one line: the bad entry is reported once, and the good one adds nothing.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(kNotSigned), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].starts_with(" WARN")) << lines[0];
  }
}

TEST_F(SignedList, AnAcceptedEntryCarriesItsComposedAddressAndFacts) {
  json beta = manifest("windows-x86_64", "beta");
  beta["version"] = "2.0.0";
  // There is no English text here, so the notes are expected to be empty and not to fall back to
  // the German ones.
  beta["notes"] = {{"de", "Neu."}};
  json device = manifest();
  // The largest size that is accepted; one byte more is refused in the test above.
  device["size"] = 734003200;
  // The leading zero passes and must reach the file address unchanged.
  device["version"] = "01.2.3";
  auto got = read(list_of({entry(beta), entry(device, 38)}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const ReleaseEntry& w = (*got)[0];
  // The name is built from version, platform and channel. Windows gets .exe, the device .zip.
  EXPECT_EQ(w.file.url, std::string(kFolder) + "/velmora-2.0.0-windows-x86_64-beta.exe");
  EXPECT_TRUE(w.beta);
  EXPECT_FALSE(w.file.arm32 || w.file.arm64);
  EXPECT_EQ(w.notes, "");
  EXPECT_TRUE(w.about.is_null());
  const ReleaseEntry& d = (*got)[1];
  EXPECT_EQ(d.file.url, std::string(kFolder) + "/velmora-01.2.3-mpc-velmora-stable.zip");
  // The manifest says nothing of processors; a device release counts as fit for both.
  EXPECT_TRUE(d.file.arm32 && d.file.arm64);
  EXPECT_FALSE(d.beta);
  EXPECT_EQ(d.file.size, 734003200u);
  EXPECT_EQ(d.file.sha256, std::string(64, 'c'));
  EXPECT_FALSE(d.file.local);
  // Only the day is kept of the manifest's full time.
  EXPECT_EQ(d.released_at, "2026-03-01");
  EXPECT_EQ(d.notes, "Fixes.");
  EXPECT_EQ(d.about["folder"], "OLVOMPC - VST - Velmora");
}

TEST(Base64Url, DecodesTheUrlAlphabetWithoutPadding) {
  // A lone "Y" holds six bits, too few for a byte. "YR" and "YWJ" have the length of "YQ" and
  // "YWI", but bits left over at their end are not zero, so they are refused: each byte string has
  // one accepted spelling. Padding, blanks and the "+" and "/" of the ordinary alphabet fail too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},           {"YQ", "a"},           {"YWI", "ab"},          {"YWJj", "abc"},
      {"-_-_", "\xfb\xff\xbf"}, {"Y", std::nullopt}, {"YR", std::nullopt},   {"YWJ", std::nullopt},
      {"YQ==", std::nullopt}, {"Y+Q", std::nullopt}, {"Y/Q", std::nullopt}, {"YW Jj", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    auto got = base64url_decode(text);
    ASSERT_EQ(got.has_value(), bytes.has_value()) << text;
    if (bytes) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *bytes) << text;
    }
  }
}

TEST(SigningKeys, TheBuiltInTableHoldsBothKeysAndOnlyCurvePointsPass) {
  // This test runs without the fixture, so it has to start libsodium itself.
  ASSERT_GE(sodium_init(), 0);
  const auto keys = signing_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, "velmora-upd-1");
  EXPECT_EQ(keys[1].id, "velmora-upd-2");
  EXPECT_FALSE(verifying_key("k", b64(std::string(31, 'a'))));
  EXPECT_FALSE(verifying_key("k", json(5)));
  // The right length, but it encodes the neutral point, which is of small order and must not pass
  // as a key.
  std::string small_order(32, '\0');
  small_order[0] = 1;
  EXPECT_FALSE(verifying_key("k", b64(small_order)));
  // A bad key is dropped and the others stay: "x" is no key, while "b" reuses a built-in one as a
  // point known to be good.
  EXPECT_EQ(keys_from_text(R"({"a": "x", "b": ")" + b64(std::string(reinterpret_cast<const char*>(keys[0].public_key.data()), 32)) + "\"}").size(), 1u);
  EXPECT_TRUE(keys_from_text("[]").empty());
}

TEST(ReleaseRules, PlatformAndVersionTexts) {
  for (std::string_view ok : {"windows-x86_64", "mpc-velmora", "a", "0-_"}) EXPECT_TRUE(is_valid_platform(ok)) << ok;
  // The last text is given with its length, 2, so that the zero byte is part of it; without the
  // length the view would end at "a", which is valid.
  for (std::string_view bad : {std::string_view(""), std::string_view("-mpc"), std::string_view("_mpc"),
                               std::string_view("Windows-x86_64"), std::string_view("mpc velmora"),
                               std::string_view("a\0", 2)})
    EXPECT_FALSE(is_valid_platform(bad)) << bad;
  // Forty characters is the longest platform name.
  EXPECT_TRUE(is_valid_platform(std::string(40, 'a')));
  EXPECT_FALSE(is_valid_platform(std::string(41, 'a')));
  // Leading zeros are allowed and a part may have five digits; six are refused below, as is
  // anything but three parts of digits.
  for (std::string_view ok : {"1.2.3", "01.2.3", "99999.0.0"}) EXPECT_TRUE(is_valid_version(ok)) << ok;
  for (std::string_view bad : {"1.2", "1.2.3.4", "1..3", "1.2.3-beta", "123456.0.0", "", "1.2.", "a.b.c"})
    EXPECT_FALSE(is_valid_version(bad)) << bad;
}

}  // namespace
}  // namespace velmora::releases
