/*
 * Tests the reading of the manifest of included packages, first from text with parse_manifest and
 * then from a folder with load_manifest, which also compares the file's digest. The helpers build
 * a manifest that is accepted as it stands, and the refusal cases each apply one change to it, so
 * a refusal can be traced to that change. The last test reads the manifest that ships with the app
 * against the digest built into it. An edit to either one alone makes that test fail.
 */
#include "desktop/catalog/bundled_manifest.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::catalog::bundled {
namespace {

using nlohmann::json;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// An entry with just the members the cases below start from. Summary, license, date, author,
// presets and tags are left out, so the accepted cases also show that these are optional. The
// folder is made from the name, so different names give different folders.
json entry(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"manufacturer", "Olvo Plugins"},
          {"folder", "Olvo Plugins - VST - " + name},
          {"version", "1.2.0"},
          {"kind", "effect"},
          {"file", id + ".zip"},
          {"sha256", std::string(64, 'a')},
          {"size", 1000},
          {"arch", {"arm32"}}};
}

// Numbers the packages from 1, giving p-1 with name P1, p-2 with P2 and so on; ids and folders are
// therefore distinct at any count, and the 64-package case meets no duplicate.
json manifest_of(std::size_t count) {
  json packages = json::array();
  for (std::size_t i = 1; i <= count; ++i) packages.push_back(entry("p-" + std::to_string(i), "P" + std::to_string(i)));
  return {{"schema", 1}, {"packages", packages}};
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_string(digest);
}

