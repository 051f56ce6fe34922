/*
 * Parses address text into a Url with a state machine that reads one byte at a time, and writes a
 * Url back as text. Each parse_url call builds a Parser for one use: its constructor cleans the
 * input, run() feeds bytes and then an end mark to step(), and run() finally joins the path. The
 * states collect pending text in buffer_; a state that wants its successor to read the same byte
 * steps pointer_ back first. The base is held by pointer and never changed, so it has to live
 * until the call returns.
 */
#include "desktop/packages/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "desktop/packages/text.h"

namespace velmora {
namespace {

constexpr std::string_view empty_host = "empty host";
constexpr std::string_view invalid_port = "invalid port number";

struct Special {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};
constexpr Special special_schemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// The match is exact, so the scheme must already be lower case, as the parser stores it. Null
// means not special; otherwise the pointer leads into the static table and stays valid.
const Special* special_scheme(std::string_view scheme) {
  for (const auto& special : special_schemes)
    if (special.scheme == scheme) return &special;
  return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The cases fall through from larger to smaller sets: for Userinfo, a '?' is caught by the Path
// case and a '#' by the Query case. '%' is in no set, which keeps escapes that are already there:
// "%41" does not become "%2541".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|') return true;
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
    case EncodeSet::SpecialQuery:
      if (set == EncodeSet::SpecialQuery && c == '\'') return true;
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  }
  return false;
}

// Bytes at or above 0x80 are always escaped, so escaping the UTF-8 bytes of
// a character one by one is escaping the character.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set))
    out += fmt::format("%{:02X}", c);
  else
    out.push_back(static_cast<char>(c));
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<UrlHost, std::string> parse_host(std::string_view input, bool special) {
  if (special || (!input.empty() && input.front() == '[')) return parse_special_host(input);
  UrlHost host;
  host.kind = UrlHost::Kind::Opaque;
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid domain character"));
    append_encoded(host.domain, static_cast<unsigned char>(c), EncodeSet::C0Control);
  }
  return host;
}

bool is_windows_drive_letter(std::string_view text, bool normalized) {
  return text.size() == 2 && is_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || (!normalized && text[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2), false)) return false;
  return rest.size() == 2 || rest[2] == '/' || rest[2] == '\\' || rest[2] == '?' || rest[2] == '#';
}

