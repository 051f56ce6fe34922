// Repository links: one table of texts and what they give or why they are
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/github/link.h"

namespace velmora::github::link {
namespace {

// "owner/repo", "+tag=...", "+tree=a|b|c", or the refusal's reason.
std::string reading(const std::string& text) {
  // Folds both outcomes into one string so the table can compare them. A refusal also has its
  // code, its absent params and the start of its message checked here, so every table row tests
  // those too.
  auto link = parse_repo_link(text);
  if (!link) {
    EXPECT_EQ(link.error().code, ErrorCode::InvalidInput);
    EXPECT_FALSE(link.error().params);
    const std::string& message = link.error().message;
    const std::string head = "not a GitHub repository link (";
    EXPECT_TRUE(message.starts_with(head)) << message;
    // The message reads head, shown link, "): ", reason. The search takes the first "): ", so a
    // link text that itself held those characters would be cut too early; no row of the table has
    // one.
    return message.substr(message.find("): ") + 3);
  }
  std::string out = link->owner + "/" + link->repo;
  if (link->tag) out += " tag=" + *link->tag;
  if (!link->tree.empty()) {
    out += " tree=";
    // Joining with "|" instead of "/" makes the split visible: feature/x/plugins comes out as
    // feature|x|plugins.
    for (std::size_t i = 0; i < link->tree.size(); ++i) out += (i ? "|" : "") + link->tree[i];
    // The first segment is the provisional branch, and a folder path exists just when more
    // segments follow. For /tree/x the path must be unset, not empty.
    EXPECT_EQ(link->tree_ref, link->tree.front());
    EXPECT_EQ(link->tree_path.has_value(), link->tree.size() > 1);
  }
  return out;
}

TEST(ParseRepoLink, Table) {
  const std::string g = "https://github.com";
  const std::string use_forms = "use the repository's main page, a /releases/tag/... or a /tree/... link";
  // Several rows sit on a limit: an owner of 39 characters passes and 40 fails, and branch plus
  // folder pass at 255 + 1 + 254 = 510 characters but fail at 511. Others fix the order of work:
  // %2e%2E is decoded before the ".." check, while "x?q=/../" loses its query first and so gives
  // plain x.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t" + g + "/o/r\n\u00A0\u3000", "o/r"},
      {g + "/o/r.git", "o/r"},
      {g + "/o/.git", "invalid repository name"},
      {g + "/o/r.GIT", "o/r.GIT"},
      {g + "/-o/r", "invalid owner name"},
      {g + "/o-/r", "invalid owner name"},
      {g + "/" + std::string(40, 'a') + "/r", "invalid owner name"},
      {g + "/" + std::string(39, 'a') + "/r", std::string(39, 'a') + "/r"},
      {g + "/a--b/r", "a--b/r"},
      {g + "/o/" + std::string(101, 'r'), "invalid repository name"},
      {g + "/o/r/releases", "o/r"},
      {g + "/o/r/releases/latest", "o/r"},
      {g + "/o/r/releases/latest/x", use_forms},
      {g + "/o/r/releases/tag", use_forms},
      {g + "/o/r/pulls/1", use_forms},
      {g + "/o/r/blob/main/x", use_forms},
      {g + "/o/r/releases/tag/release/1.0", "o/r tag=release/1.0"},
      {g + "/o/r/releases/tag/a%5Cb", "invalid tag"},
      {g + "/o/r/tree/feature/x/plugins", "o/r tree=feature|x|plugins"},
      {g + "/o/r/tree", use_forms},
      {g + "/o/r/tree/%2e%2E/x", "\".\" and \"..\" are not accepted"},
      {g + "/o/r/tree/%2E", "\".\" and \"..\" are not accepted"},
      {g + "/o/r/tree/./x?y", "\".\" and \"..\" are not accepted"},
      {g + "/o/r/tree/x?q=/../", "o/r tree=x"},
      {g + "/o/r/tree/a%5Cb", "invalid branch or folder"},
      {g + "/o/r/tree/" + std::string(255, 'b') + "/" + std::string(254, 'f'),
       "o/r tree=" + std::string(255, 'b') + "|" + std::string(254, 'f')},
      {g + "/o/r/tree/" + std::string(255, 'b') + "/" + std::string(255, 'f'), "invalid branch or folder"},
      {g + "/o//r/", "o/r"},
      {"https://user@github.com/o/r", "user names and ports are not accepted"},
      {"https://:pw@github.com/o/r", "user names and ports are not accepted"},
      {"https://github.com:444/o/r", "user names and ports are not accepted"},
      {"https://github.com:443/o/r", "o/r"},
      {"https://WWW.GitHub.com/o/r", "o/r"},
      {"http://github.com/o/r", "it must start with https://"},
      {"github.com/o/r", "not a web address"},
      {"https://gitlab.com/o/r", "only links to github.com are supported"},
      {"https://github.com.evil.example/o/r", "only links to github.com are supported"},
      {g + "/o", "it needs an owner and a repository, e.g. https://github.com/owner/repo"},
      {g + "/o/r%0A", "invalid characters"},
      {g + "/o/r%FF", "invalid characters"},
      {g + "/o/r%C2%85", "invalid characters"},
      {g + "/o/r%zz", "invalid characters"},
      {g + "/o/r%4", "invalid characters"},
      {g + "/%E2%9C%93/r", "invalid owner name"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reading(text), expected) << text;
}

TEST(ParseRepoLink, LengthAndShownText) {
  const std::string base = "https://github.com/o/r/tree/";
  // The base is 28 characters, so 2020 x's bring the link to exactly 2048, the longest that is
  // still parsed. The reason then comes from the branch check, which shows that the length check
  // let it through.
  const std::string exactly = base + std::string(2048 - base.size(), 'x');
  EXPECT_EQ(reading(exactly), "invalid branch or folder");  // parsed: too long a branch, not too long a link
  // One more character, 2049 in all, and the length check answers instead. The message shows the
  // first 120 characters and an ellipsis.
  const std::string over = exactly + "x";
  auto refused = parse_repo_link(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "not a GitHub repository link (" + over.substr(0, 120) + "\u2026): too long");

  // Control characters are left out of the shown text but count towards its length.
  const std::string with_tab = "https://github.com/o\t/r/x/y";
  // The link is refused for its form, /x/y, and not for the tab, which is simply missing from the
  // text shown.
  EXPECT_EQ(parse_repo_link(with_tab).error().message,
            "not a GitHub repository link (https://github.com/o/r/x/y): " +
                std::string("use the repository's main page, a /releases/tag/... or a /tree/... link"));
  // 119 letters and two control characters make 121, over the 120 that are shown whole. The
  // ellipsis therefore appears although just 119 characters are left to print.
  const std::string controls = std::string(119, 'a') + "\x01\x02";
  EXPECT_EQ(link_error(controls, "why").message,
            "not a GitHub repository link (" + std::string(119, 'a') + "\u2026): why");
  // Exactly 120 characters is the other side of that limit: shown whole, with no ellipsis.
  EXPECT_EQ(link_error(std::string(120, 'a'), "why").message,
            "not a GitHub repository link (" + std::string(120, 'a') + "): why");
}

TEST(TreeRefCandidates, ShortestBranchFirst) {
  auto link = parse_repo_link("https://github.com/o/r/tree/a/b/c");
  ASSERT_TRUE(link);
  // The two numbers bound how many segments the branch takes. With 1 to 3 of a/b/c, the remaining
  // segments become the folder, which is empty once the branch has taken all three.
  EXPECT_EQ(tree_ref_candidates(*link, 1, 3),
            (std::vector<TreeCandidate>{{"a", "b/c"}, {"a/b", "c"}, {"a/b/c", ""}}));
  // A link without /tree/ has no segments to divide, and the range 1 to 0 is empty as well, so no
  // candidate comes back.
  EXPECT_TRUE(tree_ref_candidates(*parse_repo_link("https://github.com/o/r"), 1, 0).empty());
}

TEST(CheckFolderName, RemovesTheForbiddenCharacters) {
  std::string out;
  // The cleaned name arrives through the second argument. Forbidden characters are dropped without
  // a replacement, so "Synth/2?" becomes "Synth2", while spaces, accented letters and even the tab
  // stay.
  build::check_folder_name("My: Synth/2? \u00C9t\u00E9\t\"#@,;<>*^|\\", out);
  EXPECT_EQ(out, "My Synth2 \u00C9t\u00E9\t");
}

}  // namespace
}  // namespace velmora::github::link
