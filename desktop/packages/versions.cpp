#include "desktop/packages/versions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "desktop/packages/text.h"

namespace velmora {
namespace {

bool is_separator(char c) { return c == '.' || c == '-' || c == '+'; }

// Blanks trimmed, one leading v or V dropped, cut at '.', '-' and '+'; an
// empty piece stands for "0".
std::vector<std::string_view> pieces(std::string_view text) {
  text = trim_unicode_blanks(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(text[i])) continue;
    const std::string_view piece = text.substr(start, i - start);
    out.push_back(piece.empty() ? std::string_view("0") : piece);
    start = i + 1;
  }
  return out;
}

bool is_numeric(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digit runs past 2^64 - 1 all take that value.
std::uint64_t numeric_value(std::string_view piece) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : piece) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return max;
    value = value * 10 + digit;
  }
  return value;
}

std::strong_ordering compare_pieces(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) return numeric_value(a) <=> numeric_value(b);
  if (a_numeric) return std::strong_ordering::greater;
  if (b_numeric) return std::strong_ordering::less;
  // string_view compares as unsigned bytes, the shorter prefix first.
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = pieces(a);
  const auto right = pieces(b);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view x = i < left.size() ? left[i] : "0";
    const std::string_view y = i < right.size() ? right[i] : "0";
    if (const auto order = compare_pieces(x, y); order != 0) return order;
  }
  return std::strong_ordering::equal;
}

}  // namespace velmora
