/*
 * Exercises the catalog readers and the package helpers behind them, mostly through tables of
 * cases that pair an input with its expected outcome. Small builders produce JSON text for the two
 * catalog formats, thin wrappers parse it and record a failure if the whole text is refused, and
 * the tests compare the resulting packages, versions and files. Hand-written texts cover what a
 * built JSON tree cannot hold, such as repeated members and malformed input. The last part checks
 * choosing a file for a CPU, recognising the maker's own packages, turning a release entry into a
 * package, and lookup by source and id.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/release_entry.h"

namespace velmora::catalog {
namespace {

using nlohmann::json;

// Has the 64 hex digits of a SHA-256, so cases that are not about the checksum pass that check. It
// is in lower case because the reader stores checksums that way.
const std::string digest(64, 'a');

// The default checksum is a view of the namespace-level string above, which outlives the calls
// made by the tests, and the JSON value takes its own copy. The size of 10 is a filler; tests
// about sizes build their own objects.
json file_object(std::string_view url, std::string_view sha = digest) {
  return json{{"url", url}, {"sha256", sha}, {"size", 10}};
}

// A vorn catalog of one package with the given versions.
std::string vorn_text(const json& versions, json package = json::object()) {
  // Holds the members that let a package through, so a case need name just the member it changes.
  // No folder, author or kind is given here, which leaves the reader's fallbacks in play.
  json base{{"id", "p"}, {"name", "Synth"}, {"manufacturer", "Maker"}, {"versions", versions}};
  // Replaces whole top-level members and does not merge nested ones. A null in the argument is
  // stored as null, it does not remove the member.
  base.update(package);
  return json{{"schema", 1}, {"packages", json::array({base})}}.dump();
}

// Gives a version with a single file for both CPUs. The address can be swapped for one that the
// reader refuses, which leaves the version without a usable file.
json universal_version(std::string_view version, std::string_view url = "https://cdn.example/p.zip") {
  return json{{"version", version}, {"assets", {{"universal", file_object(url)}}}};
}

// A refused text is recorded as a failure but the test goes on with an empty list, so callers
// assert the number of packages before indexing. The error is read only on failure, because the
// macro evaluates its streamed message only then. Tests that expect a refusal call the parser
// directly.
std::vector<CatalogPackage> vorn(const std::string& text, std::optional<std::filesystem::path> folder = {}) {
  auto parsed = formats::parse_vorn_catalog(text, "Mine", folder);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : std::vector<CatalogPackage>{};
}

// Keeps the order of the package's versions, so one comparison checks sorting, dropped entries and
// removed duplicates together.
std::vector<std::string> version_texts(const CatalogPackage& package) {
  std::vector<std::string> out;
  for (const auto& v : package.versions) out.push_back(v.version);
  return out;
}

// Separates three outcomes: a catalog without packages, valid JSON of the wrong shape, and text
// that is not JSON. Elements of the package list that are not objects are skipped and do not
// refuse the catalog.
TEST(VornCatalog, WholeTextChecks) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses to no package
  };
  // The schema is compared as a number with a tiny tolerance. 1.0000000000000002 is the next
  // double above 1 and passes, while 1.0000000000000004 lies two steps above and is refused. The
  // string "1" is refused too, so there is no conversion from text.
  const std::vector<Case> cases = {
      {R"({"schema": 1.0, "packages": []})", ""},
      {R"({"schema": 1, "packages": [1, "x", null, []]})", ""},
      {R"({"schema": 1.0000000000000002, "packages": []})", ""},
      {R"({"schema": 1.0000000000000004, "packages": []})", "not a Velmora catalog (schema 1)"},
      {R"({"schema": "1", "packages": []})", "not a Velmora catalog (schema 1)"},
      {R"({"schema": 2, "packages": []})", "not a Velmora catalog (schema 1)"},
      {R"({"schema": 1, "packages": {}})", "not a Velmora catalog (schema 1)"},
      {R"({"packages": []})", "not a Velmora catalog (schema 1)"},
      {R"([{"schema": 1, "packages": []}])", "not a Velmora catalog (schema 1)"},
      {R"({"schema": 1, "packages": [)", "catalog is not valid JSON: "},
      {"", "catalog is not valid JSON: "},
  };
  for (const auto& c : cases) {
    // Calls the parser itself, since the wrapper would record the expected refusals as failures.
    const auto got = formats::parse_vorn_catalog(c.text, "Mine", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_TRUE(got->empty()) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.text << ": " << got.error();
      // An expected text ending in a colon and a space is just the fixed prefix, so the message
      // must be longer than it. The reason itself is compared in NotJsonGivesTheReadersReason.
      if (c.error.ends_with(": ")) {
        EXPECT_GT(got.error().size(), c.error.size());  // the reader's reason follows
      }
    }
  }
}

// Follows one full package from text to model, including an unknown member that must do no harm.
// The checksum is given in upper case and the size as a fraction, so the conversions show up in
// the result.
TEST(VornCatalog, ReadsAPackage) {
  const auto packages = vorn(R"({"schema": 1, "packages": [{
      "id": "p", "name": "Synth", "manufacturer": "Maker", "kind": "instrument", "summary": "s", "license": "MIT",
      "homepage": "h", "screenshot": "https://img.example/s.png", "extra": 1,
      "versions": [{"version": "1.0", "channel": "stable", "date": "2024-01-01", "notes": "n", "minVorn": "0.3.0",
                    "assets": {"universal": {"url": "https://cdn.example/p.zip", "sha256": ")" +
                                             std::string(64, 'A') + R"(", "size": 12.9}}}]}]})");
  ASSERT_EQ(packages.size(), 1u);
  const auto& p = packages[0];
  EXPECT_EQ(p.source, "Mine");
  EXPECT_EQ(p.author, "Maker");  // no author: the manufacturer
  // Made from manufacturer and name, as the text gives no folder.
  EXPECT_EQ(p.folder, "Maker - VST - Synth");
  EXPECT_EQ(p.screenshot, "https://img.example/s.png");
  EXPECT_EQ(p.latest, "1.0");
  ASSERT_EQ(p.versions.size(), 1u);
  const auto& v = p.versions[0];
  EXPECT_EQ(v.minVorn, "0.3.0");
  EXPECT_EQ(v.url, "https://cdn.example/p.zip");
  EXPECT_EQ(v.sha256, digest);  // upper-case hex stored in lower case
  // The fraction is cut off, not rounded: 12.9 becomes 12.
  EXPECT_EQ(v.size, 12u);
  // A universal file serves both CPUs, so both flags are set while needsCpu stays false. Compare
  // CpuFilesAndTheShownFile, where separate files set it.
  EXPECT_TRUE(v.arm32 && v.arm64 && !v.needsCpu && !v.beta && !v.local);
}

// Checks which address and checksum make a file usable, and how the rules change when a catalog
// folder is passed. Without a folder the address must be https and not a private or local host.
// With one it must be a relative path inside the folder.
TEST(VornCatalog, FilesAndTheirAddresses) {
  const std::filesystem::path local = "/media/drive/.velmora/local-catalog";
  struct Case {
    std::string url;
    std::string sha;
    bool local_catalog;
    bool usable;
  };
  // The checksum rows miss the rule by one step each: 63 digits, 65 digits, and 64 characters with
  // a "g" among them. The local rows show that the .zip ending is needed in either case, and that
  // a parent step, a backslash, an absolute path and a web address are refused. The last row gives
  // a relative path without a folder to resolve it in.
  const std::vector<Case> cases = {
      {"https://cdn.example/p.zip", digest, false, true},
      {"https://cdn.example/p", digest, false, true},  // no extension check for remote files
      {"https://cdn.example/p.zip", std::string(63, 'a'), false, false},
      {"https://cdn.example/p.zip", std::string(65, 'a'), false, false},
      {"https://cdn.example/p.zip", std::string(63, 'a') + "g", false, false},
      {"https://192.168.1.20/p.zip", digest, false, false},
      {"https://10.0.0.5/p.zip", digest, false, false},
      {"https://localhost/p.zip", digest, false, false},
      {"https://a.localhost/p.zip", digest, false, false},
      {"http://cdn.example/p.zip", digest, false, false},
      {"sub/Pkg.ZIP", digest, true, true},
      {"sub/../Pkg.zip", digest, true, false},
      {"sub\\Pkg.zip", digest, true, false},
      {"https://cdn.example/p.zip", digest, true, false},
      {"sub/Pkg.tar", digest, true, false},
      {"/abs/Pkg.zip", digest, true, false},
      {"sub/Pkg.zip", digest, false, false},
  };
  for (const auto& c : cases) {
    // The two booleans are the arm32 and arm64 flags the file is to carry. They differ here so
    // that swapping them would show in the flag check below.
    const auto file = formats::parse_file(file_object(c.url, c.sha), true, false,
                                          c.local_catalog ? std::optional(local) : std::nullopt);
    EXPECT_EQ(file.has_value(), c.usable) << c.url << " " << c.sha.size();
    if (!file) continue;
    // A usable file has either a local path or an address, not both, and which one depends on
    // whether a folder was passed.
    EXPECT_EQ(file->local.has_value(), c.local_catalog);
    EXPECT_EQ(file->url.empty(), c.local_catalog);
    EXPECT_TRUE(file->arm32 && !file->arm64 && !file->vornOnly);
  }
  const auto in_folder = formats::parse_file(file_object("sub/Pkg.ZIP"), true, true, local);
  ASSERT_TRUE(in_folder);
  // The path is joined to the catalog folder with its letter case kept, which matters on
  // case-sensitive file systems.
  EXPECT_EQ(in_folder->local, local / "sub" / "Pkg.ZIP");
  // A file entry that is not an object yields no file.
  EXPECT_FALSE(formats::parse_file(json::array(), true, true, std::nullopt));

  // A local-catalog version shows its local file.
  const auto packages = vorn(vorn_text(json::array({universal_version("1.0", "pkgs/p.zip")})), local);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(packages[0].versions[0].local);
  EXPECT_EQ(packages[0].versions[0].url, "");
}

// Covers how a JSON size becomes an unsigned 64-bit number. Fractions are cut off, and a negative,
// oversized, missing or non-numeric value gives 0 without refusing the file.
TEST(VornCatalog, FileSizes) {
  struct Case {
    json size;
    std::uint64_t expected;
  };
  // The limit lies below the range of the type: 1.8e19 would fit in 64 bits but gives 0, while
  // 1.7e19 is kept. The integer 17999999999999999999 must come back digit for digit. As a double
  // it would round to 1.8e19 and be lost, so integers have to be compared as integers.
  const std::vector<Case> cases = {
      {json(12), 12},          {json(12.9), 12},
      {json(0), 0},            {json(-1), 0},
      {json(-0.5), 0},         {json("12"), 0},
      {json(nullptr), 0},      {json(1.7e19), 17000000000000000000ull},
      {json(1.8e19), 0},       {json(18446744073709551615ull), 0},
      {json(17999999999999999999ull), 17999999999999999999ull},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::file_size(json{{"size", c.size}}), c.expected) << c.size.dump();
  EXPECT_EQ(formats::file_size(json::object()), 0u);
}

// With one file per CPU the version supports both but needsCpu is set, because the right file
// depends on the device. The address shown for the version is the 64-bit one, although the 32-bit
// file stands first in the list. PickVersion makes the same choice when no CPU is given.
TEST(VornCatalog, CpuFilesAndTheShownFile) {
  const json version{{"version", "1.0"},
                     {"assets",
                      {{"arm32", file_object("https://cdn.example/32.zip")},
                       {"arm64", file_object("https://cdn.example/64.zip")}}}};
  const auto packages = vorn(vorn_text(json::array({version})));
  ASSERT_EQ(packages.size(), 1u);
  const auto& v = packages[0].versions[0];
  EXPECT_TRUE(v.arm32 && v.arm64 && v.needsCpu);
  EXPECT_EQ(v.url, "https://cdn.example/64.zip");
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_TRUE(v.files[0].arm32 && !v.files[0].arm64);
}

// Checks the version list as a whole: newest first, repeated texts dropped, unusable entries left
// out, and latest naming the newest version that is not beta.
TEST(VornCatalog, VersionsOrderDuplicatesAndLatest) {
  struct Case {
    json versions;
    std::vector<std::string> order;
    std::string latest;
  };
  // Differs from a stable version in its channel alone, so a changed result must come from the
  // beta rule.
  const auto beta = [](std::string_view text) {
    auto v = universal_version(text);
    v["channel"] = "beta";
    return v;
  };
  auto yanked = universal_version("9.0");
  yanked["yanked"] = true;
  // The private address makes its one file unusable, and a version without files is dropped.
  auto fileless = universal_version("8.0", "https://10.0.0.1/p.zip");
  auto numbered = universal_version("1");
  // A number is accepted as a version and turned into text, so 3 is listed as "3".
  numbered["version"] = 3;
  auto empty_channel = universal_version("2.0");
  // An empty channel is present but not stable, so the version counts as beta. The hand-written
  // texts further down show it as "3b".
  empty_channel["channel"] = "";
  // Parts are compared as numbers, so 1.10.0 comes before 1.9, which plain text order would
  // reverse. "1.0" and "1.0.0" are different texts and both stay, while the second "1.0" goes.
  // With beta versions alone latest is empty, but the package is kept. In the last row the
  // withdrawn, the fileless and the unnamed version and the bare 5 drop out, leaving "3" and
  // "2.0".
  const std::vector<Case> cases = {
      {json::array({universal_version("1.2.0"), universal_version("1.10.0"), universal_version("1.2.0"),
                    universal_version("1.9")}),
       {"1.10.0", "1.9", "1.2.0"}, "1.10.0"},
      {json::array({beta("1.10.0"), universal_version("1.9")}), {"1.10.0", "1.9"}, "1.9"},
      {json::array({beta("1.0")}), {"1.0"}, ""},
      {json::array({universal_version("1.0"), universal_version("1.0.0"), universal_version("1.0")}),
       {"1.0", "1.0.0"}, "1.0"},
      {json::array({yanked, fileless, numbered, universal_version(""), empty_channel, 5}), {"3", "2.0"}, "3"},
  };
  for (const auto& c : cases) {
    const auto packages = vorn(vorn_text(c.versions));
    ASSERT_EQ(packages.size(), 1u) << c.versions.dump();
    EXPECT_EQ(version_texts(packages[0]), c.order) << c.versions.dump();
    EXPECT_EQ(packages[0].latest, c.latest) << c.versions.dump();
  }
  // Without a usable version the package is dropped.
  EXPECT_TRUE(vorn(vorn_text(json::array({yanked, fileless}))).empty());
}

// Covers the values a package may lack or get wrong, and whether that is repaired, blanked or
// costs the whole package. An empty or non-text folder is replaced by one made from manufacturer
// and name, but a folder text of the wrong form drops the package.
TEST(VornCatalog, FoldersNamesIdsAndTags) {
  const auto one = json::array({universal_version("1.0")});
  std::vector<std::string> tags;
  // Makes one tag more than the twelve that the check at the end expects to be kept.
  for (int i = 1; i <= 13; ++i) tags.push_back("t" + std::to_string(i));
  struct Case {
    json package;
    std::string folder;  // empty: the package is dropped
  };
  // Characters such as the colon, question mark and slash are taken out of a made folder, so
  // "Ma:ker?" and "Sy/nth" give the usual name. In the long-name row the part before the name
  // takes 14 bytes, and with 120 letters that makes 134, over the limit. A name and a text id are
  // required even when a folder is given.
  const std::vector<Case> cases = {
      {json::object(), "Maker - VST - Synth"},
      {json{{"folder", ""}}, "Maker - VST - Synth"},
      {json{{"folder", 5}}, "Maker - VST - Synth"},
      {json{{"manufacturer", "Ma:ker?"}, {"name", "Sy/nth"}}, "Maker - VST - Synth"},
      {json{{"folder", "Other - VST - Name"}}, "Other - VST - Name"},
      {json{{"folder", "Other"}}, ""},
      {json{{"name", std::string(120, 'n')}}, ""},  // the made folder is over 127 bytes
      {json{{"name", ""}, {"folder", "Other - VST - Name"}}, ""},
      {json{{"id", ""}}, ""},
      {json{{"id", 5}}, ""},
  };
  for (const auto& c : cases) {
    const auto packages = vorn(vorn_text(one, c.package));
    if (c.folder.empty()) {
      EXPECT_TRUE(packages.empty()) << c.package.dump();
    } else {
      ASSERT_EQ(packages.size(), 1u) << c.package.dump();
      EXPECT_EQ(packages[0].folder, c.folder);
    }
  }
  auto tagged = tags;
  // Sits third, inside the first twelve, to show that an overlong tag is skipped without using up
  // a place: the result still runs from t1 to t12.
  tagged.insert(tagged.begin() + 2, std::string(41, 'x'));
  const auto packages =
      vorn(vorn_text(one, json{{"tags", tagged}, {"screenshot", "https://192.168.1.2/s.png"}, {"author", "A"}}));
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].tags, std::vector<std::string>(tags.begin(), tags.begin() + 12));
  // An unusable screenshot address is blanked and the package stays, unlike a file address, which
  // can cost a version.
  EXPECT_EQ(packages[0].screenshot, "");
  EXPECT_EQ(packages[0].author, "A");
}

// An Open MPC catalog of one plugin.
std::string openmpc_text(const json& versions, json plugin = json::object()) {
  // Names an author but no manufacturer, so the manufacturer in the results shows the fallback to
  // the author unless a version's manifest supplies one.
  json base{{"id", "o"}, {"name", "Verb"}, {"kind", "effect"}, {"author", "Au"}, {"versions", versions}};
  base.update(plugin);
  return json{{"plugins", json::array({base})}}.dump();
}

// Builds a version with a file for both CPUs and one for each. The fields replace top-level
// members whole: passing "assets" swaps out the three files together, and passing a null "vst2"
// takes away the folder.
json openmpc_version(std::string_view version, json fields) {
  json base{{"version", version},
            {"vst2", {{"folder", "Maker - VST - Verb"}}},
            {"assets",
             {{"sdk", file_object("https://cdn.example/sdk.zip")},
              {"armv7", file_object("https://cdn.example/v7.zip")},
              {"aarch64", file_object("https://cdn.example/a64.zip")}}}};
  base.update(fields);
  return base;
}

// Works like the wrapper for the other format: a refused text is recorded as a failure and gives
// an empty list.
std::vector<CatalogPackage> openmpc(const std::string& text) {
  auto parsed = formats::parse_openmpc_catalog(text, "Open MPC");
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : std::vector<CatalogPackage>{};
}

// A catalog without a list of plugins is refused whole, while a faulty plugin is just left out.
// Here the kind decides whether a plugin is kept, and it must match exactly, so "Effect" with a
// capital is dropped.
TEST(OpenMpcCatalog, WholeTextAndPluginChecks) {
  for (const char* text : {R"({})", R"({"plugins": {}})", R"([])"}) {
    const auto got = formats::parse_openmpc_catalog(text, "Open MPC");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "not an Open MPC catalog");
  }
  EXPECT_TRUE(formats::parse_openmpc_catalog("{", "Open MPC").error().starts_with("catalog is not valid JSON: "));

  const auto one = json::array({openmpc_version("1.0", json::object())});
  struct Case {
    json plugin;
    bool kept;
  };
  const std::vector<Case> cases = {
      {json::object(), true},
      {json{{"distribution", "release"}}, true},
      {json{{"distribution", "source"}}, false},
      {json{{"distribution", 5}}, true},  // the wrong type counts as absent
      {json{{"kind", "instrument"}}, true},
      {json{{"kind", "Effect"}}, false},
      {json{{"kind", nullptr}}, false},
      {json{{"id", ""}}, false},
      {json{{"name", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(openmpc(openmpc_text(one, c.plugin)).size(), c.kept ? 1u : 0u) << c.plugin.dump();
}

// Checks which assets become files and with which flags. The sdk file serves both CPUs, armv7 the
// 32-bit one and aarch64 the 64-bit one; the version's other fields then narrow or mark them.
TEST(OpenMpcCatalog, FilesForEachBuild) {
  struct Case {
    json fields;
    std::vector<PackageFile> files;  // url, arm32, arm64, vornOnly only
  };
  // Builds an expected file from the name used in the asset addresses. Checksum and size are left
  // at their defaults, which is why the loop below clears them in the parsed files.
  const auto f = [](std::string_view name, bool arm32, bool arm64, bool vorn_only) {
    PackageFile file;
    file.url = "https://cdn.example/" + std::string(name) + ".zip";
    file.arm32 = arm32;
    file.arm64 = arm64;
    file.vornOnly = vorn_only;
    return file;
  };
  // With no folder in "vst2", the skin in the manifest supplies it. Without either, these rows
  // would have no folder to go by.
  const json skin{{"skin", "Maker - VST - Verb"}};
  const json only_sdk{{"sdk", file_object("https://cdn.example/sdk.zip")}};
  // gen2_only takes away 32-bit support: the armv7 file goes and the sdk file keeps only its
  // 64-bit flag. The files for a single CPU need a sign that they can be used, which is a vst2
  // object or true, in the version or in its manifest. With neither, just the sdk file is left. A
  // portable layout without that sign keeps them but marks them vornOnly.
  const std::vector<Case> cases = {
      {json::object(), {f("sdk", true, true, false), f("v7", true, false, false), f("a64", false, true, false)}},
      {json{{"gen2_only", true}, {"assets", only_sdk}}, {f("sdk", false, true, false)}},
      {json{{"gen2_only", true}}, {f("sdk", false, true, false), f("a64", false, true, false)}},
      {json{{"vst2", nullptr}, {"manifest", skin}}, {f("sdk", true, true, false)}},
      {json{{"vst2", true}, {"manifest", skin}},
       {f("sdk", true, true, false), f("v7", true, false, false), f("a64", false, true, false)}},
      {json{{"vst2", false}, {"manifest", {{"vst2", true}, {"skin", "Maker - VST - Verb"}}}},
       {f("sdk", true, true, false), f("v7", true, false, false), f("a64", false, true, false)}},
      {json{{"vst2", nullptr}, {"manifest", {{"layout", "portable"}, {"skin", "Maker - VST - Verb"}}}},
       {f("sdk", true, true, false), f("v7", true, false, true), f("a64", false, true, true)}},
  };
  for (const auto& c : cases) {
    const auto packages = openmpc(openmpc_text(json::array({openmpc_version("1.0", c.fields)})));
    ASSERT_EQ(packages.size(), 1u) << c.fields.dump();
    // Copied so that the fields outside this comparison can be cleared.
    std::vector<PackageFile> got = packages[0].versions[0].files;
    for (auto& file : got) {
      file.sha256.clear();
      file.size = 0;
    }
    EXPECT_EQ(got, c.files) << c.fields.dump();
  }
}

// Checks values that belong to the package but are gathered from its versions. The first listed
// version with a usable folder sets the folder, and versions with another one are left out, since
// a package has one folder.
TEST(OpenMpcCatalog, HomepageFolderAndManufacturer) {
  const auto v1 = openmpc_version("1.0", json{{"manifest", {{"manufacturer", "First"}}}});
  const auto v2 = openmpc_version("2.0", json{{"vst2", {{"folder", "Other - VST - Verb"}}}});
  const auto v3 = openmpc_version("3.0", json{{"vst2", {{"folder", "Bad"}}}});
  const auto v0 = openmpc_version("0.9", json{{"manifest", {{"manufacturer", "Second"}}}});
  // Listing order decides, not version order: 2.0 is newer than 1.0, yet 1.0 comes first and so
  // its folder wins. 3.0 drops out because "Bad" is not a folder name of the right form. The
  // manufacturer comes from the manifest of 1.0, ahead of the one in 0.9.
  const auto packages =
      openmpc(openmpc_text(json::array({v1, v2, v3, v0}), json{{"homepage", ""}, {"repo", "owner/name"}}));
  ASSERT_EQ(packages.size(), 1u);
  const auto& p = packages[0];
  EXPECT_EQ(p.homepage, "https://github.com/owner/name");
  EXPECT_EQ(p.folder, "Maker - VST - Verb");
  EXPECT_EQ(p.manufacturer, "First");
  EXPECT_EQ(version_texts(p), (std::vector<std::string>{"1.0", "0.9"}));  // 2.0 has another folder

  struct Case {
    json plugin;
    std::string homepage;
    std::string manufacturer;
  };
  // A given homepage beats the repository, and an empty repository makes no address. Without a
  // manifest the manufacturer is the author, and a null author leaves it empty without dropping
  // the plugin.
  const std::vector<Case> cases = {
      {json{{"homepage", "https://x.example"}, {"repo", "o/n"}}, "https://x.example", "Au"},
      {json{{"repo", ""}}, "", "Au"},
      {json{{"author", nullptr}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = openmpc(openmpc_text(json::array({openmpc_version("1.0", json::object())}), c.plugin));
    ASSERT_EQ(got.size(), 1u) << c.plugin.dump();
    EXPECT_EQ(got[0].homepage, c.homepage) << c.plugin.dump();
    EXPECT_EQ(got[0].manufacturer, c.manufacturer) << c.plugin.dump();
  }
}

// Uses the address as a short label, so a test can tell from it which file was chosen.
PackageFile cpu_file(std::string_view name, bool arm32, bool arm64) {
  PackageFile file;
  file.url = name;
  file.arm32 = arm32;
  file.arm64 = arm64;
  return file;
}

// Checks the choice of one file by CPU, by the version's preference, and by what the list offers.
// A file for both CPUs normally wins; with prefer_single a file for just the wanted CPU goes first
// and the shared one is the fallback.
TEST(PickVersion, Table) {
  struct Case {
    std::vector<PackageFile> files;
    bool prefer_single;
    // No value and an empty text are different cases: an empty text is a named CPU that is not
    // "arm32" and so asks for a 64-bit file.
    std::optional<std::string_view> cpu;
    std::string picked;  // empty: nothing
  };
  const auto s64 = cpu_file("s64", false, true);
  const auto s32 = cpu_file("s32", true, false);
  const auto uni = cpu_file("uni", true, true);
  const auto none = cpu_file("none", false, false);
  // For "arm64" a lone 32-bit file gives nothing, as a named CPU must be supported. Without a CPU
  // the order is the shared file, then a 64-bit one, then simply the first in the list, which is
  // how a file with neither flag gets picked. "x86" picks s64 because texts other than "arm32"
  // read the 64-bit flag.
  const std::vector<Case> cases = {
      {{s64, uni}, false, "arm64", "uni"},
      {{s64, uni}, true, "arm64", "s64"},
      {{s64, uni}, true, "arm32", "uni"},
      {{s32, s64, uni}, true, "arm32", "s32"},
      {{s32, s64}, false, "arm32", "s32"},
      {{s32, s64}, false, "x86", "s64"},
      {{s32, s64}, false, "", "s64"},
      {{s32}, false, "arm64", ""},
      {{s32, uni}, true, "ARM32", "uni"},  // only the exact text reads the 32-bit flags
      {{s32, s64, uni}, false, std::nullopt, "uni"},
      {{s32, s64}, false, std::nullopt, "s64"},
      {{none, s32}, false, std::nullopt, "none"},
      {{}, false, std::nullopt, ""},
      {{}, true, "arm64", ""},
  };
  for (const auto& c : cases) {
    CatalogVersion version;
    version.files = c.files;
    version.preferSingleCpu = c.prefer_single;
    const auto picked = pick_version(version, c.cpu);
    EXPECT_EQ(picked ? picked->url : "", c.picked)
        << c.files.size() << " files, cpu " << c.cpu.value_or("(none)") << ", single " << c.prefer_single;
  }
}

// Either the folder or the id is enough, and both are compared without regard to letter case.
TEST(MakerPackages, ByFolderOrId) {
  struct Case {
    std::string folder;
    std::string id;
    bool maker;
  };
  // One folder rule is a prefix that includes the separator, so the bare name without " - " fails.
  // The other is a whole folder name, so an added " 2" fails. Ids are matched whole too, as the
  // row with a digit added at the end shows.
  const std::vector<Case> cases = {
      {"Olvo Plugins - VST - Quellis", "", true},
      {"OLVO PLUGINS - x", "", true},
      {"Olvo Plugins", "", false},
      {"OLVOMPC - VST - Velmora", "", true},
      {"olvompc - vst - velmora", "", true},
      {"OLVOMPC - VST - Velmora 2", "", false},
      {"Other - VST - X", "OLVO-QUELLIS", true},
      {"Other - VST - X", "olvompc-tessarel", true},
      {"Other - VST - X", "olvo-quellis2", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_maker_package(c.folder, c.id), c.maker) << c.folder << " " << c.id;
}

// Checks how a release entry becomes a package with exactly one version. The platform, version,
// file, date and notes are members of the entry, while the descriptive values come from its JSON
// "about" object. The table then changes one value at a time.
TEST(PackageFromEntry, Table) {
  releases::ReleaseEntry entry;
  entry.platform = "mpc-velmora";
  entry.version = "0.4.0";
  entry.file = cpu_file("https://releases.example/velmora-0.4.0-mpc-velmora-stable.zip", true, true);
  entry.file.sha256 = digest;
  entry.released_at = "2024-05-01";
  entry.notes = "notes";
  // Gives no author, so the manufacturer must stand in. The number among the tags must be skipped
  // without losing the text after it.
  entry.about = json{{"id", "olvompc-velmora"}, {"name", "Velmora"}, {"folder", "OLVOMPC - VST - Velmora"},
                     {"manufacturer", "OLVOMPC"}, {"kind", "effect"}, {"tags", {"a", 1, "b"}}, {"presets", {"P"}}};
  const auto made = package_from_entry(entry);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->source, "Olvo Plugins");
  EXPECT_TRUE(made->bundled);
  EXPECT_EQ(made->author, "OLVOMPC");
  EXPECT_EQ(made->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(made->presets, std::vector<std::string>{"P"});
  EXPECT_EQ(made->latest, "0.4.0");
  ASSERT_EQ(made->versions.size(), 1u);
  const auto& v = made->versions[0];
  // Makes pick_version put a file for a single CPU ahead of a shared one.
  EXPECT_TRUE(v.preferSingleCpu);
  EXPECT_EQ(v.date, "2024-05-01");
  EXPECT_EQ(v.url, entry.file.url);
  EXPECT_EQ(v.files, std::vector<PackageFile>{entry.file});

  struct Case {
    std::string field;
    json value;
    bool made;
  };
  // The platform needs the prefix with its hyphen: "mpc-" alone passes and "mpc" does not. A
  // folder of another maker is refused though the id is unchanged. The row with "- x" has a prefix
  // that is_maker_package accepts, so its refusal shows that the folder's form is checked as well.
  const std::vector<Case> cases = {
      {"platform", "windows-x86_64", false},
      {"platform", "mpc-", true},
      {"platform", "mpc", false},
      {"id", "", false},
      {"name", 5, false},
      {"folder", "Other - VST - Velmora", false},
      {"folder", "Olvo Plugins - VST - Ambrel", true},
      {"folder", "Olvo Plugins - x", false},  // not a folder name the MPC takes
      {"beta", true, true},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy for each row, so changes do not add up.
    auto changed = entry;
    // The platform and the beta flag live in the entry itself; the remaining names are members of
    // the JSON description.
    if (c.field == "platform")
      changed.platform = c.value.get<std::string>();
    else if (c.field == "beta")
      changed.beta = true;
    else
      changed.about[c.field] = c.value;
    const auto got = package_from_entry(changed);
    EXPECT_EQ(got.has_value(), c.made) << c.field << " " << c.value.dump();
    // A beta entry still makes a package, but its only version may not be the latest, so latest is
    // empty.
    if (got && changed.beta) {
      EXPECT_EQ(got->latest, "");
      EXPECT_TRUE(got->versions[0].beta);
    }
  }
  // An entry with nothing filled in makes no package and must not fail on the missing description.
  EXPECT_FALSE(package_from_entry(releases::ReleaseEntry{}));
}

// All three packages share an id and two share a source as well, so the names tell which one was
// found. The first match in list order wins.
TEST(FindPackage, BySourceAndIdOrById) {
  std::vector<CatalogPackage> packages(3);
  packages[0].source = "A", packages[0].id = "x", packages[0].name = "first";
  packages[1].source = "B", packages[1].id = "x", packages[1].name = "second";
  packages[2].source = "B", packages[2].id = "x", packages[2].name = "third";
  struct Case {
    std::string source;
    std::string id;
    std::string name;
  };
  // Source and id are both compared exactly, so a change of letter case finds nothing.
  for (const auto& c : std::vector<Case>{{"B", "x", "second"}, {"A", "x", "first"}, {"b", "x", ""}, {"A", "X", ""}}) {
    const auto* found = find_package(packages, c.source, c.id);
    EXPECT_EQ(found ? found->name : "", c.name) << c.source << " " << c.id;
  }
  // Looks by id alone, whatever the source, and so gives the first of the three.
  EXPECT_EQ(take_package(packages, "x")->name, "first");
  EXPECT_FALSE(take_package(packages, "y"));
}

// One line per package: the fields a reading could get wrong, then each
// version with its number of files and a "b" when beta.
std::vector<std::string> described(const std::vector<CatalogPackage>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) {
    // The parts are id, name, author, kind, folder, tags, versions and latest. For example
    // "p|Synth|Maker||Maker - VST - Synth||1.0:1:7 latest 1.0" has no kind and no tags, and one
    // version 1.0 with one file and a size of 7.
    std::string line = p.id + "|" + p.name + "|" + p.author + "|" + p.kind + "|" + p.folder + "|";
    for (const auto& tag : p.tags) line += tag + ",";
    line += "|";
    for (const auto& v : p.versions)
      line += v.version + (v.beta ? "b" : "") + ":" + std::to_string(v.files.size()) + ":" + std::to_string(v.size) + " ";
    out.push_back(line + "latest " + p.latest);
  }
  return out;
}

// Texts written by hand, as a serialiser never writes them: members twice,
// members of other types, members in any order, unknown members holding
// what looks like catalog data, deep nesting and numbers at the edges. The
// last of a repeated member counts, a member of another type counts as
// absent.
TEST(VornCatalog, ReadsEveryTextAsItsParsedTree) {
  const std::string sha = "\"sha256\": \"" + digest + "\"";
  const std::string file = "{\"url\": \"https://cdn.example/p.zip\", " + sha + ", \"size\": 7}";
  // The version is put in as raw JSON, so callers bring their own quotes: "\"1.0\"" is a text and
  // 2 is a number. The extra part comes after the assets, so a member repeated there is the last
  // one and counts.
  const auto version = [&](std::string text, std::string extra = "") {
    return "{\"version\": " + text + ", \"assets\": {\"universal\": " + file + "}" + extra + "}";
  };
  // The package text follows id and manufacturer, and the root text follows the list of packages.
  // Either can therefore repeat and override a member that came before it.
  const auto catalog = [](std::string package, std::string root = "") {
    return "{\"schema\": 1, \"packages\": [{\"id\": \"p\", \"manufacturer\": \"Maker\", " + package + "}]" + root + "}";
  };
  const std::string plain = "Maker - VST - Synth";
  struct Case {
    // The whole catalog as written. It is also the failure message, which identifies the row.
    std::string text;
    // The expected lines from described(). An empty list means the catalog was read but kept no
    // package, since a refused text would fail in the wrapper.
    std::vector<std::string> packages;
  };
  // A last member of the wrong type does not bring back the earlier one: a name followed by 5 is
  // no name, and the package goes. A null author falls back to the manufacturer, while an empty
  // one stays empty. The large version number becomes "1.2345678901234567e+19" and sorts below
  // 2.5, so the text is compared and not the value. An sdk asset is not a file in this format,
  // hence two files for version 3. The 5000 nested arrays must be read past under an unknown
  // member.
  const std::vector<Case> cases = {
      {catalog("\"name\": \"A\", \"name\": \"Synth\", \"versions\": [" + version("\"1.0\"") + "]"),
       {"p|Synth|Maker||" + plain + "||1.0:1:7 latest 1.0"}},
      {catalog("\"name\": \"Synth\", \"name\": 5, \"versions\": [" + version("\"1.0\"") + "]"), {}},
      {catalog("\"versions\": [" + version("\"1.0\"") + "], \"folder\": \"X - VST - Y\", \"name\": \"Synth\""),
       {"p|Synth|Maker||X - VST - Y||1.0:1:7 latest 1.0"}},
      {catalog("\"name\": \"Synth\", \"author\": null, \"kind\": [\"effect\"], \"versions\": [" + version("2") + "]"),
       {"p|Synth|Maker||" + plain + "||2:1:7 latest 2"}},
      {catalog("\"name\": \"Synth\", \"author\": \"\", \"versions\": [" + version("true") + "]"),
       {"p|Synth|||" + plain + "||true:1:7 latest true"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" + version("\"1.0\"") + "], \"versions\": [" + version("\"2.0\"") +
               "]"),
       {"p|Synth|Maker||" + plain + "||2.0:1:7 latest 2.0"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" + version("\"1.0\"") + "], \"versions\": {}"), {}},
      {catalog("\"name\": \"Synth\", \"tags\": [\"a\", [\"b\"], {\"c\": \"d\"}, 3, \"e\"], \"versions\": [" +
               version("\"1\"") + "]"),
       {"p|Synth|Maker||" + plain + "|a,e,|1:1:7 latest 1"}},
      {catalog("\"name\": \"Synth\", \"tags\": [\"a\"], \"tags\": \"b\", \"versions\": [" + version("\"1\"") + "]"),
       {"p|Synth|Maker||" + plain + "||1:1:7 latest 1"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" + version("\"1\"", ", \"yanked\": true, \"yanked\": false") + ", " +
               version("\"2\"", ", \"yanked\": false, \"yanked\": true") + ", " +
               version("\"3\"", ", \"yanked\": \"true\"") + "]"),
       {"p|Synth|Maker||" + plain + "||3:1:7 1:1:7 latest 3"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" + version("\"1\"", ", \"version\": null") + ", " +
               version("\"2\"", ", \"channel\": 5") + ", " + version("\"3\"", ", \"channel\": \"\"") + ", " +
               version("\"4\"", ", \"channel\": \"beta\", \"channel\": \"stable\"") + "]"),
       {"p|Synth|Maker||" + plain + "||4:1:7 3b:1:7 2:1:7 latest 4"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" +
               version("\"1\"", ", \"assets\": {\"universal\": " + file + ", \"universal\": {\"url\": 1, " + sha + "}}") +
               ", " + version("\"2\"", ", \"assets\": 3") + ", " +
               version("\"3\"", ", \"assets\": {\"arm32\": " + file + ", \"arm64\": " + file + ", \"sdk\": " + file + "}") +
               "]"),
       {"p|Synth|Maker||" + plain + "||3:2:7 latest 3"}},
      {catalog("\"name\": \"Synth\", \"versions\": [" +
               version("12345678901234567890", ", \"assets\": {\"universal\": {\"url\": \"https://cdn.example/p.zip\", " +
                                                   sha + ", \"size\": 18446744073709551615}}") +
               ", " +
               version("2.5", ", \"assets\": {\"universal\": {\"url\": \"https://cdn.example/p.zip\", " + sha +
                                  ", \"size\": 1.7e19}}") +
               ", " +
               version("-3", ", \"assets\": {\"universal\": {\"size\": 9, \"url\": \"https://cdn.example/p.zip\", " +
                                 sha + ", \"size\": -1}}") +
               "]"),
       {"p|Synth|Maker||" + plain +
        "||2.5:1:17000000000000000000 1.2345678901234567e+19:1:0 -3:1:0 latest 2.5"}},
      {catalog("\"name\": \"Synth\", \"extra\": {\"name\": \"No\", \"versions\": [" + version("\"9\"") +
                   "]}, \"versions\": [" + version("\"1\"", ", \"more\": [[[{\"version\": \"8\"}]]]") + "]",
               ", \"extra\": {\"schema\": 2, \"packages\": []}"),
       {"p|Synth|Maker||" + plain + "||1:1:7 latest 1"}},
      {"{\"schema\": 1, \"packages\": [[{\"id\": \"p\", \"name\": \"Synth\", \"manufacturer\": \"Maker\", \"versions\": [" +
           version("\"1\"") + "]}], {\"id\": \"q\", \"name\": \"Q\", \"manufacturer\": \"M\", \"versions\": [" +
           version("\"1\"") + "]}], \"packages\": [], \"schema\": 2, \"schema\": 1}",
       {}},
      {"{\"packages\": [], \"packages\": [{\"id\": \"q\", \"name\": \"Q\", \"manufacturer\": \"M\", \"versions\": [" +
           version("\"1\"") + "]}], \"schema\": 1, \"deep\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
       {"q|Q|M||M - VST - Q||1:1:7 latest 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(described(vorn(c.text)), c.packages) << c.text;

  // The refusals of the whole text, also when the last of a repeated
  // member is the wrong one.
  for (const std::string text : {"{\"schema\": 1, \"packages\": [], \"packages\": 1}",
                                 "{\"schema\": 1, \"schema\": 2, \"packages\": []}", "1", "\"x\"", "null", "[]"}) {
    const auto got = formats::parse_vorn_catalog(text, "Mine", std::nullopt);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "not a Velmora catalog (schema 1)") << text;
  }
}

// A text that is not JSON is refused with the JSON reader's own reason,
// whatever was read before the fault.
TEST(VornCatalog, NotJsonGivesTheReadersReason) {
  // Covers faults in different places: a cut-off text, bytes after the end, invalid UTF-8, an
  // encoded surrogate, a raw control character, a trailing comma and a comment. The numbers 1e400
  // and -1e999 are well-formed but too large for a double, which the library reports as an error
  // of its own.
  const std::vector<std::string> texts = {
      "",
      "{\"schema\": 1, \"packages\": [",
      "{\"schema\": 1, \"packages\": []} x",
      "{\"schema\": 1, \"packages\": [{\"name\": \"\xc3\x28\"}]}",
      "{\"schema\": 1, \"packages\": [{\"name\": \"\xed\xa0\x80\"}]}",
      "{\"schema\": 1e400, \"packages\": []}",
      "{\"schema\": 1, \"packages\": [{\"versions\": [{\"version\": -1e999}]}]}",
      "{\"schema\": 1, \"packages\": [{\"name\": \"a\u0001\"}]}",
      "{\"schema\": 1, \"packages\": [], }",
      "{\"schema\": 1, \"packages\": [] /* note */}",
      "{\"schema\": 1, \"packages\": [" + std::string(3000, '{') + "]}",
  };
  for (const auto& text : texts) {
    std::string reason;
    // Takes the expected reason from the library at run time, so the test does not depend on the
    // wording of its messages. Catching the base exception matters, because a number out of range
    // is not a parse error by type.
    try {
      const json parsed = json::parse(text);
      // Reports a row that turns out to be valid JSON, for which no reason could be compared.
      ADD_FAILURE() << "parsed as " << parsed.type_name() << ": " << text;
    } catch (const json::exception& fault) {
      reason = "catalog is not valid JSON: " + json_fault_text(fault);
    }
    const auto got = formats::parse_vorn_catalog(text, "Mine", std::nullopt);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), reason) << text;
  }
}

