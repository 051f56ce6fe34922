// The catalog refresh against the loopback HTTPS stand-in, with a clock
// the test sets: the cache's freshness, last copies, the merge and state.json.
#include "desktop/catalog/refresh.h"

#include <gtest/gtest.h>

#include "desktop/catalog/tests/transfer_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::catalog::client {
namespace {

using nlohmann::json;
using test::TransferTest;
using velmora::testing::StandInAnswer;
using velmora::testing::write_file;

// A catalog of the product's format; a local one names its files relative
// to its folder.
std::string catalog_of(std::vector<json> packages, bool local = false) {
  // The list is taken by value, so the defaults are filled into this copy and the caller's
  // packages stay as they were.
  for (auto& p : packages) {
    if (!p.contains("manufacturer")) p["manufacturer"] = "Maker";
    if (!p.contains("versions"))
      p["versions"] = json::array({{{"version", p.value("v", "1.0.0")},
                                    {"assets", {{"universal", {{"url", (local ? "" : "https://cdn.example/") + p["id"].get<std::string>() + ".zip"},
                                                               {"sha256", std::string(64, 'a')}, {"size", 10}}}}}}});
    // "v" belongs to this helper and not to the catalog format, so it must be gone before the text
    // is made. Erasing an absent key does nothing.
    p.erase("v");
  }
  return json{{"schema", 1}, {"packages", packages}}.dump();
}

CatalogSource source(std::string name, std::string path, bool enabled = true) {
  return {std::move(name), "https://catalog.test" + path, SourceKind::Vorn, enabled};
}

// Runs each test on a clock that stands still until the test moves it, with one context whose
// cache folder carries the state from one refresh to the next.
class Refresh : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be asked for
    // here before the context is made.
    if (IsSkipped()) return;
    // The clock reads now_ at each call, so assigning now_ moves the time. It holds this fixture's
    // address, which is why TearDown replaces it before the fixture is gone.
    testing::set_clock([this] { return now_; });
    ctx_ = context();
  }
  void TearDown() override { testing::set_clock({}); }

  // Gives "source:id@latest" in the view's own order, so a comparison checks the sorting as well
  // as the content.
  std::vector<std::string> ids(const CatalogView& view) {
    std::vector<std::string> out;
    for (const auto& p : view.packages) out.push_back(p.source + ":" + p.id + "@" + p.latest);
    return out;
  }

  // In seconds since 1970; this start is 2027-01-15T08:00:00Z, the time the first test expects in
  // the view.
  std::int64_t now_ = 1'800'000'000;
  std::shared_ptr<CatalogContext> ctx_;
};

