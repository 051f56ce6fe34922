// The catalog commands up to the drive: the page's JSON of the merged
// catalog and every refusal of the version and CPU choice.
#include "desktop/commands/catalog_commands.h"

#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using nlohmann::ordered_json;
using velmora::testing::call;
using velmora::testing::failed;

// The keys in the order in which the object holds them. ordered_json keeps insertion order through
// a parse, so comparing this list checks the written order as well as which keys are present.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every version here passes through catalog::finish_version, so fields a test sets on the returned
// record, such as minVorn or notes, are put in after that step.
catalog::CatalogVersion version_of(std::string text, std::vector<catalog::PackageFile> files, bool beta = false) {
  catalog::CatalogVersion v;
  v.version = std::move(text);
  v.beta = beta;
  v.files = std::move(files);
  return catalog::finish_version(std::move(v));
}

// A downloadable file: it has an address and no local path (the nullopt). A local file is the
// reverse, with an empty address and a path, and the tests spell it out where they need one.
catalog::PackageFile file(bool arm32, bool arm64, bool vorn_only = false) {
  return {"https://cdn.test/p.zip", std::string(64, 'a'), std::nullopt, 10, arm32, arm64, vorn_only};
}

TEST(CatalogJson, RecordsKeepTheirKeyOrderAndWriteMarksOnlyWhenSet) {
  velmora::testing::TempFolder dir;
  velmora::testing::CapturingApp app({dir / "data", dir / "config", dir / "logs"});
  // AppState takes the log folder first and the data folder second, while the app above gets data,
  // config, logs.
  auto state = std::make_shared<AppState>(dir / "logs", dir / "data");
  state->catalog = catalog::client::make_catalog_context(dir / "data");
  catalog::CatalogPackage p;
  p.source = "Olvo Plugins";
  p.id = "olvo-quellis";
  p.name = "Quellis";
  p.folder = "Olvo Plugins - VST - Quellis";
  p.bundled = true;
  p.presets = {"Init"};
  p.latest = "1.0.0";
  // The size of 10 is the length of the text written to q.zip below, and the file is there before
  // the first catalog_get.
  p.versions = {version_of("1.0.0", {{"", std::string(64, 'a'), dir / "q.zip", 10, true, false, false}})};
  // Starts as a copy of the included package and then loses its marks, so the two key lists differ
  // only through what is changed here. It never enters the catalog; package_to_json gets it
  // directly.
  catalog::CatalogPackage plain = p;
  plain.id = "x";
  plain.bundled = false;
  plain.presets.clear();
  plain.versions = {version_of("1.0.0", {file(true, false), file(false, true)})};
  plain.versions[0].minVorn = "0.3.0";
  state->catalog->included_packages.replace({p});
  app.manage(state);
  velmora::testing::write_file(dir / "q.zip", "0123456789");
  const auto answer = call(app, "catalog_get");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto view = ordered_json::parse(answer.json);
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"gen", "time", "errors", "packages"}));
  // An ASSERT, because the next lines index entry 0 of a const JSON value, which is undefined when
  // the array is empty.
  ASSERT_EQ(view["packages"].size(), 1u);
  EXPECT_EQ(keys_of(view["packages"][0]),
            (std::vector<std::string>{"source", "id", "name", "manufacturer", "author", "kind", "summary", "license",
                                      "homepage", "screenshot", "folder", "tags", "versions", "latest", "bundled",
                                      "presets"}));
  // One local file for one CPU: "local" comes last, and neither "minVorn" nor "needsCpu" is
  // written. "url" stays even though the address is empty.
  EXPECT_EQ(keys_of(view["packages"][0]["versions"][0]),
            (std::vector<std::string>{"version", "beta", "date", "notes", "size", "url", "sha256", "arch", "local"}));
  const auto other = catalog::package_to_json(plain);
  EXPECT_EQ(keys_of(other["versions"][0]), (std::vector<std::string>{"version", "beta", "date", "notes", "size", "url",
                                                                      "sha256", "minVorn", "arch", "needsCpu"}));
  // The version's CPUs are those of its files together: one file has arm32 only and the other
  // arm64 only, so both are true and "needsCpu" is written too.
  EXPECT_EQ(other["versions"][0]["arch"], (ordered_json{{"arm32", true}, {"arm64", true}}));
  EXPECT_FALSE(other.contains("bundled") || other.contains("presets") || other.contains("installed"));
  // Without its file the included package is still listed, marked unavailable.
  std::filesystem::remove(dir / "q.zip");
  // Same app and same records as in the first call; only the zip is gone. The new "unavailable"
  // key therefore shows that the file is looked for at each call.
  const auto without = call(app, "catalog_get");
  ASSERT_TRUE(without.ok) << without.json;
  const auto missing = ordered_json::parse(without.json)["packages"][0];
  EXPECT_EQ(keys_of(missing),
            (std::vector<std::string>{"source", "id", "name", "manufacturer", "author", "kind", "summary", "license",
                                      "homepage", "screenshot", "folder", "tags", "versions", "latest", "bundled",
                                      "unavailable", "presets"}));
  EXPECT_EQ(missing["unavailable"], true);

  // A CPU text other than arm32 or arm64 is refused before the install lock.
  auto lock = state->try_install_lock();
  // Held until the test ends, so a command that gets as far as the install lock answers busy.
  ASSERT_TRUE(lock);
  // The CPU text is compared with its case, so "ARM64" is refused. The raw string needs its own
  // delimiter because the message holds a closing bracket followed by a quote.
  EXPECT_EQ(call(app, "catalog_install_to_drive", {{"source", "S"}, {"id", "x"}, {"drive", "/media/a"}, {"arch", "ARM64"}}),
            failed(R"x({"code":"invalid_input","message":"unknown CPU \"ARM64\" (arm32 or arm64)"})x"));
  // Without a CPU text the call reaches the lock. Busy comes back although the catalog has no
  // source "S", so the lock is tried before the package is looked up.
  EXPECT_EQ(call(app, "catalog_install_to_drive", {{"source", "S"}, {"id", "x"}, {"drive", "/media/a"}}),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
}

