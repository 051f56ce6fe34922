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

// The pieces of a version text, one at a time (versions are compared while
// sorting, so nothing is allocated): blanks trimmed, one leading v or V
// dropped, cut at '.', '-' and '+'; an empty piece stands for "0".
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(trim_unicode_blanks(text)) {
    if (!text_.empty() && (text_.front() == 'v' || text_.front() == 'V')) text_.remove_prefix(1);
  }
  bool done() const { return at_ > text_.size(); }
  std::string_view next() {
    std::size_t end = at_;
    while (end < text_.size() && !is_separator(text_[end])) ++end;
    const std::string_view piece = text_.substr(at_, end - at_);
    at_ = end + 1;
    return piece.empty() ? std::string_view("0") : piece;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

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
  Pieces left(a);
  Pieces right(b);
  while (!left.done() || !right.done()) {
    const std::string_view x = left.done() ? std::string_view("0") : left.next();
    const std::string_view y = right.done() ? std::string_view("0") : right.next();
    if (const auto order = compare_pieces(x, y); order != 0) return order;
  }
  return std::strong_ordering::equal;
}

}  // namespace velmora