// Tells a fetch from a cache hit in two ways: the number of requests at the server, and the
// generation, which rises by one with a fetch and stays put otherwise.
TEST_F(Refresh, AFreshCacheIsUsedUntilTheSourcesOrTheHourChange) {
  server().answer("/a.json", StandInAnswer::bytes(catalog_of({{{"id", "a"}, {"name", "Alpha"}}})));
  server().answer("/b.json", StandInAnswer::bytes(catalog_of({{{"id", "b"}, {"name", "Beta"}}})));
  // The disabled source has no answer on the server, and the two requests counted below show that
  // it is not asked.
  const std::vector<CatalogSource> ab = {source("A", "/a.json"), source("B", "/b.json"), source("Off", "/off.json", false)};
  // The same two addresses in the other order. That alone makes the cache stale, as the second
  // step shows with no time passed.
  const std::vector<CatalogSource> ba = {ab[1], ab[0]};
  auto first = refresh_catalogs(*ctx_, ab, RefreshMode::CacheIfFresh, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->gen, 1u);
  EXPECT_EQ(first->time, "2027-01-15T08:00:00Z");
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"A:a@1.0.0", "B:b@1.0.0"}));
  EXPECT_EQ(server().requests().size(), 2u);
  struct Step {
    // Seconds since the last fetch, not since the step before.
    std::int64_t later;
    const std::vector<CatalogSource>* sources;
    RefreshMode mode;
    bool fetches;
  };
  // Exactly 3600 seconds is still fresh and 3601 is not. Fetch ignores a fresh cache and CacheOnly
  // makes no request. Steps two, four and five fetch, so the generation goes from 1 to 4.
  const std::vector<Step> steps = {
      {3600, &ab, RefreshMode::CacheIfFresh, false}, {0, &ba, RefreshMode::CacheIfFresh, true},
      {0, &ba, RefreshMode::CacheIfFresh, false},    {3601, &ba, RefreshMode::CacheIfFresh, true},
      {0, &ba, RefreshMode::Fetch, true},            {0, &ba, RefreshMode::CacheOnly, false},
  };
  std::uint64_t gen = 1;
  std::int64_t base = now_;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The log is emptied for each step so that the count covers this refresh alone.
    server().clear_log();
    now_ = base + steps[i].later;
    auto view = refresh_catalogs(*ctx_, *steps[i].sources, steps[i].mode, std::nullopt);
    ASSERT_TRUE(view) << i;
    // The expected generation and the base time move only with a fetch; a cache hit must not make
    // the cache any younger.
    if (steps[i].fetches) {
      ++gen;
      base = now_;
    }
    EXPECT_EQ(server().requests().size(), steps[i].fetches ? 2u : 0u) << i;
    EXPECT_EQ(view->gen, gen) << i;
  }
  // A state from more than a minute ahead is not fresh.
  now_ = base - 61;
  server().clear_log();
  // The local gen is not raised here, so state.json below holds gen + 1, which is 5.
  EXPECT_EQ(refresh_catalogs(*ctx_, ba, RefreshMode::CacheIfFresh, std::nullopt)->gen, gen + 1);

  // state.json: two-blank indent, keys in order.
  const auto text = velmora::testing::read_file(ctx_->cache_dir / "catalog/state.json");
  EXPECT_TRUE(text.starts_with("{\n  \"gen\": " + std::to_string(gen + 1) + ",\n  \"time\": ")) << text;
  std::vector<std::string> keys;
  // ordered_json keeps the order of the file. The plain json type sorts its keys and would hide a
  // wrong order.
  const auto state = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gen", "time", "fetchedAt", "urls", "errors"}));
}

TEST_F(Refresh, AFailingSourceShowsItsLastCopy) {
  server().answer("/a.json", StandInAnswer::bytes(catalog_of({{{"id", "a"}, {"name", "Alpha"}}})));
  // No answer is set for /never.json, so "New" fails in both refreshes and has no copy to fall
  // back on.
  const std::vector<CatalogSource> sources = {source("A", "/a.json"), source("New", "/never.json")};
  ASSERT_TRUE(refresh_catalogs(*ctx_, sources, RefreshMode::Fetch, std::nullopt));
  // Replaces the good answer after the first refresh has stored it, so the package seen next can
  // come only from the stored copy.
  server().answer("/a.json", StandInAnswer::bytes("", 503));
  auto view = refresh_catalogs(*ctx_, sources, RefreshMode::Fetch, std::nullopt);
  ASSERT_TRUE(view);
  EXPECT_EQ(ids(*view), std::vector<std::string>{"A:a@1.0.0"});
  ASSERT_EQ(view->errors.size(), 2u);
  EXPECT_EQ(view->errors[0].source, "A");
  EXPECT_EQ(view->errors[0].code, "download");
  EXPECT_TRUE(view->errors[0].message.starts_with("offline, showing the last copy (")) << view->errors[0].message;
  // "cached" marks an error behind which a last copy is shown; the error of "New" below must lack
  // it.
  EXPECT_EQ(view->errors[0].params["cached"], true);
  EXPECT_EQ(view->errors[0].params["host"], "catalog.test");
  // Never fetched and unreachable: one error only, none "not loaded".
  EXPECT_EQ(view->errors[1].source, "New");
  EXPECT_EQ(view->errors[1].code, "download");
  EXPECT_FALSE(view->errors[1].params.contains("cached"));

  // A second context with a cache folder of its own, where nothing was stored. CacheOnly may not
  // fetch, so both sources are reported as not loaded instead of failing the call.
  auto other = context();
  other->cache_dir = ctx_->cache_dir / "elsewhere";
  auto empty = refresh_catalogs(*other, sources, RefreshMode::CacheOnly, std::nullopt);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->errors.size(), 2u);
  for (const auto& e : empty->errors) {
    EXPECT_EQ(e.code, "not_loaded");
    EXPECT_EQ(e.message, "not loaded yet");
  }
  EXPECT_TRUE(empty->packages.empty());
}

