/*
 * Turns a pasted web address into an owner, a repository and optionally a tag or tree location, or
 * into an error that quotes the link. The raw text is trimmed and checked for length and dot
 * pieces, then parsed; scheme, credentials, port and host are checked before the path is split and
 * decoded. The number of segments and the third and fourth of them decide which kind of link it
 * is. A tree link does not show where the branch ends and the folder begins, so its segments are
 * kept for tree_ref_candidates to split in several ways.
 */
#include "desktop/github/link.h"

#include <fmt/format.h>

#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"
#include "desktop/packages/url.h"

namespace velmora::github::link {
namespace {

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding works on bytes, so "%C3%A9" becomes one two-byte character. A '%' without two hex
// digits after it fails the whole segment instead of being kept as text.
std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_digit(segment[i + 1]);
    const int low = hex_digit(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // UTF-8 and control characters are checked after decoding, because escapes such as "%FF" or
  // "%0A" look harmless before it.
  if (!is_valid_utf8(out)) return std::nullopt;
  for (char32_t c : utf8_code_points(out))
    if (is_control(c)) return std::nullopt;
  return out;
}

// The path's non-empty segments, decoded; none when one is not clean text.
std::optional<std::vector<std::string>> collect_segments(const Url& address) {
  std::vector<std::string> segments;
  if (address.opaque_path) return segments;
  std::string_view path = address.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  // The <= lets the last piece, which has no slash after it, go through the loop; start then
  // becomes size + 1 and ends it. Empty pieces from doubled or trailing slashes are dropped, so
  // "/a//b/" gives a and b.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty()) {
      auto decoded = percent_decode(piece);
      if (!decoded) return std::nullopt;
      segments.push_back(std::move(*decoded));
    }
    start = slash + 1;
  }
  return segments;
}

