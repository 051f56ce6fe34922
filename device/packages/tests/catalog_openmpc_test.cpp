// The Open MPC community catalog, read for both CPU kinds: one table of
// catalogs and what each read appends, seen through one view per row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/packages/catalog_openmpc.h"
#include "device/packages/tests/catalog_views.h"

namespace {

using namespace catalog_test;

std::string catalog(const std::string& plugins) { return R"({"plugins":[)" + plugins + "]}"; }

// A plugin object with its fields and release objects.
std::string plugin(const std::string& fields, const std::string& releases) {
    return "{" + fields + R"(,"versions":[)" + releases + "]}";
}
const std::string kFx = R"("id":"p","name":"Boom","kind":"effect","author":"Ann")";
std::string fx(const std::string& releases) { return plugin(kFx, releases); }

// One release; `assets` is the inside of the assets object, `extra` further
// members (a leading comma each).
std::string rel(const std::string& version, const std::string& assets, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","assets":{)" + assets + "}" + extra + "}";
}
std::string sdk(const std::string& sha = kShaA) { return R"("sdk":)" + asset("https://h/sdk.zip", sha, "10"); }
const std::string kArmv7 = R"("armv7":)" + asset("https://h/v7.zip", kShaB, "7");
const std::string kAarch64 = R"("aarch64":)" + asset("https://h/a64.zip", kShaC, "8");
std::string folder(const std::string& name) { return R"(,"vst2":{"folder":")" + name + "\"}"; }
const std::string kBoom = folder("Acme - VST - Boom");
std::string manifest(const std::string& members) { return R"(,"manifest":{)" + members + "}"; }
// A release that passes everything.
std::string good(const std::string& version) { return rel(version, sdk(), kBoom); }

