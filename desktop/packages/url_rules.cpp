/*
 * Reads the host of an https address and judges whether it belongs to this computer or a private
 * network. parse_special_host sends bracketed text to parse_ipv6; other text is percent-decoded,
 * turned into ASCII and, when its last label looks numeric, read as IPv4. For a whole address,
 * is_https_url goes through https_url_host and parse_https_url to parse_url, then asks
 * is_private_host. The judging compares numbers and lower-case names, so it needs a parsed host,
 * not raw text.
 */
#include "desktop/packages/url_rules.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"
#include "desktop/packages/url.h"

namespace velmora {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives at least one part, so back() is valid for callers: "" yields one empty part, and "1.2."
// yields "1", "2" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One pass, so a decoded '%' is not decoded again: "%2541" becomes "%41". A '%' without two hex
// digits after it stays as written.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Code points a domain must not hold once it is ASCII.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal; an
// empty remainder after the prefix reads 0. Values past 2^32 saturate, since
// any of them fails the address.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // The cap leaves room for the next step, as 2^40 * 16 + 15 fits in 64 bits, and it lies above
  // 2^32, the largest limit parse_ipv4 compares with.
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    // hex_value reads digits of all three radices, so the range test is what refuses the 8 in "08"
    // (octal) or the "a" in "1a" (decimal).
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(cap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  // The last label, or the one before a single trailing dot.
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // last must be below 2^24 and the address is (127 << 24) + 1 = 0x7F000001; the single number
  // "2130706433" has the limit 2^32 and gives the same address.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  // The byte goes through unsigned char, so one above 0x7F cannot be mistaken for the -1 that
  // marks the end.
  const auto c = [&]() -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : -1; };
  if (c() == ':') {
    if (at + 1 >= input.size() || input[at + 1] != ':') return std::nullopt;
    at += 2;
    // "::" stands for at least one zero piece, so one is counted here; `compress` is the index
    // just after it, where the pieces to be moved right begin.
    compress = ++piece;
  }
  while (c() != -1) {
    // Text left over after eight pieces is refused, which also keeps address[piece] within the
    // array.
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && hex_value(static_cast<char>(c())) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++at;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The hex loop has already consumed the first decimal part, so step back and read it again
      // as decimal. The dotted form takes two pieces, hence the test that piece is at most 6.
      at -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return std::nullopt;
          }
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          const unsigned number = static_cast<unsigned>(c() - '0');
          if (!part) {
            part = number;
          } else if (*part == 0) {
            // A second digit after a leading 0 is refused, so "01" is no part here, unlike the
            // octal parts ipv4_number accepts.
            return std::nullopt;
          } else {
            part = *part * 10 + number;
          }
          if (*part > 255) return std::nullopt;
          ++at;
        }
        // Two decimal parts make one piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++at;
      // A lone colon at the end is refused; in "1::" the second colon is still unread here, so
      // that form goes on.
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", compress is 1 and piece is 2, so one swap exchanges address[1] and address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// An "xn--" label holds an encoded international name, so domain_to_ascii must not take its
// shortcut for plain ASCII even though the bytes are ASCII.
bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-')
      return true;
  }
  return false;
}

constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view invalid_idn = "invalid international domain name";

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !has_ace_label(domain)) {
    // UTS #46 leaves such a name as it is, but for the case of its letters.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(ascii_lower(c));
  } else {
    auto mapped = unicode_text::domain_to_ascii(domain);
    if (!mapped) return std::unexpected(std::string(invalid_idn));
    result = std::move(*mapped);
  }
  if (result.empty()) return std::unexpected(std::string(invalid_idn));
  // Checked last, because decoding and mapping can bring such characters in: "a%2Fb" arrives here
  // as "a/b" and is refused.
  for (char c : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(std::string("invalid domain character"));
  return result;
}

bool is_private_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t network, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. `network`
    // must have its host bits clear, or the comparison cannot match.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == network;
  };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || a == 0xFFFFFFFF;
}

}  // namespace

std::expected<UrlHost, std::string> parse_special_host(std::string_view input) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(std::string(invalid_ipv6));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::string(invalid_ipv6));
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  const std::string decoded = percent_decode(input);
  // Bytes that are not UTF-8 decode to U+FFFD, which no host may hold.
  if (!is_valid_utf8(decoded)) return std::unexpected(std::string(invalid_idn));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  // Tested after decoding and mapping, so "%31%32%37.1" is seen as "127.1" and becomes an IPv4
  // host.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(std::string("invalid IPv4 address"));
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.domain = std::move(*ascii);
  return host;
}

std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text) {
  constexpr std::string_view prefix = "https://";
  if (text.size() < prefix.size() || !text.starts_with(prefix))
    return std::unexpected(std::string("it does not start with https://"));
  auto url = parse_url(text);
  if (!url) return std::unexpected(std::move(url.error()));
  // An https address always has a host, or it does not parse.
  return HttpsUrl{std::move(*url->host), !url->username.empty() || !url->password.empty()};
}

std::optional<UrlHost> https_url_host(std::string_view text) {
  auto url = parse_https_url(text);
  if (!url) return std::nullopt;
  return std::move(url->host);
}

std::string host_text(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain:
    case UrlHost::Kind::Opaque: return host.domain;
    case UrlHost::Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", host.ipv4 >> 24, (host.ipv4 >> 16) & 0xFF, (host.ipv4 >> 8) & 0xFF,
                         host.ipv4 & 0xFF);
    case UrlHost::Kind::Ipv6: break;
  }
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as 0, and the strict comparison below keeps the
  // first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && host.ipv6[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  bool skipping = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping && host.ipv6[i] == 0) continue;
    skipping = false;
    if (compress == i) {
      // Past index 0 the piece before has already written its own colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      skipping = true;
      continue;
    }
    out += fmt::format("{:x}", host.ipv6[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_private_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Ipv4: return is_private_ipv4(host.ipv4);
    case UrlHost::Kind::Ipv6: {
      const auto& p = host.ipv6;
      const bool zero_head = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t x) { return x == 0; });
      if (zero_head && p[5] == 0 && p[6] == 0 && p[7] <= 1) return true;  // :: and ::1
      // fc00::/7 and fe80::/10: 0xFD12 & 0xFE00 is 0xFC00, and 0xFEBF & 0xFFC0 is 0xFE80.
      if ((p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80) return true;
      if (zero_head && p[5] == 0xFFFF) return is_private_ipv4((std::uint32_t{p[6]} << 16) | p[7]);
      return false;
    }
    case UrlHost::Kind::Domain:
    case UrlHost::Kind::Opaque: break;
  }
  // "localhost." names the same host as "localhost", so trailing dots go first. A name with
  // nothing left counts as private.
  std::string_view name = host.domain;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name.empty() || name == "localhost" || name.ends_with(".localhost");
}

// False both for text that does not parse and for a private host; callers that need the reason for
// a parse failure use parse_https_url.
bool is_https_url(std::string_view text) {
  const auto host = https_url_host(text);
  return host && !is_private_host(*host);
}

}  // namespace velmora