// catalog_get writes its answer straight from the records; the text must be
// the one the JSON tree of the view gives, escapes and all.
TEST(CatalogJson, TheAnswerTextIsTheTreesText) {
  catalog::client::CatalogView view;
  // The largest 64-bit value: a writer that went through a signed integer or a double would print
  // another number.
  view.gen = 18446744073709551615ull;
  view.time = "2027-01-15T08:00:00Z";
  view.errors = {{"S \"q\"", "offline, showing the last copy (x)", "download", {{"cached", true}, {"status", 503}}},
                 {"T", "not loaded yet", "not_loaded", ordered_json::object()}};
  catalog::CatalogPackage p;
  p.source = "This MPC (Stick)";
  p.id = "p";
  // Characters that JSON must escape (quote, backslash, control characters), then 0x7f, which it
  // may leave as it is; both writers have to decide alike.
  p.name = "Synth \"Pro\" \\ tab\there\nline \x01\x1f\x7f";
  p.manufacturer = "M\xc3\xbcller \xe2\x80\x94 \xf0\x9f\x8e\xb9";
  // Not valid UTF-8: 0xc3 needs a continuation byte and 0x28 is none, and 0xff never occurs. The
  // library's dump throws on such bytes by default, so both ways must handle them, and with the
  // same result.
  p.author = "broken \xc3\x28 \xff end";
  p.summary = "/slash/ </script>";
  p.folder = "M - VST - Synth";
  p.tags = {"a", "\xe2\x82\xac", ""};
  p.latest = "1.0.0";
  // The three versions cover separate files for each CPU, a local beta file of size 0, and a file
  // with the vorn_only mark.
  p.versions = {version_of("1.0.0", {file(true, false), file(false, true)}),
                version_of("0.9", {{"", std::string(64, 'b'), "/d/x.zip", 0, true, true, false}}, true),
                version_of("0.8", {file(false, true, true)})};
  p.versions[0].minVorn = "0.3.0";
  p.versions[0].notes = "line one\r\nline two";
  // Sets the optional marks that p leaves out, so the comparison covers both the written and the
  // omitted form of each.
  catalog::CatalogPackage q;
  q.source = "Olvo Plugins";
  q.id = "olvo-quellis";
  q.name = "Quellis";
  q.installed = "0.1.0";
  q.bundled = true;
  q.unavailable = true;
  q.presets = {"Init", "Pad \"1\""};
  q.versions = {version_of("1.0.0", {file(true, true)})};
  // The empty list comes first, then two packages, which also need a comma between them. The
  // errors stay filled in both rounds; the check after the loop empties them.
  for (const auto& packages : {std::vector<catalog::CatalogPackage>{}, std::vector<catalog::CatalogPackage>{p, q}}) {
    view.packages = packages;
    EXPECT_EQ(catalog_view_text(view), ordered_json_text(catalog_view_json(view)));
  }
  view.errors.clear();
  EXPECT_EQ(catalog_view_text(view), ordered_json_text(catalog_view_json(view)));
}

