// The https address rule: any text is judged without a crash, and a host,
// written back as a URL shows it, reads as the same host again. Any address
// the URL parser takes, written back, reads as the same address, alone and
// against a base.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/packages/url.h"
#include "desktop/packages/url_rules.h"

using namespace velmora;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const UrlHost& a, const UrlHost& b) {
  return a.kind == b.kind && a.domain == b.domain && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6;
}

}  // namespace

void require_round_trip(const std::expected<Url, std::string>& url) {
  if (!url) return;
  const std::string written = url->href();
  const auto again = parse_url(written);
  require(again && *again == *url && again->href() == written);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require_round_trip(parse_url(text));
  static const Url bases[] = {*parse_url("https://u:p@h:8443/a/b?q#f"), *parse_url("file:///C:/a/b"),
                              *parse_url("foo://h/a/b"), *parse_url("foo:/a"), *parse_url("mailto:a@b")};
  for (const auto& base : bases) require_round_trip(parse_url(text, base));
  for (const std::string& url : {std::string(text), "https://" + std::string(text)}) {
    const bool allowed = is_https_url(url);
    const auto host = https_url_host(url);
    require(allowed == (host && !is_private_host(*host)));
    const auto parsed = parse_https_url(url);
    require(parsed.has_value() == host.has_value());
    if (parsed) require(same(parsed->host, *host));
    if (!host) continue;
    const std::string written = host_text(*host);
    const auto again = https_url_host("https://" + written + "/");
    require(again && same(*again, *host));
    require(host_text(*again) == written);
  }
  return 0;
}
