/*
 * Runs compare_versions over a table of string pairs, each with the order expected of the first
 * against the second. Every row is checked in both directions, and the orders are turned into
 * words so that a failed row prints less, equal or greater.
 */
#include "desktop/packages/versions.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr auto less = std::strong_ordering::less;
constexpr auto equal = std::strong_ordering::equal;
constexpr auto greater = std::strong_ordering::greater;

std::string name(std::strong_ordering o) { return o == less ? "less" : o == equal ? "equal" : "greater"; }

struct Case {
  std::string a;
  std::string b;
  std::strong_ordering order;
};

TEST(CompareVersions, Table) {
  // One more than a 64-bit unsigned number can hold. The rows below show such a piece held at
  // 18446744073709551615: it equals that number and beats the one before it, where wrapping round
  // would have given 0.
  const std::string above_max = "18446744073709551616";  // 2^64
  const std::string far_above = "99999999999999999999999999";
  const std::vector<Case> cases{
      {"1.0", "1.0.0", equal},
      {"1.0.0", "v1.0.0", equal},
      {"v1.0.0", " V1.0 ", equal},
      {"\xE3\x80\x80" "1.0\xE3\x80\x80", "1.0.0", equal},  // U+3000 around
      {"\xC2\xA0v1.0\xC2\xA0", "1", equal},                 // U+00A0 around
      {"\t\n\v\f\r 1.0 \xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "1", equal},
      {"\xE2\x80\x8B" "1.0", "1.0", less},  // U+200B is no blank: a text piece "\u200B1"
      {"1.10", "1.9", greater},
      {"01.2", "1.2", equal},
      {"1.0.0-beta", "1.0.0", less},
      {"1.0.0", "1.0.0-1", less},
      {"1.0.0-beta", "1.0.0-1", less},
      {"1.0.0+build5", "1.0.0", less},
      {"1.0-beta", "1.0-rc", less},
      {"1.0-RC", "1.0-beta", less},
      {"1..2", "1.0.2", equal},
      {"1.", "1.0", equal},
      {"", "  ", equal},
      {"", "0", equal},
      {"  ", "0.0", equal},
      {"-", "0.0", equal},
      {"vv1", "v1", less},
      {"v", "0", equal},
      {"1.2", "1.2a", greater},
      {"1.3a", "1.2", less},
      {"\xD9\xA1.0", "1.0", less},    // Arabic-Indic one is text
      {"\xD9\xA1.0", "a.0", greater}, // and compares by its bytes
      {above_max, far_above, equal},  // both saturate
      {above_max, "18446744073709551614", greater},
      {"18446744073709551615", above_max, equal},
      {"0.1", "0.1.0.0", equal},
      {"0.1.0.0", "0.1.0.0", equal},
      {"0.1.0.1", "0.1.0.0", greater},
      {"0.2", "0.1.0.0", greater},
      {"1.2.3.4.5.6.7", "1.2.3.4.5.6.8", less},
  };
  // In the second check 0 <=> c.order turns less into greater and leaves equal as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare_versions(c.a, c.b)), name(c.order)) << "'" << c.a << "' vs '" << c.b << "'";
    // The ordering is antisymmetric.
    EXPECT_EQ(name(compare_versions(c.b, c.a)), name(0 <=> c.order)) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

}  // namespace
}  // namespace velmora