TEST_F(Refresh, TheMergeOfDriveSourcesAndTheMakersList) {
  // Each package tries one rule. The first two claim an "olvo-" id or the maker's name and are
  // dropped. Tessarel is newer than the included one but names the maker as manufacturer, so it
  // loses; Wisp, equally new under "Maker", wins. Fen ties with the included version, and Dup
  // meets its name again in B and on the drive.
  server().answer("/a.json", StandInAnswer::bytes(catalog_of({
                                 {{"id", "olvo-ambrel"}, {"name", "Fake Ambrel"}},
                                 {{"id", "x"}, {"name", "Quellis"}, {"manufacturer", "Olvo Plugins"}},
                                 {{"id", "olvo-tessarel"}, {"name", "T"}, {"manufacturer", "Olvo Plugins"}, {"v", "1.1.0"}},
                                 {{"id", "zed"}, {"name", "zed"}},
                                 {{"id", "dup"}, {"name", "Dup"}},
                                 {{"id", "olvo-wisp"}, {"name", "Wisp"}, {"v", "1.1.0"}},
                                 {{"id", "olvo-fen"}, {"name", "Fen"}},
                             })));
  // "dup2" shares the name and manufacturer of A's "dup" but not its id, so it is the name that
  // makes them the same package.
  server().answer("/b.json", StandInAnswer::bytes(catalog_of({{{"id", "dup2"}, {"name", "Dup"}}, {{"id", "m"}, {"name", "Mid"}}})));
  CatalogPackage maker;
  maker.source = maker_source_name;
  maker.id = "olvo-tessarel";
  maker.name = "T";
  maker.folder = "Olvo Plugins - VST - T";
  maker.bundled = true;
  maker.latest = "1.0.0";
  CatalogVersion v;
  v.version = "1.0.0";
  maker.versions = {v};
  // The copies keep version 1.0.0 and the bundled mark. Wisp and Fen keep the name "T" as well,
  // since only their id and folder are changed.
  CatalogPackage quellis = maker;
  quellis.id = "olvo-quellis";
  quellis.name = "Quellis";
  quellis.folder = "Olvo Plugins - VST - Quellis";
  CatalogPackage wisp = maker;
  wisp.id = "olvo-wisp";
  wisp.folder = "Olvo Plugins - VST - Wisp";
  CatalogPackage fen = maker;
  fen.id = "olvo-fen";
  fen.folder = "Olvo Plugins - VST - Fen";
  ctx_->included_packages.replace({maker, quellis, wisp, fen});

  velmora::testing::TempFolder drive;
  // The drive's own catalog names its files relative to its folder, hence the local form.
  write_file(drive / ".velmora/local-catalog/index.json",
             catalog_of({{{"id", "olvo-quellis"}, {"name", "Quellis"}, {"manufacturer", "Olvo Plugins"}, {"v", "2.0.0"}},
                         {{"id", "mine"}, {"name", "Dup"}}},
                        true));
  const std::vector<CatalogSource> sources = {source("A", "/a.json"), source("B", "/b.json")};
  // The drive's label becomes part of the source name, "This MPC (Stick)". After the maker's
  // packages the rest is expected by name across all sources: Dup, Mid, Quellis, Wisp, zed.
  auto view = refresh_catalogs(*ctx_, sources, RefreshMode::Fetch, DriveRef{drive.path(), "Stick"});
  ASSERT_TRUE(view) << view.error().message;
  // Sources lose the maker's folders and ids, the drive's catalog keeps
  // them and beats every source ("Dup"); its 2.0.0 Quellis and A's 1.1.0 of
  // an included id beat the included 1.0.0; an equal version stays the
  // maker's, first, and the source's copy goes.
  EXPECT_EQ(ids(*view), (std::vector<std::string>{"Olvo Plugins:olvo-tessarel@1.0.0", "Olvo Plugins:olvo-fen@1.0.0",
                                                   "This MPC (Stick):mine@1.0.0", "B:m@1.0.0",
                                                   "This MPC (Stick):olvo-quellis@2.0.0", "A:olvo-wisp@1.1.0",
                                                   "A:zed@1.0.0"}));
  // Packages that lose in the merge are dropped without an error.
  EXPECT_TRUE(view->errors.empty());

  // A linked ".velmora" is not read, and nothing is reported.
  velmora::testing::TempFolder linked;
  // The link leads to the folder that was read just above, so the catalog behind it is good and
  // the link itself is the one reason to pass it over.
  ASSERT_TRUE(velmora::testing::make_folder_link(drive / ".velmora", linked / ".velmora"));
  // CacheOnly takes the copies stored by the refresh above, so the sources add no errors of their
  // own.
  auto through_link = refresh_catalogs(*ctx_, sources, RefreshMode::CacheOnly, DriveRef{linked.path(), "Link"});
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->errors.empty());
  for (const auto& p : through_link->packages) EXPECT_NE(p.source, "This MPC (Link)");
}