TEST(CatalogChoice, TheVersionAndFileOrWhyNot) {
  catalog::CatalogPackage p;
  p.name = "Synth";
  // Newest first: a beta for both CPUs, a stable version split by CPU, an arm32 file marked
  // vorn_only, and a plain arm32 file.
  p.versions = {version_of("2.0.0", {file(true, true)}, true), version_of("1.1.0", {file(true, false), file(false, true)}),
                version_of("1.0.0", {file(true, false, true)}), version_of("0.9.0", {file(true, false)})};
  struct Case {
    std::optional<std::string_view> version, cpu;
    std::string outcome;  // chosen "version arm32 arm64", or the refusal's JSON
  };
  // With no version, or an empty one, the beta 2.0.0 is passed over and 1.1.0 is taken; its two
  // files then need a CPU, and "arm64" picks the second, giving "1.1.0 0 1". Asking for 2.0.0 by
  // name does allow the beta, and its single file needs no CPU.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       R"({"code":"invalid_input","message":"Synth 1.1.0 comes as separate packages for 32-bit and 64-bit MPCs: choose the CPU","params":{"needsCpu":true}})"},
      {std::nullopt, "arm64", "1.1.0 0 1"},
      {"", "arm32", "1.1.0 1 0"},
      {"2.0.0", std::nullopt, "2.0.0 1 1"},
      {"3.0.0", std::nullopt, R"({"code":"invalid_input","message":"Synth has no version 3.0.0 in the catalog"})"},
      {"0.9.0", "arm64", R"({"code":"invalid_input","message":"Synth 0.9.0 has no package for arm64"})"},
      {"1.0.0", std::nullopt,
       R"({"code":"bad_package","message":"Synth 1.0.0 is an older Open MPC package that only Velmora can install: install it over Wi-Fi","params":{"reason":"vorn_only"}})"},
  };
  for (const auto& c : cases) {
    auto got = catalog_version_error(p, c.version, c.cpu);
    // A choice and a refusal become one string, so a case that ends the wrong way shows the actual
    // answer in the failure message. The CPU flags print as 0 or 1.
    const std::string outcome = got ? got->first.version + " " + std::to_string(got->second.arm32) + " " +
                                          std::to_string(got->second.arm64)
                                    : error_to_json(got.error()).dump();
    EXPECT_EQ(outcome, c.outcome) << c.version.value_or("-") << " " << c.cpu.value_or("-");
  }
  catalog::CatalogPackage betas = p;
  // Only the beta 2.0.0 is left, so a call that names no version has nothing to fall back on.
  betas.versions = {p.versions[0]};
  EXPECT_EQ(catalog_version_error(betas, std::nullopt, std::nullopt).error().message, "Synth has no stable version");
}

}  // namespace
}  // namespace velmora::commands