// The community format read from texts written by hand, as for the
// product's own format above.
TEST(OpenMpcCatalog, ReadsEveryTextAsItsParsedTree) {
  const std::string f =
      "{\"url\": \"https://cdn.example/x.zip\", \"sha256\": \"" + digest + "\", \"size\": 7}";
  // Offers the three kinds of asset together, so the files in the result depend on the version's
  // other fields alone.
  const std::string all = "\"assets\": {\"sdk\": " + f + ", \"armv7\": " + f + ", \"aarch64\": " + f + "}";
  // Puts quotes around the version itself, unlike the helper for the other format. The fields go
  // in as raw JSON and may repeat a member.
  const auto version = [&](std::string version, std::string fields) {
    return "{\"version\": \"" + version + "\", " + fields + ", " + all + "}";
  };
  const std::string verb = "\"vst2\": {\"folder\": \"Maker - VST - Verb\"}";
  const auto catalog = [](std::string plugin) { return "{\"plugins\": [{" + plugin + "}]}"; };
  const std::string named = "\"id\": \"o\", \"name\": \"Verb\", \"author\": \"Au\", ";
  // Writes files as codes: "3" for 32-bit, "6" for 64-bit and "v" for vornOnly. So "1:36,3v,6v,"
  // is version 1 with a shared file and two marked files for one CPU each.
  const auto describe = [](const std::vector<CatalogPackage>& packages) {
    std::vector<std::string> out;
    for (const auto& p : packages) {
      std::string line = p.id + "|" + p.name + "|" + p.author + "|" + p.manufacturer + "|" + p.kind + "|" +
                         p.homepage + "|" + p.folder + "|";
      for (const auto& v : p.versions) {
        line += v.version + ":";
        for (const auto& file : v.files)
          line += std::string(file.arm32 ? "3" : "") + (file.arm64 ? "6" : "") + (file.vornOnly ? "v" : "") + ",";
        line += " ";
      }
      out.push_back(line);
    }
    return out;
  };
  // The result when nothing in the row changes the outcome: the manufacturer taken from the
  // author, no homepage, and the three files of version 1.
  const std::string verb_line = "o|Verb|Au|Au|effect||Maker - VST - Verb|1:36,3,6, ";
  struct Case {
    std::string text;
    std::vector<std::string> packages;
  };
  // A repeated manifest is replaced whole, so a "vst2" in the first one is lost and the portable
  // layout decides, giving "3v,6v". The text "true" does not count as true: as gen2_only it leaves
  // the 32-bit files in, and as the manifest's vst2 it leaves just the shared file. A real
  // gen2_only gives "6,6". With two lists of versions the last alone is read, so the other folder
  // in the first list has no effect.
  const std::vector<Case> cases = {
      {catalog(named + "\"kind\": \"tool\", \"kind\": \"effect\", \"versions\": [" + version("1", verb) + "]"),
       {verb_line}},
      {catalog(named + "\"kind\": \"effect\", \"kind\": 5, \"versions\": [" + version("1", verb) + "]"), {}},
      {catalog(named + "\"kind\": \"effect\", \"distribution\": 5, \"versions\": [" + version("1", verb) + "]"),
       {verb_line}},
      {catalog(named + "\"kind\": \"effect\", \"distribution\": \"release\", \"distribution\": \"source\", "
                       "\"versions\": [" + version("1", verb) + "]"),
       {}},
      {catalog("\"versions\": [" + version("1", verb) +
               "], \"homepage\": \"\", \"repo\": \"me/verb\", \"name\": \"Verb\", \"id\": \"o\", \"kind\": \"instrument\""),
       {"o|Verb|||instrument|https://github.com/me/verb|Maker - VST - Verb|1:36,3,6, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("1", "\"vst2\": true, \"manifest\": {\"skin\": \"Maker - VST - Verb\", \"manufacturer\": \"Mk\"}") +
               "]"),
       {"o|Verb|Au|Mk|effect||Maker - VST - Verb|1:36,3,6, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("1", "\"manifest\": {\"vst2\": true}, \"manifest\": {\"layout\": \"portable\", \"skin\": "
                            "\"Maker - VST - Verb\"}") +
               "]"),
       {"o|Verb|Au|Au|effect||Maker - VST - Verb|1:36,3v,6v, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("1", "\"vst2\": {\"folder\": \"X - VST - Y\"}, \"vst2\": false, \"manifest\": {\"skin\": "
                            "\"Maker - VST - Verb\", \"vst2\": \"true\"}") +
               "]"),
       {"o|Verb|Au|Au|effect||Maker - VST - Verb|1:36, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("2", verb + ", \"gen2_only\": true, \"gen2_only\": \"true\"") + ", " +
               version("1", verb + ", \"gen2_only\": true") + "]"),
       {"o|Verb|Au|Au|effect||Maker - VST - Verb|2:36,3,6, 1:6,6, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("2", "\"vst2\": {\"folder\": \"Other - VST - Verb\"}") + ", " + version("1", verb) + "]"),
       {"o|Verb|Au|Au|effect||Other - VST - Verb|2:36,3,6, "}},
      {catalog(named + "\"kind\": \"effect\", \"versions\": [" +
               version("2", "\"vst2\": {\"folder\": \"Other - VST - Verb\"}") + "], \"versions\": [" +
               version("1", verb) + "]"),
       {verb_line}},
      {"{\"plugins\": [{" + named + "\"kind\": \"effect\", \"versions\": [" + version("1", verb) +
           "]}], \"plugins\": [], \"x\": " + std::string(4000, '[') + std::string(4000, ']') + "}",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(openmpc(c.text)), c.packages) << c.text;
  // Valid JSON whose last "plugins" is not a list, or whose root is not an object, gets the fixed
  // refusal without a reader's reason.
  for (const std::string text : {"{\"plugins\": 1}", "{\"plugins\": [], \"plugins\": {}}", "[]", "\"plugins\""}) {
    const auto got = formats::parse_openmpc_catalog(text, "Open MPC");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "not an Open MPC catalog") << text;
  }
  for (const std::string text : {"{\"plugins\": [", "{\"plugins\": [{\"name\": \"\xc3\x28\"}]}", "{\"plugins\": [1e400]}"}) {
    const auto got = formats::parse_openmpc_catalog(text, "Open MPC");
    ASSERT_FALSE(got) << text;
    // Both formats must report text that is not JSON in the same words, so the other parser serves
    // as the reference here.
    EXPECT_EQ(got.error(), formats::parse_vorn_catalog(text, "Mine", std::nullopt).error()) << text;
  }
}

}  // namespace
}  // namespace velmora::catalog
