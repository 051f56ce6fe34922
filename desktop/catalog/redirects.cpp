#include "desktop/catalog/redirects.h"

#include <curl/curl.h>
#include <strings.h>

#include "desktop/packages/url_rules.h"

namespace velmora::catalog::client {

std::optional<std::string> location_header(std::string_view line) {
  constexpr std::string_view name = "location:";
  if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
  line.remove_prefix(name.size());
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  const std::size_t last = line.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || last < first) return std::string();
  return std::string(line.substr(first, last - first + 1));
}

NextHop next_hop(const std::string& current, const std::string& location, bool check_hosts) {
  NextHop hop;
  CURLU* url = curl_url();
  if (!url) return {{}, HopRefusal::NotHttps};
  std::optional<std::string> resolved;
  char* text = nullptr;
  // Setting a second address on the handle resolves it against the first,
  // as a browser resolves a relative Location.
  if (curl_url_set(url, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  if (!resolved) return {{}, HopRefusal::NotHttps};
  hop.address = std::move(*resolved);
  if (!hop.address.starts_with("https://")) {
    hop.refusal = HopRefusal::NotHttps;
  } else if (check_hosts && !is_https_url(hop.address)) {
    hop.refusal = HopRefusal::PrivateHost;
  }
  return hop;
}

}  // namespace velmora::catalog::client