bool equals_lower(std::string_view text, std::string_view lower_text) {
  return std::ranges::equal(text, lower_text, [](char a, char b) { return lower(static_cast<unsigned char>(a)) == b; });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_lower(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
         equals_lower(segment, "%2e%2e");
}

// The inverse of the join in run(): "/a/b" gives "a" and "b", "/a/" gives "a" and "", "/" gives
// one empty segment. The search starts at 1 to pass over the leading slash.
std::vector<std::string> split_path(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = url.path.find('/', start);
    segments.push_back(url.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// The basic URL parser without a state override, walking the bytes of
// UTF-8 text: every character it tests for is ASCII.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) {
    // Invalid bytes stand for U+FFFD, as in any text a browser is given.
    const std::string text = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    input_.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
      if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') input_.push_back(text[i]);
  }

  std::expected<Url, std::string> run() {
    for (pointer_ = 0;; ++pointer_) {
      const int c = pointer_ < static_cast<std::ptrdiff_t>(input_.size())
                        ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                        : eof;
      if (auto failed = step(c)) return std::unexpected(std::string(*failed));
      // A state that steps back at the end reads the end once more.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    url_.path.clear();
    if (url_.opaque_path) {
      url_.path = opaque_;
    } else {
      for (const auto& segment : path_) url_.path += "/" + segment;
    }
    return std::move(url_);
  }

 private:
  static constexpr int eof = -1;

  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view rest_from_here() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme) != nullptr; }
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  void back() { --pointer_; }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && is_windows_drive_letter(path_[0], true)) return;
    if (!path_.empty()) path_.pop_back();
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // One character (or the end) in the current state; a failure's reason.
  std::optional<std::string_view> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          back();
        }
        return std::nullopt;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(lower(c));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // What was read is no scheme, as in "a/b", so reading restarts; -1 becomes 0 when the
          // loop adds one.
          pointer_ = -1;
        }
        return std::nullopt;

      case State::NoScheme:
        if (!base_) return "relative address without a base";
        if (base_->opaque_path) {
          if (c != '#') return "relative address against an address that cannot be a base";
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          opaque_ = base_->path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme == "file" ? State::File : State::Relative;
          back();
        }
        return std::nullopt;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          back();
        }
        return std::nullopt;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          back();
        }
        return std::nullopt;

      case State::Relative:
        url_.scheme = base_->scheme;
        if (is_slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          path_ = split_path(*base_);
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != eof) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            back();
          }
        }
        return std::nullopt;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          back();
        }
        return std::nullopt;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/'))
          ++pointer_;
        else
          back();
        return std::nullopt;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          back();
        }
        return std::nullopt;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char byte : buffer_) {
            // Only the first ':' separates name from password; password_seen_ outlives the buffer,
            // so later colons are escaped as "%3A" in the password.
            if (byte == ':' && !password_seen_) {
              password_seen_ = true;
              continue;
            }
            append_encoded(password_seen_ ? url_.password : url_.username, static_cast<unsigned char>(byte),
                           EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == eof || c == '?' || c == '#' || is_slash(c)) {
          if (at_sign_seen_ && buffer_.empty()) return empty_host;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return std::nullopt;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return empty_host;
          if (auto failed = take_host()) return failed;
          state_ = State::Port;
        } else if (c == eof || c == '?' || c == '#' || is_slash(c)) {
          back();
          if (special() && buffer_.empty()) return empty_host;
          if (auto failed = take_host()) return failed;
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return std::nullopt;

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == eof || c == '?' || c == '#' || is_slash(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checked after each digit, so port is at most 65535 before the next multiplication
              // and cannot overflow, however many digits there are. Leading zeros are accepted:
              // "080" is 80.
              if (port > 65535) return invalid_port;
            }
            const auto* known = special_scheme(url_.scheme);
            if (known && known->port == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          back();
        } else {
          return invalid_port;
        }
        return std::nullopt;

      case State::File:
        url_.scheme = "file";
        url_.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          path_ = split_path(*base_);
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != eof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_here()))
              shorten_path();
            else
              path_.clear();
            state_ = State::Path;
            back();
          }
        } else {
          state_ = State::Path;
          back();
        }
        return std::nullopt;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            const auto base_path = split_path(*base_);
            if (!starts_with_windows_drive_letter(rest_from_here()) && !base_path.empty() &&
                is_windows_drive_letter(base_path[0], true))
              path_.push_back(base_path[0]);
          }
          state_ = State::Path;
          back();
        }
        return std::nullopt;

      case State::FileHost:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (is_windows_drive_letter(buffer_, false)) {
            // The buffer is the path's first segment, a drive letter.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = UrlHost{};
            state_ = State::PathStart;
          } else {
            if (auto failed = take_host()) return failed;
            if (url_.host->kind == UrlHost::Kind::Domain && url_.host->domain == "localhost") url_.host = UrlHost{};
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return std::nullopt;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') back();
        } else if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != eof) {
          state_ = State::Path;
          if (c != '/') back();
        }
        return std::nullopt;

      case State::Path:
        if (c == eof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          // When a dot segment ends the path, an empty segment keeps the trailing slash: "/a/b/.."
          // and "/a/." both give "/a/". Before a slash none is needed, as the next segment
          // follows: "/a/b/../c" gives "/a/c".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // "C|" is stored as "C:", but only as the first segment; shorten_path() relies on
            // this, as it recognises just the colon form.
            if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(buffer_, false)) buffer_[1] = ':';
            path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return std::nullopt;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != eof) {
          append_encoded(opaque_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return std::nullopt;

      case State::Query:
        if (c == eof || c == '#') {
          // Special schemes also escape the apostrophe: "?a'b" gives "a%27b" for http and stays as
          // it is for "foo". The query must already hold a value here; each move into this state
          // sets it to "" first.
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char byte : buffer_) append_encoded(*url_.query, static_cast<unsigned char>(byte), set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return std::nullopt;

      case State::Fragment:
        if (c != eof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The returned view points into failure_, a member, because the error string of the local result
  // dies with this call. run() copies it before the Parser goes. On failure buffer_ and url_.host
  // are left as they were.
  std::optional<std::string_view> take_host() {
    auto host = parse_host(buffer_, special());
    if (!host) {
      failure_ = std::move(host.error());
      return failure_;
    }
    url_.host = std::move(*host);
    buffer_.clear();
    return std::nullopt;
  }

  const Url* base_;
  std::string input_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;
  Url url_;
  std::vector<std::string> path_;
  std::string opaque_;
  std::string failure_;
};

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_text(*host);
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without the dot the path's empty first segment would read as an
    // authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::hostname() const { return host ? host_text(*host) : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  const auto* known = special_scheme(scheme);
  // A scheme outside the table and "file" both give none.
  return known ? known->port : std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme) != nullptr; }

std::expected<Url, std::string> parse_url(std::string_view input) { return Parser(input, nullptr).run(); }

std::expected<Url, std::string> parse_url(std::string_view input, const Url& base) {
  return Parser(input, &base).run();
}

}  // namespace velmora
