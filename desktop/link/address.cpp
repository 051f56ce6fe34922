/*
 * Turns host text into four address bytes and admits only private, link-local and, on request,
 * loopback ranges. check_address trims blanks, parses strictly, then tests the range, so each
 * refusal has its own message. Nothing is resolved and no state is kept.
 */
#include "desktop/link/address.h"

#include <fmt/format.h>

#include "desktop/packages/text.h"

namespace velmora::vornapi {
namespace {

// Four decimal numbers 0-255, one to three digits each, no leading zero on
// two or three digits, and nothing else.
std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  Ipv4 out{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Stopping at three digits keeps the value at 999 or less. A fourth digit is left over and
    // fails the next dot test or the final end test.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

bool is_local(const Ipv4& a, bool allow_loopback) {
  // In the 172 block only 172.16.x.x to 172.31.x.x is private.
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (allow_loopback && a[0] == 127);
}

}  // namespace

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

Result<Ipv4> check_address(std::string_view host, bool allow_loopback) {
  const auto parsed = parse_dotted_quad(trim_unicode_blanks(host));
  if (!parsed) {
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("\"{}\" is not an IPv4 address (e.g. 192.168.1.20)", host)));
  }
  if (!is_local(*parsed, allow_loopback)) {
    return std::unexpected(Error(
        ErrorCode::InvalidInput,
        fmt::format("{} is not a local network address; Velmora is only reached on the LAN", ipv4_text(*parsed))));
  }
  return *parsed;
}

}  // namespace velmora::vornapi