TEST(BundledManifest, EveryRuleRefusesWithItsTextAndTheReasonBadManifest) {
  using Change = std::function<void(json&)>;
  // Counts packages from 1, as the refusal texts do: item(3, ...) changes index 2 and is reported
  // as "bundled package 3". The inner lambda copies its values because it is called long after the
  // arguments are gone.
  auto item = [](std::size_t n, std::string key, json value) -> Change {
    return [=](json& m) { m["packages"][n - 1][key] = value; };
  };
  struct Case {
    Change change;
    std::string refusal;  // empty: accepted
  };
  // Limits are tested on both sides: 64 and 65 packages, sizes 734003200 and 734003201, licenses
  // of 40 and 41 bytes. The last two cases show that neither a folder nor an id may repeat, and
  // that the text names the id of the later package.
  const std::vector<Case> cases = {
      {[](json& m) { m = manifest_of(65); }, "the bundled manifest must list 1 to 64 packages"},
      {[](json& m) { m["packages"] = json::array(); }, "the bundled manifest must list 1 to 64 packages"},
      {[](json& m) { m = manifest_of(64); }, ""},
      {[](json& m) { m.erase("packages"); }, "the bundled manifest has no packages"},
      {[](json& m) { m["packages"] = json::object(); }, "the bundled manifest has no packages"},
      {[](json& m) { m["schema"] = 1.0; }, "the bundled manifest is not schema 1"},
      {[](json& m) { m["schema"] = "1"; }, "the bundled manifest is not schema 1"},
      {[](json& m) { m["schema"] = 2; }, "the bundled manifest is not schema 1"},
      {[](json& m) { m = json::array({m}); }, "the bundled manifest is not schema 1"},
      {item(3, "kind", "Instrument"), "bundled package 3: unknown kind \"Instrument\""},
      {item(3, "kind", "instrument"), ""},
      {item(2, "size", 0), "bundled package 2: \"size\" is invalid"},
      {item(2, "size", -5), "bundled package 2: \"size\" is invalid"},
      {item(2, "size", 1.5), "bundled package 2: \"size\" is invalid"},
      {item(2, "size", 734003201), "bundled package 2: \"size\" is invalid"},
      {item(2, "size", "1000"), "bundled package 2: \"size\" is invalid"},
      {item(2, "size", 734003200), ""},
      {item(1, "arch", {"universal"}), "bundled package 1: \"arch\" names no CPU"},
      {item(1, "arch", "arm32"), "bundled package 1: \"arch\" names no CPU"},
      {item(1, "arch", {5, "arm64"}), ""},
      {item(1, "arch", json::array({"arm64"})), ""},
      {item(1, "arch", json::array({"x86"})), "bundled package 1: \"arch\" names no CPU"},
      {item(1, "id", "P-1"), "bundled package 1: the id \"P-1\" is not lower-case letters, digits and -"},
      {item(1, "file", "a/b.zip"), "bundled package 1: \"a/b.zip\" is not a .zip file name"},
      {item(1, "file", "../b.zip"), "bundled package 1: \"../b.zip\" is not a .zip file name"},
      {item(1, "file", "b.zip.txt"), "bundled package 1: \"b.zip.txt\" is not a .zip file name"},
      {item(1, "file", "X.ZIP"), ""},
      {item(3, "name", "  \t "), "bundled package 3: \"name\" is missing"},
      {item(3, "name", 7), "bundled package 3: \"name\" is missing"},
      {item(1, "summary", "one\ntwo"), "bundled package 1: \"summary\" is invalid"},
      {item(1, "summary", "\u0085 trimmed, Unicode blanks included \u3000"), ""},
      {item(1, "license", std::string(41, 'l')), "bundled package 1: \"license\" is invalid"},
      {item(1, "license", std::string(40, 'l')), ""},
      {item(1, "date", 20261220), ""},
      {item(1, "sha256", std::string(64, 'A')), "bundled package 1: \"sha256\" is not 64 lower-case hex digits"},
      {item(1, "sha256", std::string(63, 'a')), "bundled package 1: \"sha256\" is not 64 lower-case hex digits"},
      {item(1, "id", "p_1"), "bundled package 1: the id \"p_1\" is not lower-case letters, digits and -"},
      {item(1, "id", std::string(81, 'p')), "bundled package 1: \"id\" is invalid"},
      {item(1, "folder", "Quellis"), "bundled package 1: \"Quellis\" is not a plugin folder name"},
      {[](json& m) { m["packages"][1] = "P2"; }, "bundled package 2: not an object"},
      {item(3, "folder", "Olvo Plugins - VST - P1"), "the bundled manifest lists p-3 twice"},
      {item(3, "id", "p-1"), "the bundled manifest lists p-1 twice"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh manifest, so changes do not add up; three packages are needed
    // because cases address entries 1 to 3.
    json m = manifest_of(3);
    c.change(m);
    // Going through dump() keeps the number types: 1.0 is written with its fraction and still
    // arrives as a non-integer, which the schema case depends on.
    auto read = parse_manifest(m.dump(), "/res/olvo-plugins");
    if (c.refusal.empty()) {
      // The streamed parts are evaluated just when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read) << m.dump().substr(0, 200) << ": " << read.error().message;
      continue;
    }
    ASSERT_FALSE(read) << c.refusal;
    EXPECT_EQ(read.error().code, ErrorCode::BadPackage);
    EXPECT_EQ(read.error().message, c.refusal);
    EXPECT_EQ(read.error().params, (json{{"reason", "bad_manifest"}})) << c.refusal;
  }
  auto not_json = parse_manifest("{\"schema\":1,", "/res");
  ASSERT_FALSE(not_json);
  // The rest of the message is the JSON parser's own wording, so just the start is compared.
  EXPECT_TRUE(not_json.error().message.starts_with("the bundled manifest is not valid JSON: ")) << not_json.error().message;
}

TEST(BundledManifest, AnAcceptedEntryBecomesAnIncludedPackage) {
  json m = manifest_of(2);
  // The first package gets the optional members and the second stays bare, so that the second can
  // show the defaults, such as its author and its missing arm64.
  auto& first = m["packages"][0];
  // Eleven presets, the eighth too long at 41 bytes. That one is skipped without using a place, so
  // "8" becomes the eighth kept preset and "9" and "10" fall beyond the limit.
  first["presets"] = {"1", "2", "3", "4", "5", "6", "7", std::string(41, 'x'), "8", "9", "10"};
  // The number among the tags is passed over and does not refuse the package.
  first["tags"] = {"lo-fi", 5, "tape"};
  first["arch"] = {"arm64", "arm32"};
  first["summary"] = "  Crunch.  ";
  first["author"] = "Someone";
  first["date"] = "2026-12-20";
  first["license"] = "MIT";
  auto read = parse_manifest(m.dump(), "/res/olvo-plugins");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  const CatalogPackage& p = (*read)[0];
  EXPECT_EQ(p.source, "Olvo Plugins");
  EXPECT_EQ(p.id, "p-1");
  EXPECT_EQ(p.name, "P1");
  EXPECT_EQ(p.folder, "Olvo Plugins - VST - P1");
  EXPECT_EQ(p.author, "Someone");
  EXPECT_EQ((*read)[1].author, "Olvo Plugins");
  EXPECT_EQ(p.summary, "Crunch.");
  EXPECT_EQ(p.license, "MIT");
  EXPECT_EQ(p.presets, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(p.tags, (std::vector<std::string>{"lo-fi", "tape"}));
  EXPECT_TRUE(p.bundled);
  EXPECT_EQ(p.latest, "1.2.0");
  EXPECT_TRUE(p.homepage.empty() && p.screenshot.empty() && !p.installed);
  ASSERT_EQ(p.versions.size(), 1u);
  const CatalogVersion& v = p.versions[0];
  EXPECT_EQ(v.version, "1.2.0");
  EXPECT_EQ(v.date, "2026-12-20");
  ASSERT_EQ(v.files.size(), 1u);
  // The local path is the folder given to parse_manifest joined with the entry's file name; the
  // file need not exist for this.
  EXPECT_EQ(v.files[0].local, std::filesystem::path("/res/olvo-plugins/p-1.zip"));
  EXPECT_TRUE(v.files[0].url.empty());
  EXPECT_TRUE(v.arm32 && v.arm64 && !v.needsCpu && !v.beta);
  EXPECT_EQ(v.sha256, std::string(64, 'a'));
  EXPECT_EQ(v.size, 1000u);
  EXPECT_TRUE(v.local);
  EXPECT_FALSE((*read)[1].versions[0].arm64);
}

TEST(BundledManifest, TheFileMustBeTheOneTheBuildWasMadeWith) {
  TempFolder dir;
  velmora::testing::LogCapture log;
  const std::string text = manifest_of(2).dump(2);
  write_file(dir / "manifest.json", text);
  const std::string digest = sha256_hex(text);
  EXPECT_TRUE(load_manifest(dir.path(), digest));
  // The digest is compared in lower case.
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(load_manifest(dir.path(), upper));
  EXPECT_TRUE(log.lines().empty());

  std::string changed = text;
  // The first "P1" stands in the first package's folder name. Replacing one letter keeps the
  // length and the JSON valid, so the digest is what gives the change away.
  changed[changed.find("P1")] = 'Q';
  // Trailing blanks are still valid JSON, but the file is now longer than kManifestLimit. It must
  // be refused even though the expected digest below is that of the whole padded file.
  const std::string padded = text + std::string(kManifestLimit, ' ');
  for (const std::string& file : {changed, padded}) {
    // Lines from the round before would otherwise fail the comparison of the whole log below.
    log.sink().clear();
    write_file(dir / "manifest.json", file);
    auto refused = load_manifest(dir.path(), file == padded ? sha256_hex(padded) : digest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::BadPackage);
    EXPECT_EQ(refused.error().message,
              "the Olvo Plugins included with the app are damaged or were replaced; reinstall the app");
    EXPECT_EQ(refused.error().params, (json{{"reason", "damaged"}}));
    // The logged digest covers at most the first kManifestLimit bytes, which shows that reading
    // stops there.
    const std::string read_digest = sha256_hex(std::string_view(file).substr(0, kManifestLimit));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR vorndesk_core::catalog::bundled: the bundled Olvo Plugins manifest was "
                                       "changed expected=\"" + (file == padded ? sha256_hex(padded) : digest) +
                                       "\" actual=\"" + read_digest + "\""});
  }

  // A missing file is reported as a read error and not as a damaged one.
  std::filesystem::remove(dir / "manifest.json");
  auto missing = load_manifest(dir.path(), digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Io);
  EXPECT_TRUE(missing.error().message.starts_with("cannot read " + (dir / "manifest.json").string() + ": "));
}

TEST(BundledManifest, TheShippedManifestMatchesTheBuiltInDigest) {
  const std::filesystem::path shipped = VELMORA_OLVO_MANIFEST;
  // load_manifest takes a folder and looks for manifest.json in it, so the path from the build is
  // cut to its parent.
  auto read = load_manifest(shipped.parent_path(), built_in_manifest_digest());
  ASSERT_TRUE(read) << read.error().message;
  std::vector<std::string> ids;
  for (const auto& p : *read) ids.push_back(p.id);
  // The ids are compared in manifest order, so adding, removing or moving a shipped package means
  // changing this list too.
  EXPECT_EQ(ids, (std::vector<std::string>{"olvo-quellis", "olvo-ambrel", "olvompc-tessarel", "olvompc-grizzet"}));
  for (const auto& p : *read) EXPECT_TRUE(p.folder.starts_with("Olvo Plugins - VST - ")) << p.folder;
}

}  // namespace
}  // namespace velmora::catalog::bundled
