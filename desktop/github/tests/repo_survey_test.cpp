// Reading what a repository link offers: the readers of GitHub's answers as
// tables, and whole inspections against the fake GitHub's canned answers.
#include "desktop/github/repo_survey.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include "desktop/github/tests/fake_fixture.h"

namespace velmora::github::testing {
namespace {

using inspect::Release;
using inspect::ReleaseAsset;
using inspect::TreeEntry;
using nlohmann::json;

std::string base64(std::string_view bytes) {
  // The length from libsodium counts the NUL that sodium_bin2base64 writes at the end, so the
  // string needs room for it until it is popped.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// GitHub's contents answer for a file: base64 in lines of 60, as it sends them.
json contents_answer(std::string_view bytes) {
  const std::string packed = base64(bytes);
  std::string wrapped;
  // Every line ends with a line feed, the last one too: 64 characters become a line of 60 and a
  // line of 4. The reader has to skip the line feeds to decode the content.
  for (std::size_t i = 0; i < packed.size(); i += 60) wrapped += packed.substr(i, 60) + "\n";
  return {{"type", "file"}, {"encoding", "base64"}, {"content", wrapped}};
}

// Tab, DEL and U+0085 go, while the line feed stays. U+00A0 is the first character after the C1
// controls and stays too, which pins the end of the dropped range. A value that is not a string
// gives nothing, not an empty text.
TEST(InspectReaders, CleanTextDropsControlsButLineFeeds) {
  EXPECT_EQ(inspect::clean_text(json("a\tb\nc\u007f\u0085d\u00a0")), "ab\ncd\u00a0");
  EXPECT_EQ(inspect::clean_text(json(5)), std::nullopt);
  EXPECT_EQ(inspect::clean_text(json(nullptr)), std::nullopt);
}

// A wrong field costs only that field where a fallback exists, while a draft, a missing tag or a
// non-object drops the whole release. Assets are listed in their given order, and the second list
// holds just the names that can be fetched as packages.
TEST(InspectReaders, Releases) {
  const json zip = {{"name", "Synth.ZIP"}, {"size", 10}};
  // One byte over 700 × 1024 × 1024. Like the empty zip it stays among the assets but is not
  // offered as a package.
  const json big = {{"name", "big.zip"}, {"size", 734003201}};
  const json empty = {{"name", "empty.zip"}, {"size", 0}};
  const json source = {{"name", "src.tar.gz"}, {"size", 10}};
  // A negative size makes the asset unreadable, so it vanishes from both lists, as does the bare 7
  // in the full release.
  const json bad = {{"name", "x.zip"}, {"size", -1}};
  const std::string long_name(250, 'n');
  struct Case {
    std::string what;
    json element;
    std::optional<Release> expected;
  };
  // In the first case "Synth.ZIP" alone is offered: its ending counts in any case and its size is
  // above zero and within the limit. In the second the name is only white space, U+3000 included,
  // so the tag takes its place, and the text "yes" does not count as true. In the third 250
  // letters are cut to 200, and assets that are no list give none.
  const std::vector<Case> cases = {
      {"a full release",
       {{"tag_name", "v1\u0001"}, {"name", "One"}, {"prerelease", true}, {"published_at", "2026-01-02T03:04:05Z"},
        {"assets", {zip, big, empty, source, bad, 7}}},
       Release{"v1", "One", true, "2026-01-02T03:04:05Z",
               {{"Synth.ZIP", 10}, {"big.zip", 734003201}, {"empty.zip", 0}, {"src.tar.gz", 10}}, {"Synth.ZIP"}}},
      {"a blank name shows the tag", {{"tag_name", "v2"}, {"name", " \t\u3000"}, {"prerelease", "yes"}},
       Release{"v2", "v2", false, std::nullopt, {}, {}}},
      {"a long name is cut", {{"tag_name", "v3"}, {"name", long_name}, {"assets", "none"}},
       Release{"v3", long_name.substr(0, 200), false, std::nullopt, {}, {}}},
      {"a draft", {{"tag_name", "v4"}, {"draft", true}}, std::nullopt},
      {"no tag", {{"name", "v5"}}, std::nullopt},
      {"not an object", json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect::read_release(c.element), c.expected) << c.what;
  // The largest 64-bit unsigned number must survive exactly, which it would not through a signed
  // or floating-point type. A fractional size is refused, not rounded.
  EXPECT_EQ(inspect::read_asset({{"name", "a\u0085.zip"}, {"size", 18446744073709551615ull}}),
            (ReleaseAsset{"a.zip", 18446744073709551615ull}));
  EXPECT_EQ(inspect::read_asset({{"name", "a.zip"}, {"size", 1.5}}), std::nullopt);
}

// A project is a folder with a plugin.json and a .cpp file directly in its src. A project at the
// root hides all others, and one found in a folder hides those nested inside it, so "a/d" is not
// listed beside "a". The answer is sorted: "b" comes first in the input but last in the result.
// Four folders deep is still searched, five is not.
TEST(InspectReaders, ProjectsInATree) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::vector<std::string> projects;
  };
  const std::vector<Case> cases = {
      {"the root wins over sub-folders", {"plugin.json", "src/main.cpp", "a/plugin.json", "a/src/a.cpp"}, {""}},
      {"two at the top, one nested inside",
       {"b/plugin.json", "b/src/b.cpp", "a/plugin.json", "a/src/x.cpp", "a/d/plugin.json", "a/d/src/d.cpp"},
       {"a", "b"}},
      {"hidden, skipped and five deep are not searched",
       {".github/p/plugin.json", ".github/p/src/p.cpp", "x/node_modules/plugin.json", "x/node_modules/src/p.cpp",
        "build/plugin.json", "build/src/b.cpp", "1/2/3/4/5/plugin.json", "1/2/3/4/5/src/f.cpp", "1/2/3/4/plugin.json",
        "1/2/3/4/src/f.cpp"},
       {"1/2/3/4"}},
      {"sources need the .cpp ending, any case, directly in src",
       {"m/plugin.json", "m/src/Main.CPP", "n/plugin.json", "n/src/deep/n.cpp", "o/plugin.json", "o/src/o.c"},
       {"m"}},
      {"a root without plugin.json, or plugin.json without src", {"src/main.cpp", "p/plugin.json"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TreeEntry> entries;
    for (const std::string& path : c.files) entries.push_back({path, true});
    // A folder entry joins every case and must not change any result.
    entries.push_back({"t/src", false});
    EXPECT_EQ(inspect::walk_tree(entries), c.projects) << c.what;
  }
  // A folder entry named like a file does not count.
  EXPECT_EQ(inspect::walk_tree({{"plugin.json", false}, {"src/main.cpp", true}}), std::vector<std::string>{});
  // An entry needs a text path and a type to be kept. "blob" marks a file and "tree" a folder; the
  // numeric path and the missing type are passed over without failing the rest.
  EXPECT_EQ(inspect::collect_paths(json::array({{{"path", "a"}, {"type", "blob"}},
                                                {{"path", "b"}, {"type", "tree"}},
                                                {{"path", 3}, {"type", "blob"}},
                                                {{"path", "c"}}})),
            (std::vector<TreeEntry>{{"a", true}, {"b", false}}));
}

// The fields shown come out in a fixed order, whatever their order in the file. Unknown keys are
// dropped, and so are known ones holding a list or null, as "kind" and "url" do here. Numbers and
// booleans keep their type, and the 600-letter description is cut to 500.
TEST(InspectReaders, PluginJsonContents) {
  const std::string shown_text =
      R"({"numOutputs":2,"extra":1,"name":"Test Synth","uid":"TsSy","kind":["x"],"version":"1.2.0",)"
      R"("description":")" + std::string(600, 'd') + R"(","numInputs":0,"url":null,"format":true,"id":-3})";
  const auto shown = inspect::read_contents(contents_answer(shown_text));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->dump(), R"({"name":"Test Synth","version":"1.2.0","description":")" + std::string(500, 'd') +
                               R"(","uid":"TsSy","id":-3,"format":true,"numInputs":0,"numOutputs":2})");

