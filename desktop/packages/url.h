// Web addresses read the way browsers read them (the URL Standard's basic
// parser), so that what the desktop checks is what its HTTP client fetches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/packages/url_rules.h"

namespace velmora {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded, as written back
  std::string password;  // percent-encoded
  std::optional<UrlHost> host;        // none for an address without an authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // The path as a URL's pathname shows it: "/"-led segments, or the opaque
  // text of an address such as "mailto:a@b" (then `opaque_path` is set).
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the '?'; empty but present for a bare "?"
  std::optional<std::string> fragment;  // without the '#'

  // The serialised address (a URL's href).
  std::string href() const;
  // The host as written in the address: empty without one.
  std::string hostname() const;
  // The port the address names or its scheme's default; none for schemes
  // without one.
  std::optional<std::uint16_t> port_or_default() const;
  // http, https, ws, wss, ftp and file.
  bool is_special() const;

  bool operator==(const Url&) const = default;
};

// An absolute address, or the short reason it is none ("empty host",
// "invalid port number", "relative address without a base", ...).
std::expected<Url, std::string> parse_url(std::string_view input);

// An address read against a base, as a link or a redirect's Location is.
std::expected<Url, std::string> parse_url(std::string_view input, const Url& base);

}  // namespace velmora
