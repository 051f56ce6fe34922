#include "desktop/packages/url.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora {
namespace {

// The parts as a URL object in a browser shows them.
nlohmann::json url_parts(const Url& url) {
  return {{"href", url.href()},
          {"protocol", url.scheme + ":"},
          {"username", url.username},
          {"password", url.password},
          {"hostname", url.hostname()},
          {"port", url.port ? fmt::format("{}", *url.port) : ""},
          {"pathname", url.path},
          {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
          {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""}};
}

std::expected<Url, std::string> parse_against(const std::string& text, const std::optional<std::string>& base) {
  if (!base) return parse_url(text);
  const auto parsed_base = parse_url(*base);
  if (!parsed_base) return std::unexpected("bad base: " + parsed_base.error());
  return parse_url(text, *parsed_base);
}

TEST(ParseUrl, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> base;
    std::string expected;  // the href, or "!" and the reason
  };
  const std::vector<Case> cases{
      {"https://example.com", {}, "https://example.com/"},
      {"  HTTPS://User:P%41ss@EXAMPLE.com:443/a/./b/../c?q=1 2#f g\n", {}, "https://User:P%41ss@example.com/a/c?q=1%202#f%20g"},
      {"https://ex\tam\nple.com/x", {}, "https://example.com/x"},
      {"https:\\\\example.com\\a\\b", {}, "https://example.com/a/b"},
      {"https:example.com", {}, "https://example.com/"},
      {"https://a@b@c/", {}, "https://a%40b@c/"},
      {"https://u:p:q@h/", {}, "https://u:p%3Aq@h/"},
      {"https://:@h/", {}, "https://h/"},
      {"https://h:0080/", {}, "https://h:80/"},
      {"http://h:80/", {}, "http://h/"},
      {"https://h:/", {}, "https://h/"},
      {"https://h/%2e/%2E%2e/x/.%2e/y", {}, "https://h/y"},
      {"https://h/a b/\"<>`{}|^'", {}, "https://h/a%20b/%22%3C%3E%60%7B%7D|^'"},
      {"https://h/?a'b\"c", {}, "https://h/?a%27b%22c"},
      {"foo://h/?a'b", {}, "foo://h/?a'b"},
      {"https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", {}, "https://h/%C3%A9?%C3%A9#%C3%A9"},
      {"https://h/\xFF", {}, "https://h/%EF%BF%BD"},
      {"https://0x7f.1/", {}, "https://127.0.0.1/"},
      {"https://[0:0::1]:8443/", {}, "https://[::1]:8443/"},
      {"https://m\xC3\xBCnchen.de/", {}, "https://xn--mnchen-3ya.de/"},
      {"https://h?", {}, "https://h/?"},
      {"https://h#", {}, "https://h/#"},
      {"mailto:Someone@Example.com", {}, "mailto:Someone@Example.com"},
      {"data:text/plain, a b", {}, "data:text/plain, a b"},
      {"foo://EXAMPLE.com:80/x", {}, "foo://EXAMPLE.com:80/x"},
      {"foo:/.//p", {}, "foo:/.//p"},
      {"foo:////p", {}, "foo:////p"},
      {"foo://", {}, "foo://"},
      {"file:///C|/x", {}, "file:///C:/x"},
      {"file://localhost/etc", {}, "file:///etc"},
      {"file:c:\\a\\..\\..\\b", {}, "file:///c:/b"},
      // Against a base.
      {"../d?x", "https://h/a/b/c?q#f", "https://h/a/d?x"},
      {"?x", "https://h/a/b?q#f", "https://h/a/b?x"},
      {"#x", "https://h/a/b?q#f", "https://h/a/b?q#x"},
      {"", "https://h/a/b?q#f", "https://h/a/b?q"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"\\\\other\\p", "https://h/a", "https://other/p"},
      {"/p", "https://u:pw@h:8443/a", "https://u:pw@h:8443/p"},
      {"https:p", "https://h/a/b", "https://h/a/p"},
      {"http:p", "https://h/a/b", "http://p/"},
      {"#x", "mailto:a@b", "mailto:a@b#x"},
      {"x", "file:///C:/a/b", "file:///C:/a/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      // Refusals and their reasons.
      {"example.com/x", {}, "!relative address without a base"},
      {"", {}, "!relative address without a base"},
      {"x", "mailto:a@b", "!relative address against an address that cannot be a base"},
      {"x#y", "mailto:a@b", "!relative address against an address that cannot be a base"},
      // A ".." that empties the path leaves "/" for every scheme.
      {"foo://h/..", {}, "foo://h/"},
      {"foo://h/a/%2e.", {}, "foo://h/"},
      {"../..", "foo:/a/b", "foo:/"},
      {"https://", {}, "!empty host"},
      {"https://u@/", {}, "!empty host"},
      {"https://:443/", {}, "!empty host"},
      {"https://?x", {}, "!empty host"},
      {"https:///x", {}, "https://x/"},
      {"https://h:99999/", {}, "!invalid port number"},
      {"https://h:65536/", {}, "!invalid port number"},
      {"https://h:8a/", {}, "!invalid port number"},
      {"foo://h:x/", {}, "!invalid port number"},
      {"https://256.0.0.1/", {}, "!invalid IPv4 address"},
      {"https://[::1/", {}, "!invalid IPv6 address"},
      {"https://[1::2::3]/", {}, "!invalid IPv6 address"},
      {"https://a<b/", {}, "!invalid domain character"},
      {"https://a%20b/", {}, "!invalid domain character"},
      {"foo://a b/", {}, "!invalid domain character"},
      {"https://xn--/", {}, "!invalid international domain name"},
      {"https://%FF/", {}, "!invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto got = parse_against(c.text, c.base);
    const std::string shown = got ? got->href() : "!" + got.error();
    EXPECT_EQ(shown, c.expected) << ::testing::PrintToString(c.text) << " against " << c.base.value_or("nothing");
  }
}

TEST(ParseUrl, PartsOfAnAddress) {
  const auto url = parse_url("https://u%20:p@[::FFFF:10.0.0.1]:8443/a%2Fb/c?x=1#top");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u%20");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->hostname(), "[::ffff:a00:1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a%2Fb/c");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(parse_url("https://h/")->port_or_default(), 443);
  EXPECT_EQ(parse_url("foo://h/")->port_or_default(), std::nullopt);
  // What a URL writes reads back as the same URL.
  EXPECT_EQ(parse_url(url->href()), url);
}

// Addresses and relative references made of the pieces parsers get wrong,
// for the comparison with another parser.
class UrlGenerator {
 public:
  explicit UrlGenerator(std::uint64_t seed) : rng_(seed) {}

  std::pair<std::string, std::optional<std::string>> next() {
    if (chance(30)) {
      const std::string base = this->base();
      // Against a base without a hierarchical path only a fragment reads;
      // node also reads other texts holding a '#' (the table holds those).
      if (base == "mailto:x@y" || base == "foo:a/b") return {chance(50) ? "#" + text_piece() : "x", base};
      dots_ = base.find("://") != std::string::npos && !base.starts_with("foo:");
      const std::string head = pick({"", "", "", "C:", "c:/x", "https:", "http:", "file:", "foo:"});
      if (head.find(':') != std::string::npos && !head.starts_with("http") && !head.starts_with("file")) dots_ = false;
      return {head + relative(), base};
    }
    std::string text = absolute();
    if (chance(5)) text = pick({" ", "\x01", "\x1F", "\t"}) + text + pick({"", " ", "\x7F", "\n"});
    if (chance(5)) {
      std::size_t at = below(text.size() + 1);
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;  // a character boundary
      text.insert(at, 1, pick({'\t', '\n', '\r'}));
    }
    return {text, std::nullopt};
  }

 private:
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + below(items.size())); }
  char pick(std::initializer_list<char> items) { return *(items.begin() + below(items.size())); }

  std::string absolute() {
    const std::string scheme = pick({"https", "https", "http", "HTTPS", "HtTp", "ftp", "ws", "wss", "file", "file",
                                     "foo", "web+demo", "a1.b-c+d", "mailto", "data", "javascript", "1ab", "h_t"});
    dots_ = scheme.size() <= 5 && scheme.find_first_of("+.") == std::string::npos && scheme != "mailto" &&
            scheme != "data" && scheme != "foo" && scheme != "1ab";
    const std::string slashes = pick({"://", "://", "://", ":", ":/", ":\\\\", ":///", "://\\", ":\\/", "://///"});
    std::string out = scheme + slashes;
    if (chance(15)) out += pick({"user@", "u:p@", "a@b@", ":@", "x:y:z@", "u%40:p%3A@", "\xC3\xA9:\xC3\xA9@", "@", "u p@",
                                 "[u]@", "u^|@"});
    out += host();
    if (chance(20)) out += pick({":", ":443", ":80", ":0", ":65535", ":65536", ":00080", ":x", ":21", ":99999999999"});
    out += path();
    if (chance(30)) out += "?" + text_piece();
    if (chance(20)) out += "#" + text_piece();
    return out;
  }

  std::string host() {
    switch (below(8)) {
      case 0: return pick({"example.com", "EXAMPLE.COM.", "a.b.c", "localhost", "LocalHost", "x"});
      case 1: return pick({"127.0.0.1", "0x7f.1", "2130706433", "1.2.3", "256.0.0.1", "1.2.3.4.5", "09.1", "1..2",
                           "0300.0250.1.20", "a.1", "1.a"});
      case 2: return pick({"[::1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[::1", "[1::2::3]", "[g::1]", "[0:0::0]",
                           "[fe80::1%25eth0]", "[1:2:3:4:5:6:1.2.3.4]"});
      case 3: return pick({"m\xC3\xBCnchen.de", "xn--mnchen-3ya.de", "xn--", "caf\xC3\xA9.fr", "\xE2\x84\xAA.com",
                           "a\xC2\xAD" "b.com", "127\xE3\x80\x82" "0.0.1", "\xEF\xBC\x91.com"});
      case 4: return pick({"a%2Eb", "%31%32%37.0.0.1", "a%20b", "%FF", "a%zz", "a%", "%41bc"});
      case 5: return pick({"a b", "a<b", "a^b", "a|b", "a~b", "a*b", "a`b", "a{b", "a\"b", "a'b", "a%b", "a!b"});
      case 6: return "";
      default: return pick({"host", "h-1.example", "Sub.Example.Org", "a_b.com"});
    }
  }

  std::string segment() {
    switch (below(6)) {
      case 0:
        if (!dots_) return pick({"...", ".a", "a."});
        return pick({".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2E%2e", "...", ".a", "a."});
      case 1: return pick({"C:", "c|", "C|", "Z:", "1:", "ab:"});
      case 2: return text_piece();
      default: return pick({"a", "b", "dir", "file.zip", "x y", "", "%41", "\xC3\xA9", "a;b=c"});
    }
  }

  std::string path() {
    std::string out;
    const std::size_t count = below(5);
    for (std::size_t i = 0; i < count; ++i) out += pick({"/", "/", "/", "\\", "//"}) + segment();
    if (chance(10)) out += "/";
    return out;
  }

  std::string text_piece() {
    std::string out;
    const std::size_t length = below(6);
    for (std::size_t i = 0; i < length; ++i)
      out += pick({"a", "Z", "0", " ", "\"", "#", "<", ">", "`", "{", "}", "|", "^", "'", "%", "%2", "%41", "?", "/",
                   "\\", "\xC3\xA9", "\xE2\x82\xAC", "\x01", "\x7F", "=", "&", "@", ":", "[", "]", ";", "~", "!"});
    return out;
  }

  std::string relative() {
    switch (below(4)) {
      case 0:
        if (!dots_) return pick({"", "?", "#", "?x", "#x", "a"}) + (chance(30) ? path() : "");
        return pick({"", "?", "#", "?x", "#x", ".", "..", "./a", "../..", "../../../x"}) + (chance(30) ? path() : "");
      case 1: return pick({"//", "\\\\", "/\\", "\\/", "///"}) + host() + path();
      case 2: return pick({"/", "\\", "/C|", "C|\\x"}) + path();
      default: return segment() + path() + (chance(30) ? "?" + text_piece() : "") + (chance(20) ? "#" + text_piece() : "");
    }
  }

  std::string base() {
    return pick({"https://h/a/b/c?q#f", "https://u:p@h:8443/a/", "http://h", "file:///C:/a/b", "file://host/a/b",
                 "file:///a/b", "foo://h/a/b", "foo:/a/b", "foo:a/b", "mailto:x@y", "ws://h/a?b"});
  }

  std::mt19937_64 rng_;
  // Dot segments only where node's parser follows the standard: it leaves
  // the path of other schemes empty where a ".." removes its last segment
  // ("foo://h/.." has the path "/"); the table holds those cases.
  bool dots_ = true;
};

TEST(ParseUrl, SameAsNodesUrlParser) {
#ifdef _WIN32
  GTEST_SKIP() << "node runs beside the Linux build, which makes this comparison";
#endif
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  UrlGenerator generator(0x0d15ea5e);
  for (int i = 0; i < 6000; ++i) pairs.push_back(generator.next());

  testing::TempFolder dir;
  auto input = nlohmann::json::array();
  for (const auto& [text, base] : pairs) input.push_back({text, base ? nlohmann::json(*base) : nlohmann::json()});
  testing::write_file(dir / "urls.json", input.dump());
  const char* node = ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "node";
  const std::string command = fmt::format("{} '{}' '{}' > '{}'", node, VELMORA_URL_PARTS_ORACLE,
                                          (dir / "urls.json").string(), (dir / "parts.json").string());
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "node could not run: " << command;
  const auto theirs = nlohmann::json::parse(testing::read_file(dir / "parts.json"));
  ASSERT_EQ(theirs.size(), pairs.size());
  int differences = 0;
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto ours = parse_against(pairs[i].first, pairs[i].second);
    const nlohmann::json mine = ours ? url_parts(*ours) : nlohmann::json();
    ++seen[ours ? (ours->is_special() ? "special" : "other") : "refused"];
    if (pairs[i].second) ++seen["relative"];
    if (mine != theirs[i] && ++differences <= 40)
      ADD_FAILURE() << ::testing::PrintToString(pairs[i].first) << " against " << pairs[i].second.value_or("nothing")
                    << ":\n ours " << (ours ? mine.dump() : "refused: " + ours.error()) << "\n node " << theirs[i].dump();
  }
  EXPECT_EQ(differences, 0);
  for (const char* kind : {"special", "other", "refused", "relative"}) EXPECT_GT(seen[kind], 300) << kind;
}

}  // namespace
}  // namespace velmora
