#include "desktop/packages/url_rules.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> our_host(std::string_view url) {
  const auto host = https_url_host(url);
  if (!host) return std::nullopt;
  return host_text(*host);
}

// The address rule's table; the node comparison reads it too.
struct UrlCase {
  std::string url;
  bool allowed;
};

const std::vector<UrlCase> url_cases{
    {"https://example.com/x", true},
    {"https://172.32.0.1/", true},
    {"https://100.128.0.1/", true},
    {"https://172.15.255.255/", true},
    {"https://100.63.255.255/", true},
    {"https://169.253.0.1/", true},
    {"https://1.1.1.1", true},
    {"https://224.0.0.1/", true},  // multicast counts as public
    {"https://255.255.255.254/", true},
    {"https://[2001:db8::1]/", true},
    {"https://[fec0::1]/", true},
    {"https://[::ffff:8.8.8.8]/", true},
    {"https://[::2]/", true},
    {"https://localhost.example/", true},
    {"https://mylocalhost/", true},
    {"https://user:pw@example.com:8443/path?q#f", true},
    {"https://example.com:443", true},
    {"http://example.com/", false},
    {"HTTPS://example.com/", false},
    {"Https://example.com/", false},
    {" https://example.com/", false},
    {"https:/example.com/", false},
    {"https:", false},
    {"https://", false},
    {"https:///", false},
    {"https://user@/", false},
    {"https://:443/", false},
    {"https://example.com:99999/", false},
    {"https://example.com:8a/", false},
    {"https://localhost/", false},
    {"https://LOCALHOST./", false},
    {"https://localhost../", false},
    {"https://a.localhost/", false},
    {"https://A.LocalHost/", false},
    {"https://%6cocalhost/", false},
    {"https://./", false},
    {"https://127.0.0.1/", false},
    {"https://127.1/", false},
    {"https://2130706433/", false},
    {"https://0x7f.1/", false},
    {"https://0x7F000001/", false},
    {"https://017700000001/", false},
    {"https://0/", false},
    {"https://0.0.0.0/", false},
    {"https://10.1.2.3/", false},
    {"https://100.64.0.1/", false},
    {"https://100.127.255.255/", false},
    {"https://169.254.169.254/", false},
    {"https://192.168.1.20/", false},
    {"https://172.20.0.1/", false},
    {"https://172.16.0.1/", false},
    {"https://172.31.255.255/", false},
    {"https://255.255.255.255/", false},
    {"https://127.0.0.1./", false},
    {"https://%31%32%37.0.0.1/", false},
    {"https://example.com@127.0.0.1/", false},
    {"https://127.0.0.1:443@example.com/", true},
    {"https://ex\tample.com/", true},
    {"https://127.0.\n0.1/", false},
    {"https:\\\\127.0.0.1/", false},  // not "https://" as written
    {"https://\\127.0.0.1/", false},
    {"https://256.0.0.1/", false},     // no URL at all
    {"https://1.2.3.4.5/", false},
    {"https://1..2/", false},
    {"https://[::1]/", false},
    {"https://[::]/", false},
    {"https://[0:0:0:0:0:0:0:1]/", false},
    {"https://[fe80::1]/", false},
    {"https://[febf::1]/", false},
    {"https://[fc00::1]/", false},
    {"https://[fdff::1]/", false},
    {"https://[::ffff:10.0.0.1]/", false},
    {"https://[::ffff:a00:1]/", false},
    {"https://[::ffff:127.0.0.1]/", false},
    {"https://[::1/", false},
    {"https://exa mple.com/", false},
    {"https://exa%20mple.com/", false},
    {"https://a<b/", false},
    {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", false},  // full-width digits
    {"https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
     false},  // full-width localhost
    {"https://127\xE3\x80\x82" "0.0.1/", false},  // ideographic full stop
    {"https://m\xC3\xBCnchen.de/", true},
    {"https://xn--mnchen-3ya.de/", true},
    {"https://xn--/", false},
    {"https://%FF/", false},
};

TEST(IsHttpsUrl, Table) {
  for (const auto& c : url_cases) EXPECT_EQ(is_https_url(c.url), c.allowed) << ::testing::PrintToString(c.url);
}

TEST(HttpsUrlHost, ReadsHostsAsBrowsersDo) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases{
      {"https://[::ffff:10.0.0.1]/", "[::ffff:a00:1]"},
      {"https://[0:0:1:0:0:0:0:1]/", "[0:0:1::1]"},
      {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"https://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
      {"https://[ABCD::]/", "[abcd::]"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://0300.0250.1.20/", "192.168.1.20"},
      {"https://Example.COM./", "example.com."},
      {"https://a.b.0x/", std::nullopt},
      {"https://a.0x1g/", "a.0x1g"},
      {"https:////example.com", "example.com"},
      {"https://a.b.c.d.9/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(our_host(c.url), c.host) << c.url;
}

// Address texts whose hosts come in many spellings, for the comparison with
// another parser.
class HostGenerator {
 public:
  explicit HostGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string url() {
    std::string prefix = "https://";
    if (chance(10)) prefix += pick({"/", "\\", "//", "\\/"});
    if (chance(10)) prefix += pick({"user@", "u:p@", "a@b@", ":@", "x:y:z@"});
    std::string host = this->host();
    if (chance(15)) host = percent_encode(host);
    std::string port;
    if (chance(10)) port = pick({":", ":443", ":0", ":65535", ":65536", ":00080", ":x", ":99999999999999999999"});
    std::string tail = pick({"", "/", "/x", "?q", "#f", "\\y", "/a/b?c#d"});
    std::string url = prefix + host + port + tail;
    if (chance(5)) {
      std::size_t at = 8 + below(url.size() - 8 + 1);
      while (at < url.size() && (static_cast<unsigned char>(url[at]) & 0xC0) == 0x80) ++at;  // a character boundary
      url.insert(at, 1, pick({'\t', '\n', '\r'}));
    }
    if (chance(5)) url += pick({" ", "\x01", "\x1F "});
    return url;
  }

 private:
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  template <class T>
  T pick(std::initializer_list<T> items) {
    return *(items.begin() + below(items.size()));
  }
  std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + below(items.size())); }

  std::string host() {
    switch (below(7)) {
      case 0: case 1: return ipv4();
      case 2: return ipv4_noise();
      case 3: case 4: return "[" + ipv6() + "]";
      case 5: return domain();
      default: return unusual();
    }
  }

  std::uint32_t address() {
    static const std::uint32_t bases[] = {0x00000000, 0x0A000000, 0x64400000, 0x7F000000, 0xA9FE0000,
                                          0xAC100000, 0xC0A80000, 0xFFFFFFFF, 0x64000000, 0xAC200000};
    if (chance(60)) return bases[below(std::size(bases))] ^ static_cast<std::uint32_t>(rng_() & 0x003FFFFF);
    return static_cast<std::uint32_t>(rng_());
  }

  std::string number(std::uint64_t value) {
    switch (below(4)) {
      case 0: return fmt::format("0{}{:x}", chance(50) ? "x" : "X", value);
      case 1: return fmt::format("0{}{:X}", chance(50) ? "x" : "X", value);
      case 2: return value == 0 ? "00" : fmt::format("0{:o}", value);
      default: return fmt::format("{}", value);
    }
  }

  std::string ipv4() {
    const std::uint32_t a = address();
    const std::size_t parts = 1 + below(4);
    std::vector<std::uint64_t> values;
    if (parts == 1) values = {a};
    if (parts == 2) values = {a >> 24, a & 0xFFFFFF};
    if (parts == 3) values = {a >> 24, (a >> 16) & 0xFF, a & 0xFFFF};
    if (parts == 4) values = {a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF};
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "." : "") + number(values[i]);
    if (chance(15)) out += ".";
    return out;
  }

  std::string ipv4_noise() {
    std::string out;
    const std::size_t parts = 1 + below(6);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i) out += ".";
      switch (below(6)) {
        case 0: out += ""; break;
        case 1: out += "0x"; break;
        case 2: out += fmt::format("{}", rng_() % 1000); break;
        case 3: out += number(rng_() % 0x1FFFFFFFFull); break;
        case 4: out += pick({"09", "0x1g", "1a", "08", "0xx1", "99999999999999999999999", "-1", "+1"}); break;
        default: out += fmt::format("{}", rng_() % 256); break;
      }
    }
    if (chance(20)) out += ".";
    if (chance(10)) out = pick({"a.", "x."}) + out;
    return out;
  }

  std::string ipv6() {
    std::array<std::uint16_t, 8> pieces{};
    for (auto& p : pieces) p = chance(40) ? 0 : static_cast<std::uint16_t>(chance(50) ? rng_() % 16 : rng_());
    if (chance(20)) pieces = {0, 0, 0, 0, 0, 0xFFFF, static_cast<std::uint16_t>(address() >> 16), 0};
    if (chance(10)) pieces = {static_cast<std::uint16_t>(pick({0xFE80, 0xFC00, 0xFDFF, 0xFEBF, 0xFEC0})), 0, 0, 0, 0, 0, 0, 1};
    std::vector<std::string> texts;
    for (auto p : pieces) texts.push_back(chance(20) ? fmt::format("{:X}", p) : fmt::format("{:x}", p));
    const bool v4_tail = chance(25);
    if (v4_tail) {
      texts.pop_back();
      texts.pop_back();
      texts.push_back(fmt::format("{}.{}.{}.{}", pieces[6] >> 8, pieces[6] & 0xFF, pieces[7] >> 8, pieces[7] & 0xFF));
    }
    std::string out;
    if (chance(60)) {
      const std::size_t start = below(texts.size());
      const std::size_t length = 1 + below(texts.size() - start);
      std::string head, tail;
      for (std::size_t i = 0; i < start; ++i) head += (i ? ":" : "") + texts[i];
      for (std::size_t i = start + length; i < texts.size(); ++i) tail += (i > start + length ? ":" : "") + texts[i];
      out = head + "::" + tail;
    } else {
      for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ":" : "") + texts[i];
    }
    if (chance(15)) {
      switch (below(7)) {
        case 0: out += ":1"; break;
        case 1: out = "::" + out; break;
        case 2: out += "::"; break;
        case 3: out.insert(below(out.size() + 1), 1, pick({'g', '.', ':', '%', '0'})); break;
        case 4: out += ".1"; break;
        case 5: out = "1:2:3:4:5:6:1.2.3.04"; break;
        default: out = pick({"::ffff:1.2.3", "::ffff:256.1.1.1", "1:2:3:4:5:6:7:1.2.3.4", ":", ":::", "12345::"}); break;
      }
    }
    return out;
  }

  std::string label() {
    static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::string out;
    const std::size_t length = 1 + below(10);
    for (std::size_t i = 0; i < length; ++i) out.push_back(letters[below(letters.size())]);
    return out;
  }

  std::string domain() {
    std::string out;
    const std::size_t labels = 1 + below(4);
    for (std::size_t i = 0; i < labels; ++i) out += (i ? "." : "") + label();
    if (chance(30)) out += pick({".localhost", ".LocalHost", ".localhost.", "localhost", ".", "..", ".0x", ".1", ".0x1g"});
    if (chance(10)) out = pick({"localhost", "LOCALHOST", "localhost.", "localhost..", "local.host"});
    if (chance(10)) out.insert(below(out.size() + 1), 1, pick({' ', '<', '>', '^', '|', '%', '@', '*', '~', '"', '`', '{'}));
    return out;
  }

  std::string unusual() {
    return pick({"xn--mnchen-3ya.de", "XN--MNCHEN-3YA.DE", "xn--", "xn--a", "xn--zz-zzzz", "m\xC3\xBCnchen.de",
                 "M\xC3\x9CNCHEN.DE", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127\xE3\x80\x82" "0.0.1",
                 "127\xEF\xBC\x8E" "0.0.1", "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94",
                 "a\xC2\xAD" "b.com", "\xC2\xAD", "caf\xC3\xA9.fr", "\xE2\x91\xA0.com", "%C3%BC.de", "%FF.de",
                 "\xE2\x80\x8D.com", "a\xE2\x80\x8C" "b.com", "\xD7\x90.com", "\xD7\x90" "1.com", "exa%2Emple.com",
                 "%2e", "a%00b", "%3A", "example.com%2F", "\xE2\x84\xAA.com"});
  }

  // Escapes whole characters only, so the text stays UTF-8.
  std::string percent_encode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
      const bool escape = text[i] != '[' && text[i] != ']' && chance(30);
      const bool upper = chance(50);
      for (std::size_t k = i; k < i + length; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (!escape)
          out.push_back(text[k]);
        else
          out += upper ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
      }
      i += length;
    }
    return out;
  }

  std::mt19937_64 rng_;
};

