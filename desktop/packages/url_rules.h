// Which addresses the desktop may fetch at all: https addresses whose host
// is not this computer or its network. The host is read as browsers read
// it, so other spellings of a private address (one decimal number, hex or
// octal parts, percent escapes, trailing dots, IPv6 forms) are caught too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct UrlHost {
  // Opaque: the host of an address whose scheme is not one browsers know,
  // kept as written (percent-encoded).
  enum class Kind { Domain, Ipv4, Ipv6, Opaque };
  Kind kind = Kind::Domain;
  std::string domain;                 // ASCII, lower case (Domain); the text (Opaque)
  std::uint32_t ipv4 = 0;             // Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // Ipv6, most significant piece first

  bool operator==(const UrlHost&) const = default;
};

struct HttpsUrl {
  UrlHost host;
  bool has_credentials = false;  // a non-empty user name or password
};

// The host of an http, https, ws, wss, ftp or file address: percent escapes
// decoded, international names in their ASCII form, numeric IPv4 spellings
// read as the address they stand for, IPv6 in square brackets. Gives the
// short reason when the text is no host.
std::expected<UrlHost, std::string> parse_special_host(std::string_view input);

// An absolute address that begins with exactly "https://", its authority
// read by the URL Standard's rules; or a short reason it is not one.
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text);

// The host of an absolute address that begins with exactly "https://", read
// by the URL Standard's rules; none when the text is no such address.
std::optional<UrlHost> https_url_host(std::string_view text);

// The host as a URL's hostname shows it: a name, dotted IPv4, or IPv6 in
// square brackets with the longest run of zero pieces compressed.
std::string host_text(const UrlHost& host);

// The host is this computer, a private or link-local network, or a name
// under localhost.
bool is_private_host(const UrlHost& host);

// An https address with a host outside the private set. The text alone is
// judged; nothing is resolved.
bool is_https_url(std::string_view text);

}  // namespace velmora