  // Exactly 1 MiB passes; one byte more does not.
  std::string limit = R"({"name":")";
  // The opening text is 9 characters and the closing quote and brace are 2, so 1048576 - 11 =
  // 1048565 letters fill the text to exactly 1 MiB.
  limit += std::string((1u << 20) - limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(limit.size(), 1u << 20);
  EXPECT_TRUE(inspect::read_contents(contents_answer(limit)));
  // Position 9 is just inside the value's opening quote, so the text stays valid JSON and only its
  // size can be the reason for the refusal.
  limit.insert(9, "x");
  struct Case {
    std::string what;
    json answer;
  };
  // The stated encoding decides before the content does: "none" is refused although its content is
  // proper base64 of an object. Missing padding and characters outside the alphabet are refused,
  // not skipped as line feeds are.
  const std::vector<Case> refused = {
      {"1 MiB and one byte", contents_answer(limit)},
      {"a list", contents_answer("[1]")},
      {"not JSON", contents_answer("{")},
      {"another encoding", {{"encoding", "none"}, {"content", base64("{}")}}},
      {"no content", {{"encoding", "base64"}}},
      {"no padding", {{"encoding", "base64"}, {"content", "e30"}}},
      {"not base64", {{"encoding", "base64"}, {"content", "e3!="}}},
      {"not an object", json::array()},
  };
  for (const Case& c : refused) EXPECT_EQ(inspect::read_contents(c.answer), std::nullopt) << c.what;
}

// Whole inspections of owner "o", repository "r" on the fake GitHub.
class Inspect : public FakeGithubTest {
 protected:
  // The control character in the login and the 1200-letter description are there to be cleaned and
  // cut. Tests change this object before they call publish, which sends it as it stands at that
  // moment.
  void SetUp() override {
    repository = {{"owner", {{"login", "O\u0001wner"}}}, {"name", "r"}, {"description", std::string(1200, 'x')},
                  {"default_branch", "main"}, {"license", {{"spdx_id", "MIT"}}}, {"size", 100}};
  }
  void serve_api(const std::string& target, const json& body, int status = 200,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The body is turned into text here, so a later change to the json reaches the fake only
    // through another call.
    fake.serve(FakeNames::api, target, {status, std::move(headers), body.dump(), {}});
  }
  // A repository whose branch holds the plugin.json files named.
  void publish(const std::string& branch_segment, const std::vector<std::string>& files, json releases = json::array()) {
    // Serves the repository, its releases and one tree, but no file contents; a test that expects
    // a buildable project must serve the plugin.json answer itself.
    serve_api("/repos/o/r", repository);
    serve_api("/repos/o/r/releases?per_page=30", releases);
    json tree = json::array();
    for (const std::string& f : files) tree.push_back({{"path", f}, {"type", "blob"}});
    // The branch comes already encoded, because it has to fit in one segment of the address:
    // "feature/x" is passed as "feature%2Fx".
    serve_api("/repos/o/r/git/trees/" + branch_segment + "?recursive=1", {{"tree", tree}, {"truncated", false}});
  }
  Result<inspect::RepoInspection> run(const std::string& path) {
    return inspect::inspect_repo("https://github.test/o/r" + path, github);
  }
  std::vector<std::string> api_targets() {
    std::vector<std::string> targets;
    // Requests pile up in the order they were made over the whole test, so a second run adds to
    // the first one's list.
    for (const auto& seen : fake.requests()) targets.push_back(seen.target);
    return targets;
  }