// Looks for a "." or ".." piece between slashes, also when its dots are written as "%2e" in either
// case: ".%2E" is lowered to ".%2e", then read as "..". Text from the first '?' or '#' on is
// ignored.
bool has_dot_piece(std::string_view text) {
  const std::size_t end = std::min(text.find_first_of("?#"), text.size());
  const std::string_view before = text.substr(0, end);
  std::size_t start = 0;
  while (start <= before.size()) {
    const std::size_t slash = std::min(before.find('/', start), before.size());
    std::string piece(before.substr(start, slash - start));
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string replaced;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece.compare(i, 3, "%2e") == 0) {
        replaced += '.';
        i += 2;
      } else {
        replaced += piece[i];
      }
    }
    if (replaced == "." || replaced == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Joins the half-open range [from, to); an empty range gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

bool is_valid_owner(std::string_view name) {
  if (name.empty() || name.size() > 39 || name.front() == '-' || name.back() == '-') return false;
  for (unsigned char c : name)
    if (!is_letter_or_digit(c) && c != '-') return false;
  return true;
}

bool is_valid_repo_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (!is_letter_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_valid_segment(std::string_view segment) {
  return !segment.empty() && segment.size() <= 255 && segment != "." && segment != ".." &&
         segment.find('\\') == std::string_view::npos;
}

// The tag is split again at its slashes, so "v1//x" or a trailing slash fails on the empty piece.
// The 255 bytes limit the whole tag, not just each piece.
bool is_valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 255 || tag.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= tag.size()) {
    const std::size_t slash = std::min(tag.find('/', start), tag.size());
    if (!is_valid_segment(tag.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

// Control characters are skipped without counting towards the 120 shown, so a pasted line break
// cannot split the message.
Error link_error(std::string_view trimmed, std::string_view reason) {
  const std::u32string points = utf8_code_points(trimmed);
  std::string shown;
  std::size_t kept = 0;
  for (char32_t c : points) {
    if (kept == 120) break;
    if (is_control(c)) continue;
    append_utf8(shown, c);
    ++kept;
  }
  if (points.size() > 120) shown += "\u2026";
  return Error(ErrorCode::InvalidInput, fmt::format("not a GitHub repository link ({}): {}", shown, reason));
}

Result<RepoLink> parse_repo_link(std::string_view text, std::string_view web_host) {
  const std::string_view trimmed = trim_unicode_blanks(text);
  const auto refuse = [&](std::string_view reason) { return std::unexpected(link_error(trimmed, reason)); };
  if (trimmed.size() > 2048) return refuse("too long");
  // Checked on the raw text, so the refusal does not depend on how parse_url treats such pieces.
  if (has_dot_piece(trimmed)) return refuse("\".\" and \"..\" are not accepted");
  auto address = parse_url(trimmed);
  if (!address) return refuse("not a web address");
  if (address->scheme != "https") return refuse("it must start with https://");
  if (!address->username.empty() || !address->password.empty() || address->port)
    return refuse("user names and ports are not accepted");
  const std::string host = address->hostname();
  if (host != web_host && host != fmt::format("www.{}", web_host))
    return refuse(fmt::format("only links to {} are supported", web_host));
  auto segments = collect_segments(*address);
  if (!segments) return refuse("invalid characters");
  const std::vector<std::string>& s = *segments;
  const std::size_t n = s.size();
  if (n < 2) return refuse(fmt::format("it needs an owner and a repository, e.g. https://{}/owner/repo", web_host));
  RepoLink link;
  link.owner = s[0];
  link.repo = s[1];
  // The suffix goes before the name check, because the rest may be invalid: ".git" leaves an empty
  // name and "...git" leaves "..".
  if (link.repo.ends_with(".git")) link.repo.resize(link.repo.size() - 4);
  if (!is_valid_owner(link.owner)) return refuse("invalid owner name");
  if (!is_valid_repo_name(link.repo)) return refuse("invalid repository name");
  // The main page, the releases list and releases/latest all return a link with no tag and no
  // tree.
  if (n == 2 || (n == 3 && s[2] == "releases") || (n == 4 && s[2] == "releases" && s[3] == "latest")) return link;
  if (n >= 5 && s[2] == "releases" && s[3] == "tag") {
    // A tag may contain slashes, so everything after "tag" belongs to it: /releases/tag/v1/beta
    // gives "v1/beta".
    std::string tag = join(s, 4, n);
    if (!is_valid_tag(tag)) return refuse("invalid tag");
    link.tag = std::move(tag);
    return link;
  }
  if (n >= 4 && s[2] == "tree") {
    for (std::size_t i = 3; i < n; ++i)
      if (!is_valid_segment(s[i])) return refuse("invalid branch or folder");
    if (join(s, 3, n).size() > 510) return refuse("invalid branch or folder");
    link.tree.assign(s.begin() + 3, s.end());
    // This is only the first guess, a branch name without slashes. For tree/main/src it gives
    // "main" with tree_path "src"; for tree/main alone tree_path stays unset.
    link.tree_ref = s[3];
    if (n >= 5) link.tree_path = join(s, 4, n);
    return link;
  }
  return refuse("use the repository's main page, a /releases/tag/... or a /tree/... link");
}

// For the tree feature/x/src with first 1 and last 2, the pairs are "feature" with "x/src", and
// "feature/x" with "src". A first of 0 is raised to 1, since a branch needs a segment, and a last
// beyond the tree stops at its size, where the folder is empty.
std::vector<TreeCandidate> tree_ref_candidates(const RepoLink& link, std::size_t first, std::size_t last) {
  std::vector<TreeCandidate> candidates;
  for (std::size_t k = std::max<std::size_t>(first, 1); k <= last && k <= link.tree.size(); ++k)
    candidates.push_back({join(link.tree, 0, k), join(link.tree, k, link.tree.size())});
  return candidates;
}

}  // namespace velmora::github::link

namespace velmora::github::build {

// Adds to out without clearing it, so text already there stays in front.
void check_folder_name(std::string_view text, std::string& out) {
  for (char c : text)
    if (folder_name_forbidden_chars.find(c) == std::string_view::npos) out += c;
}

}  // namespace velmora::github::build