TEST_F(Refresh, InstalledVersionsComeByFolderElseFromTheFirstPluginOfAnId) {
  server().answer("/a.json", StandInAnswer::bytes(catalog_of({{{"id", "a"}, {"name", "Alpha"}},
                                                              {{"id", "b"}, {"name", "Beta"}},
                                                              {{"id", "c"}, {"name", "Charlie"}},
                                                              {{"id", "d"}, {"name", "Delta"}},
                                                              {{"id", "e"}, {"name", "Echo"}}})));
  velmora::testing::TempFolder drive;
  // Folder, plugin.json id and version. Plugins are taken in folder order,
  // letter case ignored: "a - VST - C1" before "B - VST - C2".
  const std::vector<std::tuple<std::string, std::string, std::string>> plugins = {
      {"Maker - VST - Alpha", "", "1.0"}, {"Zed - VST - Old Beta", "b", "0.9"}, {"B - VST - C2", "c", "3"},
      {"a - VST - C1", "c", "2"},         {"Maker - VST - Delta", "", "4"},    {"A - VST - D other", "d", "5"},
  };
  // The list above is not in folder order: C2 is written before C1, so the order of writing cannot
  // give the expected answer.
  for (const auto& [folder, id, version] : plugins)
    write_file(drive / "VST2 Plugins" / folder / "plugin.json", json{{"name", "P"}, {"manufacturer", "M"}, {"id", id}, {"version", version}}.dump());
  const std::vector<CatalogSource> sources = {source("A", "/a.json")};
  auto view = refresh_catalogs(*ctx_, sources, RefreshMode::Fetch, DriveRef{drive.path(), "Stick"});
  ASSERT_TRUE(view) << view.error().message;
  std::vector<std::string> installed;
  for (const auto& p : view->packages) installed.push_back(p.id + "=" + p.installed.value_or("-"));
  // Alpha and Delta are found by folder though their plugin.json has no id, and Delta's 4 beats
  // the 5 of an earlier folder with id "d". Beta is found by id alone. For "c" the folder "a - VST
  // - C1" comes first and gives 2; an order that heeds letter case would give 3. Echo has neither.
  EXPECT_EQ(installed, (std::vector<std::string>{"a=1.0", "b=0.9", "c=2", "d=4", "e=-"}));
}

TEST(CacheState, ADefectAnywhereGivesTheEmptyState) {
  // Every field differs from its default, so one lost in the round trip shows.
  const CacheState full{3, "t", 9, {"u"}, {{"S", "m", "download", {{"cached", true}}}}};
  EXPECT_EQ(parse_cache_state(cache_state_text(full)), full);
  // Each text has a single defect: a repeated key, even deep inside params, a wrong type, a
  // negative or broken number, or an error without its source. The whole state is then given up,
  // not just the bad field.
  const std::vector<std::string> broken = {
      R"({"gen": 1, "gen": 2})", R"({"gen": -1})",         R"({"gen": 1.5})",
      R"({"urls": [1]})",        R"({"errors": [{"message": "m"}]})", R"({"errors": [{"source": "s", "message": "m", "code": 5}]})",
      R"({"time": 5})",          R"([])",                 R"({"errors": [{"source": "s", "message": "m", "params": {"a": 1, "a": 2}}]})",
  };
  for (const auto& text : broken) EXPECT_EQ(parse_cache_state(text), CacheState{}) << text;
  // Absent fields and unknown keys are no defects: the generation is kept and the rest takes its
  // defaults.
  const auto partial = parse_cache_state(R"({"gen": 4, "other": [1], "errors": [{"source": "s", "message": "m"}]})");
  EXPECT_EQ(partial.gen, 4u);
  ASSERT_EQ(partial.errors.size(), 1u);
  EXPECT_EQ(partial.errors[0].code, "");
  // Missing params become an empty object and not null.
  EXPECT_EQ(partial.errors[0].params, json::object());
}

}  // namespace
}  // namespace velmora::catalog::client