  json repository;
  GithubClient github = client();
};

// The link does not say where the branch ends and the folder begins. "feature" is tried first and
// is missing, then "feature/x" exists, which leaves "plugins/synth" as the folder. The answer is
// compared as text, so the order of its keys counts too.
TEST_F(Inspect, TreeLinkTriesBranchesShortestFirstAndAnswersInKeyOrder) {
  publish("feature%2Fx", {"plugins/synth/plugin.json", "plugins/synth/src/synth.cpp"},
          json::array({{{"tag_name", "v1"}, {"assets", {{{"name", "s.zip"}, {"size", 5}}}}}}));
  serve_api("/repos/o/r/contents/plugins/synth/plugin.json?ref=feature%2Fx",
            contents_answer(R"({"name":"Synth","numOutputs":2})"));
  auto found = run("/tree/feature/x/plugins/synth");
  ASSERT_TRUE(found) << verdict(found.error());
  EXPECT_EQ(inspect::inspection_to_json(*found).dump(),
            R"({"owner":"Owner","repo":"r","description":")" + std::string(1000, 'x') +
                R"(","defaultBranch":"main","license":"MIT","releases":[{"tag":"v1","name":"v1","prerelease":false,)"
                R"("publishedAt":null,"assets":[{"name":"s.zip","size":5}],"mpcAssets":["s.zip"]}],)"
                R"("source":{"buildable":true,"ref":"feature/x","path":"plugins/synth",)"
                R"("pluginJson":{"name":"Synth","numOutputs":2}}})");
  // The repository and its releases are asked for before any tree, and plugin.json only once the
  // branch and the project are known.
  EXPECT_EQ(api_targets(), (std::vector<std::string>{"/repos/o/r", "/repos/o/r/releases?per_page=30",
                                                     "/repos/o/r/git/trees/feature?recursive=1",
                                                     "/repos/o/r/git/trees/feature%2Fx?recursive=1",
                                                     "/repos/o/r/contents/plugins/synth/plugin.json?ref=feature%2Fx"}));
}

// None of these is an error: the inspection succeeds and its source part gives the reason it
// cannot be built. When no branch fits, the shortest candidate is reported as the ref and the rest
// of the link as the path.
TEST_F(Inspect, Sources) {
  struct Case {
    std::string what;
    std::string link_path;
    std::vector<std::string> files;  // on "main"; none: no branch at all
    std::string source;
  };
  // "a/c" looks like a project but lies inside "a". It is therefore missing from the list of
  // several projects, and a link straight to it gets not_project.
  const std::vector<std::string> two = {"a/plugin.json", "a/src/a.cpp", "b/plugin.json", "b/src/b.cpp",
                                        "a/c/plugin.json", "a/c/src/c.cpp"};
  const std::vector<Case> cases = {
      {"no branch of the link exists", "/tree/feature/x/plugins/synth", {},
       R"({"buildable":false,"reason":"ref_not_found","ref":"feature","path":"x/plugins/synth"})"},
      {"several projects", "", two,
       R"({"buildable":false,"reason":"several_projects","ref":"main","path":"","projects":["a","b"]})"},
      {"a folder that is no project", "/tree/main/a/c", two,
       R"({"buildable":false,"reason":"not_project","ref":"main","path":"a/c"})"},
      {"no project", "", {"README.md"}, R"({"buildable":false,"reason":"no_project","ref":"main","path":""})"},
      {"a plugin.json that is a list", "/tree/main/b", two,
       R"({"buildable":false,"reason":"bad_plugin_json","ref":"main","path":"b"})"},
      {"a plugin.json GitHub does not have", "/tree/main/a", two,
       R"({"buildable":false,"reason":"not_project","ref":"main","path":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGithub& f = fake;
    // Answers stay from one case to the next, so "main" is first made missing again; publish then
    // replaces that answer if the case has files.
    f.serve(FakeNames::api, "/repos/o/r/git/trees/main?recursive=1", {404, {}, R"({"message":"Not Found"})", {}});
    if (!c.files.empty()) publish("main", c.files);
    else publish("none", {});
    // Only "b" gets contents, and those are a list. "a" is in the tree but its plugin.json answers
    // 404, which is reported as not_project and not as a failure.
    serve_api("/repos/o/r/contents/b/plugin.json?ref=main", contents_answer("[1]"));
    auto found = run(c.link_path);
    ASSERT_TRUE(found) << verdict(found.error());
    nlohmann::ordered_json out;
    inspect::write_project(out, found->source);
    EXPECT_EQ(out["source"].dump(), c.source);
  }
}

// Without usable facts the answer falls back: the owner to the one in the link, the default branch
// to "main", and the description to null. A license of NOASSERTION leaves the key out.
TEST_F(Inspect, RepositoryFactsDecideBeforeTheTree) {
  repository["license"] = {{"spdx_id", "NOASSERTION"}};
  // One more than 300 × 1024. The tree published below holds a good project, yet the size alone
  // makes the answer too_large.
  repository["size"] = 307201;
  repository.erase("owner");
  repository.erase("default_branch");
  repository["description"] = 5;
  publish("main", {"plugin.json", "src/main.cpp"});
  auto found = run("");
  ASSERT_TRUE(found) << verdict(found.error());
  const auto shown = inspect::inspection_to_json(*found);
  EXPECT_EQ(shown.dump(), R"({"owner":"o","repo":"r","description":null,"defaultBranch":"main","releases":[],)"
                          R"("source":{"buildable":false,"reason":"too_large","ref":"main","path":""}})");
  // A 409 on the default branch's tree means the repository has no commits. A link that names
  // another branch still gets ref_not_found; only the plain link is told the repository is empty.
  serve_api("/repos/o/r/git/trees/main?recursive=1", {{"message", "Git Repository is empty."}}, 409);
  repository["size"] = 1;
  // Served again because the earlier answer still holds the large size, which would decide before
  // the tree is read.
  serve_api("/repos/o/r", repository);
  found = run("/tree/dev/x");
  ASSERT_TRUE(found) << verdict(found.error());
  nlohmann::ordered_json out;
  inspect::write_project(out, found->source);
  EXPECT_EQ(out["source"].dump(), R"({"buildable":false,"reason":"ref_not_found","ref":"dev","path":"x"})");
  found = run("");
  ASSERT_TRUE(found) << verdict(found.error());
  inspect::write_project(out, found->source);
  EXPECT_EQ(out["source"].dump(), R"({"buildable":false,"reason":"empty","ref":"main","path":""})");
}

TEST_F(Inspect, TagOutsideTheNewestIsFetchedAndListedLast) {
  publish("main", {"plugin.json", "src/main.cpp"}, json::array({{{"tag_name", "1.3"}}}));
  serve_api("/repos/o/r/contents/plugin.json?ref=main", contents_answer("{}"));
  // The link's tag is not among the newest and asking for it gives 404. The inspection still
  // succeeds, and the tag is kept as linkTag without a release to match.
  auto found = run("/releases/tag/1.2");
  ASSERT_TRUE(found) << verdict(found.error());
  EXPECT_EQ(found->releases.size(), 1u);
  EXPECT_EQ(found->link_tag, "1.2");
  EXPECT_TRUE(inspect::inspection_to_json(*found).dump().ends_with(R"("linkTag":"1.2"})"));

  // Now the tag exists, so its release is added after the newest ones, at index 1.
  serve_api("/repos/o/r/releases/tags/1.2", {{"tag_name", "1.2"}, {"name", "Old"}});
  found = run("/releases/tag/1.2");
  ASSERT_TRUE(found) << verdict(found.error());
  ASSERT_EQ(found->releases.size(), 2u);
  EXPECT_EQ(found->releases[1].name, "Old");
  EXPECT_TRUE(found->source.buildable);

  // The link's tag among the newest: no request of its own.
  const auto before = fake.requests().size();
  found = run("/releases/tag/1.3");
  ASSERT_TRUE(found);
  // The four are the repository, the releases, the tree and plugin.json.
  EXPECT_EQ(fake.requests().size() - before, 4u);

  // Unlike a 404, a server error on the tag's request ends the whole inspection and passes its
  // status on.
  serve_api("/repos/o/r/releases/tags/1.2", {{"message", "Server Error"}}, 500);
  EXPECT_EQ(run("/releases/tag/1.2").error().params->dump(), R"({"status":500})");
}

// A missing branch leads to the next candidate, but a used-up limit must not, since each further
// request would fail the same way. The reset header counts seconds since 1970: 1800000000 is
// 2027-01-15T08:00:00Z.
TEST_F(Inspect, RateLimitOnATreeEndsTheInspection) {
  publish("none", {});
  serve_api("/repos/o/r/git/trees/feature?recursive=1", {{"message", "API rate limit exceeded for 127.0.0.1."}}, 403,
            {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1800000000"}});
  auto found = run("/tree/feature/x/plugins/synth");
  ASSERT_FALSE(found);
  EXPECT_EQ(verdict(found.error()),
            "github: GitHub's limit for requests without a login (60 per hour) is used up; it resets at "
            "2027-01-15T08:00:00Z {\"rateLimited\":true,\"resetAt\":\"2027-01-15T08:00:00Z\",\"status\":403}");
  // "feature/x" was the next candidate and was not asked for.
  EXPECT_EQ(api_targets().back(), "/repos/o/r/git/trees/feature?recursive=1");
}

// The branch found here is the fifth and last candidate. That makes eight requests: repository,
// releases, five trees and plugin.json.
TEST_F(Inspect, AtMostFiveBranchesAndNineRequests) {
  publish("a%2Fb%2Fc%2Fd%2Fe", {"f/plugin.json", "f/src/f.cpp"});
  serve_api("/repos/o/r/contents/f/plugin.json?ref=a%2Fb%2Fc%2Fd%2Fe", contents_answer("{}"));
  auto found = run("/tree/a/b/c/d/e/f");
  ASSERT_TRUE(found) << verdict(found.error());
  EXPECT_TRUE(found->source.buildable);
  EXPECT_EQ(found->source.ref, "a/b/c/d/e");
  EXPECT_EQ(api_targets().size(), 8u);

  // A sixth candidate is never asked for, even when it exists.
  serve_api("/repos/o/r/git/trees/p%2Fq%2Fr%2Fs%2Ft%2Fu?recursive=1", {{"tree", json::array()}});
  found = run("/tree/p/q/r/s/t/u/v");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source.reason, "ref_not_found");
  // The second run adds seven: repository, releases and five trees, with no plugin.json because no
  // branch was found.
  EXPECT_EQ(api_targets().size(), 8u + 7u);
}

TEST_F(Inspect, LinkAndApiRefusalsPassThrough) {
  // A link to another page of the repository is refused before anything is sent.
  EXPECT_EQ(run("/issues").error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(fake.requests().size(), 0u);
  // Nothing is served for the repository in this test, so its first request fails and that error
  // is returned as it is.
  EXPECT_EQ(verdict(run("").error()).substr(0, 7), "github:");
}

}  // namespace
}  // namespace velmora::github::testing
