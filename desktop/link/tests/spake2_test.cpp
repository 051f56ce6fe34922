// The pairing maths against an independent implementation (PyNaCl, through
// the device tests' own client) on fixed scalars, the group's M and N, and
// which device shares are refused.
#include <sodium.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/link/crypto.h"
#include "desktop/link/spake2.h"
#include "desktop/link/tests/line_child.h"

#ifndef SPAKE2_ORACLE
#error "the build names the oracle script and the client's folder"
#endif

namespace velmora::vornapi {
namespace {

// Six digits that differ from case to case, leading zeros included.
std::string fmt_pin(int i) {
  // The sum lies between 100000 and 999999, so it has six digits. For i = 1 the PIN is 137013; for
  // i = 3 the sum is 211039 and its first digit is replaced, giving 011039.
  const std::string digits = std::to_string(100000 + i * 37013 % 900000);
  return i % 3 == 0 ? "0" + digits.substr(1) : digits;
}

TEST(Spake2, BothSidesAgreeWithTheIndependentClient) {
  // One oracle process serves the whole loop. It is asked and read in turn, one JSON line each
  // way, so a read without its write would wait for an answer that was not asked for.
  linktest::LineChild oracle({linktest::python_program, SPAKE2_ORACLE, VORN_CLIENT_FOLDER});
  for (int i = 0; i < 24; ++i) {
    Bytes32 x{}, y{};
    random_bytes(x);
    random_bytes(y);
    if (i == 0) x.fill(0xff);  // above the group order: reduced first
    const std::string pin = fmt_pin(i);
    oracle.write_line(nlohmann::json{{"pin", pin}, {"x", hex_lower(x)}, {"y", hex_lower(y)}}.dump());
    const auto want = nlohmann::json::parse(oracle.read_line());
    SCOPED_TRACE(pin);
    const std::string hash = password_hash(pin);
    EXPECT_EQ(hash, want["hash"]);
    // The result carries the scalar that was used beside the share. The confirmation below takes
    // that scalar and not the raw bytes, which matters in case 0, where the two differ.
    const auto mine = client_share(hash, x);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->share, want["T"]);
    // S is the oracle's share for the device side. Matching both confirmations and the token shows
    // that the two sides derive the same values from the same exchange, not merely the same first
    // share.
    const auto confirmation = pairing_confirmation(hash, mine->share, mine->x, want["S"].get<std::string>());
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->client, want["client"]);
    EXPECT_EQ(confirmation->device, want["vorn"]);
    EXPECT_EQ(confirmation->token, want["token"]);
  }
}

TEST(Spake2, MAndNAreInThePrimeOrderGroup) {
  // The group order L, little-endian.
  const auto order = *hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (const char* hex : {"d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf",
                          "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab"}) {
    SCOPED_TRACE(hex);
    const auto point = point_from_hex(hex);
    ASSERT_TRUE(point);
    // The scalar must go in unclamped: clamping changes bits of L, and the product would no longer
    // be neutral.
    Bytes32 out{};
    // [L]P is the neutral point, which libsodium reports as a failure.
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), order.data(), point->data()), -1);
    // Multiplying by one must succeed and give back the same encoding. This shows that the failure
    // above came from the neutral result and not from a point that libsodium refuses outright.
    Bytes32 one{};
    one[0] = 1;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), one.data(), point->data()), 0);
    EXPECT_EQ(hex_lower(out), hex);
  }
}

TEST(Spake2, DeviceSharesThatAreRefused) {
  const std::string hash = password_hash("123456");
  Bytes32 random{};
  random_bytes(random);
  const auto mine = client_share(hash, random);
  ASSERT_TRUE(mine);
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  // A usable share is accepted first, so the refusals below are due to the shares and not to the
  // hash or the scalar.
  ASSERT_TRUE(pairing_confirmation(hash, mine->share, mine->x, base));
  struct Row {
    std::string share;
    const char* why;
  };
  const std::vector<Row> rows{
      {"5866666666666666666666666666666666666666666666666666666666666666" "00", "65 bytes"},
      {base.substr(1), "63 digits"},
      {"58666666666666666666666666666666666666666666666666666666666666" "6G", "not hex"},
      {"5866666666666666666666666666666666666666666666666666666666666666" + std::string(), "ok"},
      {"58666666666666666666666666666666666666666666666666666666666666" "6A" "", "upper case"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "the neutral point"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "the neutral point, not canonical"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "a point of order 8"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "the point of order 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The label doubles as the expectation: the row marked ok must pass, and the others must fail
    // both in the parser and in the confirmation, which takes the share as text and has to check
    // it itself.
    const bool usable = std::string_view(row.why) == "ok";
    EXPECT_EQ(point_from_hex(row.share).has_value(), usable);
    EXPECT_EQ(pairing_confirmation(hash, mine->share, mine->x, row.share).has_value(), usable);
  }
  // The share wN itself makes S - wN neutral, so Z would be neutral.
  const auto w_n = scalar_mul_hex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab", hash);
  ASSERT_TRUE(w_n);
  EXPECT_FALSE(pairing_confirmation(hash, mine->share, mine->x, hex_lower(*w_n)));
}

}  // namespace
}  // namespace velmora::vornapi
