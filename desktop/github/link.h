// Repository links pasted into the GitHub screen: a repository's main page,
// a /releases/tag/... or a /tree/... link, read or refused with one reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"

namespace velmora::github::link {

inline constexpr std::string_view default_web_host = "github.com";

struct RepoLink {
  std::string owner;
  std::string repo;
  std::vector<std::string> tree;      // decoded segments after "tree"
  std::optional<std::string> tag;     // segments after "releases/tag", joined with '/'
  std::optional<std::string> tree_ref;
  std::optional<std::string> tree_path;
  bool operator==(const RepoLink&) const = default;
};

struct TreeCandidate {
  std::string branch;
  std::string folder;
  bool operator==(const TreeCandidate&) const = default;
};

Result<RepoLink> parse_repo_link(std::string_view text, std::string_view web_host = default_web_host);

// invalid_input "not a GitHub repository link ({}): {}" with the link shown safely.
Error link_error(std::string_view trimmed, std::string_view reason);

// For k from first to last: the first k tree segments as the branch, the rest as the folder.
std::vector<TreeCandidate> tree_ref_candidates(const RepoLink& link, std::size_t first, std::size_t last);

bool is_valid_owner(std::string_view name);
bool is_valid_repo_name(std::string_view name);
bool is_valid_segment(std::string_view segment);
bool is_valid_tag(std::string_view tag);

}  // namespace velmora::github::link

namespace velmora::github::build {

// Appends the text without the 14 characters a plugin folder name may not hold.
void check_folder_name(std::string_view text, std::string& out);

}  // namespace velmora::github::build