std::string node_program() {
  if (::access("/usr/bin/node", X_OK) == 0) return "/usr/bin/node";
  return "node";
}

TEST(HttpsUrlHost, SameHostsAsNodesUrlParser) {
#ifdef _WIN32
  GTEST_SKIP() << "node runs beside the Linux build, which makes this comparison";
#endif
  std::vector<std::string> urls;
  for (const auto& c : url_cases)
    if (c.url.starts_with("https://")) urls.push_back(c.url);
  HostGenerator generator(0x5eed);
  for (int i = 0; i < 4000; ++i) urls.push_back(generator.url());

  testing::TempFolder dir;
  testing::write_file(dir / "urls.json", nlohmann::json(urls).dump());
  const std::string command = fmt::format("{} '{}' '{}' > '{}'", node_program(), VELMORA_URL_ORACLE,
                                          (dir / "urls.json").string(), (dir / "hosts.json").string());
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "node could not run: " << command;
  const auto hosts = nlohmann::json::parse(testing::read_file(dir / "hosts.json"));
  ASSERT_EQ(hosts.size(), urls.size());
  int differences = 0;
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (const auto host = https_url_host(urls[i])) {
      ++kinds[host->kind == UrlHost::Kind::Ipv4 ? "ipv4" : host->kind == UrlHost::Kind::Ipv6 ? "ipv6" : "domain"];
      ++kinds[is_private_host(*host) ? "private" : "public"];
    } else {
      ++kinds["none"];
    }
    const std::optional<std::string> theirs =
        hosts[i].is_null() ? std::nullopt : std::optional<std::string>(hosts[i].get<std::string>());
    const auto ours = our_host(urls[i]);
    if (ours != theirs && ++differences <= 40)
      ADD_FAILURE() << ::testing::PrintToString(urls[i]) << ": ours " << ours.value_or("(none)") << ", node "
                    << theirs.value_or("(none)");
  }
  EXPECT_EQ(differences, 0);
  // The generated texts reach every kind of host, and both sides of the rule.
  for (const char* kind : {"ipv4", "ipv6", "domain", "private", "public", "none"})
    EXPECT_GT(kinds[kind], 200) << kind;
}

}  // namespace
}  // namespace velmora