std::vector<Case> cases() {
    const std::string bad = "not an Open MPC catalog";
    const std::string sdkFile = "p: 1 https://h/sdk.zip A 10";
    const std::string v7File = "p: 1 https://h/v7.zip B 7";
    const std::string a64File = "p: 1 https://h/a64.zip C 8";
    return {
        // The document.
        {"InvalidJson", R"({"plugins":[1,]})", ids, "error: catalog is not valid JSON: unexpected character at byte 14"},
        {"TopLevelArray", "[]", ids, "error: " + bad},
        {"PluginsObject", R"({"plugins":{}})", ids, "error: " + bad},
        {"PluginsMissing", R"({"packages":[]})", ids, "error: " + bad},
        {"EmptyPlugins", catalog(""), ids, "-"},
        {"NonObjectsSkipped", catalog(R"(1,"x",[],null,)" + fx(good("1"))), ids, "p"},
        {"CatalogOrderKept",
         catalog(plugin(R"("id":"b","kind":"effect")", good("1")) + "," +
                 plugin(R"("id":"a","kind":"instrument")", good("1"))),
         ids, "b | a"},

        // Which plugins count.
        {"KindCaseMatters", catalog(plugin(R"("id":"p","kind":"Effect")", good("1"))), ids, "-"},
        {"KindMidiSkipped", catalog(plugin(R"("id":"p","kind":"midi")", good("1"))), ids, "-"},
        {"KindMissingSkipped", catalog(plugin(R"("id":"p")", good("1"))), ids, "-"},
        {"KindNotTextSkipped", catalog(plugin(R"("id":"p","kind":1)", good("1"))), ids, "-"},
        {"InstrumentKept",
         catalog(plugin(R"("id":"p","name":"Boom","kind":"instrument","summary":"S","license":"GPL",)"
                        R"("homepage":"https://x","screenshot":"https://x/s.png")",
                        good("1"))),
         meta, "p: Boom;instrument;S;GPL;https://x;https://x/s.png"},
        {"SourceDistributionSkipped", catalog(plugin(kFx + R"(,"distribution":"source")", good("1"))), ids, "-"},
        {"ReleaseDistributionKept", catalog(plugin(kFx + R"(,"distribution":"release")", good("1"))), ids, "p"},
        {"DistributionNotTextMeansRelease", catalog(plugin(kFx + R"(,"distribution":2)", good("1"))), ids, "p"},
        {"EmptyIdDropped", catalog(plugin(R"("kind":"effect")", good("1"))), ids, "-"},
        {"NoReleaseLeftDropped",
         catalog(fx(rel("1", sdk(), kBoom + R"(,"yanked":true)") + "," + rel("2", "", kBoom)) + "," +
                 plugin(R"("id":"q","kind":"effect")", "")),
         ids, "-"},

        // Homepage and tags.
        {"RepoGivesHomepage", catalog(plugin(kFx + R"(,"homepage":"","repo":"o/n")", good("1"))), meta,
         "p: Boom;effect;;;https://github.com/o/n;"},
        {"RepoWithoutHomepageKey", catalog(plugin(kFx + R"(,"repo":"o/n")", good("1"))), meta,
         "p: Boom;effect;;;https://github.com/o/n;"},
        {"HomepageWinsOverRepo", catalog(plugin(kFx + R"(,"homepage":"https://x","repo":"o/n")", good("1"))), meta,
         "p: Boom;effect;;;https://x;"},
        {"NoHomepageNoRepo", catalog(plugin(kFx + R"(,"repo":7)", good("1"))), meta, "p: Boom;effect;;;;"},
        {"TagsCutAtTwelve",
         catalog(plugin(kFx + R"(,"tags":["a","b","c","d","e","f","g","h","i",1,")" + std::string(41, 'x') +
                            R"(","j","k","l","m"])",
                        good("1"))),
         tags, "p: a,b,c,d,e,f,g,h,i,j,k,l"},

        // Package files for this CPU.
        {"SdkOnBoth", catalog(fx(rel("1", sdk(), kBoom))), files, sdkFile},
        {"SdkWithoutVst2Mark", catalog(fx(rel("1", sdk(), manifest(R"("skin":"Acme - VST - Boom")")))), files,
         sdkFile},
        {"SdkBeforeCpuFile", catalog(fx(rel("1", sdk() + "," + kArmv7 + "," + kAarch64, kBoom))), files, sdkFile},
        {"Armv7PlainDropped", catalog(fx(rel("1", kArmv7, manifest(R"("skin":"Acme - VST - Boom")")))), ids, "-"},
        {"Armv7WithManifestVst2",
         catalog(fx(rel("1", kArmv7, manifest(R"("vst2":true,"skin":"Acme - VST - Boom")")))), files, v7File, "-"},
        {"Armv7WithVst2Object", catalog(fx(rel("1", kArmv7, kBoom))), files, v7File, "-"},
        {"Armv7WithVst2True",
         catalog(fx(rel("1", kArmv7, R"(,"vst2":true)" + manifest(R"("skin":"Acme - VST - Boom")")))), files,
         v7File, "-"},
        {"Armv7Portable",
         catalog(fx(rel("1", kArmv7, manifest(R"("layout":"portable","skin":"Acme - VST - Boom")")))), files,
         v7File, "-"},
        {"LayoutCaseMatters",
         catalog(fx(rel("1", kArmv7, manifest(R"("layout":"Portable","skin":"Acme - VST - Boom")")))), ids, "-"},
        {"Vst2FalseIsNoMark",
         catalog(fx(rel("1", kArmv7, R"(,"vst2":false)" + manifest(R"("vst2":"yes","skin":"Acme - VST - Boom")")))),
         ids, "-"},
        {"Aarch64WithVst2", catalog(fx(rel("1", kAarch64, kBoom))), files, "-", a64File},
        {"EachCpuItsOwn", catalog(fx(rel("1", kArmv7 + "," + kAarch64, kBoom))), files, v7File, a64File},
        {"BadSdkFallsBackToCpuFile", catalog(fx(rel("1", sdk("XYZ") + "," + kArmv7 + "," + kAarch64, kBoom))), files,
         v7File, a64File},
        {"OldKeysIgnored",
         catalog(fx(rel("1", R"("arm32":)" + asset("https://h/x.zip", kShaA) + R"(,"universal":)" +
                                 asset("https://h/u.zip", kShaA),
                        kBoom))),
         ids, "-"},
        {"OnlyNetworkAddresses",
         catalog(fx(rel("1", R"("sdk":)" + asset("pkgs/x.zip", kShaA) + R"(,"armv7":)" +
                                 asset("http://h/x.zip", kShaB),
                        kBoom))),
         ids, "-"},
        {"UpperCaseDigestStoredLower", catalog(fx(rel("1", R"("sdk":)" + asset("https://h/sdk.zip", "AB" + kShaA.substr(2)), kBoom))),
         files, "p: 1 https://h/sdk.zip ab" + kShaA.substr(2) + " 0"},
        {"HugeSizeSaturates", catalog(fx(rel("1", R"("sdk":)" + asset("https://h/sdk.zip", kShaA, "1e999"), kBoom))),
         files, "p: 1 https://h/sdk.zip A 18446744073709551615"},
        {"NegativeSizeIsZero", catalog(fx(rel("1", R"("sdk":)" + asset("https://h/sdk.zip", kShaA, "-3.5"), kBoom))),
         files, "p: 1 https://h/sdk.zip A 0"},

        // Releases.
        {"Gen2OnlyOnNewDevicesOnly", catalog(fx(rel("2", sdk(), kBoom + R"(,"gen2_only":true)") + "," + good("1"))),
         versions, "p: 1", "p: 2 1"},
        {"YankedDroppedOnBoth",
         catalog(fx(rel("2", sdk(), kBoom + R"(,"yanked":true)") + "," + good("1") + "," +
                    rel("0", sdk(), kBoom + R"(,"yanked":"yes")"))),
         versions, "p: 1 0"},
        {"NewestFirstWithBeta",
         catalog(fx(good("1.0") + "," + rel("1.10", sdk(), kBoom + R"(,"channel":"beta")") + "," + good("1.9") + "," +
                    rel("1.9", sdk(kShaB), kBoom))),
         versions, "p: 1.10* 1.9 1.0"},
        {"StableOnlyExactly",
         catalog(fx(rel("3", sdk(), kBoom + R"(,"channel":"Stable")") + "," +
                    rel("2", sdk(), kBoom + R"(,"channel":"stable")") + "," + rel("1", sdk(), kBoom + R"(,"channel":"")"))),
         versions, "p: 3* 2 1*"},
        {"VersionAnyScalar",
         catalog(fx(R"({"version":2,"assets":{)" + sdk() + "}" + kBoom + R"(},{"assets":{)" + sdk() + "}" + kBoom +
                    R"(},{"version":{},"assets":{)" + sdk() + "}" + kBoom + "}")),
         versions, "p: 2"},
        {"DateAndNotes", catalog(fx(rel("1", sdk(), kBoom + R"(,"date":"2026-02-03","notes":"N")"))), notes,
         "p: 1[2026-02-03;N]"},
        {"LatestSkipsBeta",
         catalog(fx(rel("2.0", sdk(), kBoom + R"(,"channel":"beta")") + "," + good("1.5") + "," + good("1.0"))),
         latest, "p: 1.5/2.0"},

        // The plugin folder.
        {"FolderFromVst2", catalog(fx(good("1"))), folders, "p=Acme - VST - Boom"},
        {"FolderFromSkin",
         catalog(fx(rel("1", sdk(), R"(,"vst2":{})" + manifest(R"("skin":"Skin - VST - Boom")")))), folders,
         "p=Skin - VST - Boom"},
        {"EmptyVst2FolderTakesSkin",
         catalog(fx(rel("1", sdk(), folder("") + manifest(R"("skin":"Skin - VST - Boom")")))), folders,
         "p=Skin - VST - Boom"},
        {"Vst2FolderBeforeSkin",
         catalog(fx(rel("1", sdk(), kBoom + manifest(R"("skin":"Skin - VST - Boom")")))), folders,
         "p=Acme - VST - Boom"},
        {"NoFolderDropped", catalog(fx(rel("1", sdk(), R"(,"vst2":true)"))), ids, "-"},
        {"BadFoldersDropped",
         catalog(fx(rel("4", sdk(), folder("Boom")) + "," + rel("3", sdk(), folder(".Acme - VST - Boom")) + "," +
                    rel("2", sdk(), folder("Acme - VST - Bo/om")) + "," +
                    rel("1", sdk(), folder("Acme - VST - " + std::string(115, 'x'))))),
         ids, "-"},
        {"FirstKeptReleaseFixesFolder",
         catalog(fx(rel("1", sdk(), kBoom) + "," + rel("2", sdk(), folder("Other - VST - Boom")) + "," + good("3"))),
         versions, "p: 3 1"},
        {"DroppedReleaseFixesNothing",
         catalog(fx(rel("2", "", folder("Other - VST - Boom")) + "," + rel("1", sdk(), kBoom))), folders,
         "p=Acme - VST - Boom"},
        {"Gen2OnlyReleaseFixesFolderOnNewDevices",
         catalog(fx(rel("2", sdk(), folder("New - VST - Boom") + R"(,"gen2_only":true)") + "," + good("1"))),
         folders, "p=Acme - VST - Boom", "p=New - VST - Boom"},

        // Manufacturer and author.
        {"ManufacturerFromFirstReleaseNamingOne",
         catalog(fx(rel("3", sdk(), kBoom) + "," + rel("2", sdk(), kBoom + manifest(R"("manufacturer":"Acme")")) +
                    "," + rel("1", sdk(), kBoom + manifest(R"("manufacturer":"Later")")))),
         people, "p: Acme/Ann"},
        {"ManufacturerOfDroppedReleaseIgnored",
         catalog(fx(rel("2", sdk(), kBoom + R"(,"gen2_only":true)" + manifest(R"("manufacturer":"New")")) + "," +
                    rel("1", sdk(), kBoom + manifest(R"("manufacturer":"Old")")))),
         people, "p: Old/Ann", "p: New/Ann"},
        {"ManufacturerFallsBackToAuthor", catalog(fx(good("1"))), people, "p: Ann/Ann"},
        {"NoAuthorNoManufacturer", catalog(plugin(R"("id":"p","kind":"effect")", good("1"))), people, "p: /"},
    };
}

class OpenMpcCatalog : public ::testing::TestWithParam<std::tuple<Case, vorn::CpuKind>> {};

TEST_P(OpenMpcCatalog, Reads) {
    const auto& [c, cpu] = GetParam();
    const Read r = runReader(
        [&](std::vector<CatalogPackage>& list, std::string& error) {
            return vorn::parseOpenMpcCatalog(c.catalog, "Community", cpu, list, error);
        },
        "Community", "");
    for (const CatalogPackage& p : r.packages) {
        EXPECT_TRUE(p.kind == "effect" || p.kind == "instrument") << p.kind;
        for (const CatalogVersion& v : p.versions) EXPECT_EQ(v.localFile, "");
    }
    EXPECT_EQ(show(r, c.view), expected(c, cpu)) << c.catalog;
}

INSTANTIATE_TEST_SUITE_P(Table, OpenMpcCatalog,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(vorn::kCpuArm32, vorn::kCpuArm64)),
                         caseName);

}  // namespace
