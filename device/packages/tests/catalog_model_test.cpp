// The routines both catalog readers share, where a reader's table cannot
// show them: digest texts, version lookups, and that a refused package file
// leaves the version untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/core/json.h"
#include "device/packages/catalog_model.h"

namespace {

using vorn::CatalogPackage;
using vorn::CatalogVersion;
using vorn::Json;

TEST(CatalogModel, Sha256HexIsExactly64LowerCaseDigits) {
    EXPECT_TRUE(vorn::isSha256Hex(std::string(64, 'a')));
    EXPECT_TRUE(vorn::isSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(vorn::isSha256Hex(""));
    EXPECT_FALSE(vorn::isSha256Hex(std::string(64, 'A')));
    EXPECT_FALSE(vorn::isSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(vorn::isSha256Hex(std::string(65, 'a')));
    EXPECT_FALSE(vorn::isSha256Hex(std::string(63, 'a') + "g"));
}

CatalogPackage withVersions(std::vector<std::pair<std::string, bool>> list) {
    CatalogPackage p;
    for (auto& [text, beta] : list) {
        CatalogVersion v;
        v.version = text;
        v.beta = beta;
        p.versions.push_back(v);
    }
    return p;
}

TEST(CatalogModel, LatestVersionSkipsBetaUnlessAsked) {
    const CatalogPackage p = withVersions({{"2.0", true}, {"1.5", false}, {"1.0", false}});
    ASSERT_NE(p.latestVersion(false), nullptr);
    EXPECT_EQ(p.latestVersion(false)->version, "1.5");
    EXPECT_EQ(p.latestVersion(true)->version, "2.0");
    EXPECT_EQ(withVersions({{"2.0", true}}).latestVersion(false), nullptr);
    EXPECT_EQ(CatalogPackage().latestVersion(true), nullptr);
}

TEST(CatalogModel, FindVersionMatchesTheTextExactly) {
    const CatalogPackage p = withVersions({{"1.0.0", false}, {"1.0", true}});
    ASSERT_NE(p.findVersion("1.0"), nullptr);
    EXPECT_TRUE(p.findVersion("1.0")->beta);
    EXPECT_EQ(p.findVersion("1.0.0"), &p.versions[0]);
    EXPECT_EQ(p.findVersion("1"), nullptr);
    EXPECT_EQ(p.findVersion("v1.0"), nullptr);
}

// A refusal must leave nothing behind for the next attempt with another
// package file: each case fails at a different step.
TEST(CatalogModel, RefusedAssetLeavesTheVersionAlone) {
    const std::string good(64, 'a');
    const struct {
        const char* json;
        const char* base;
    } refused[] = {
        {R"({"url":"http://h/x.zip","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","size":5})", ""},
        {R"({"url":"https://h/x.zip","sha256":"aa","size":5})", ""},
        {R"({"url":"../x.zip","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":5})", "/b"},
        {R"("https://h/x.zip")", ""},
    };
    for (const auto& r : refused) {
        Json asset;
        ASSERT_TRUE(Json::parse(r.json, asset)) << r.json;
        CatalogVersion v;
        v.version = "1";
        v.sha256 = "kept";
        v.size = 77;
        EXPECT_FALSE(vorn::readAsset(asset, v, r.base)) << r.json;
        EXPECT_EQ(v.url, "");
        EXPECT_EQ(v.localFile, "");
        EXPECT_EQ(v.sha256, "kept");
        EXPECT_EQ(v.size, 77u);
    }
}

TEST(CatalogModel, FinishPackageNeedsIdFolderAndVersions) {
    CatalogPackage full = withVersions({{"1", false}, {"2", false}});
    full.id = "p";
    full.folder = "A - VST - B";
    std::vector<CatalogPackage> list;
    for (auto change : {+[](CatalogPackage& p) { p.id.clear(); }, +[](CatalogPackage& p) { p.folder.clear(); },
                        +[](CatalogPackage& p) { p.versions.clear(); }}) {
        CatalogPackage p = full;
        change(p);
        vorn::finishPackage(std::move(p), list);
        EXPECT_TRUE(list.empty());
    }
    vorn::finishPackage(CatalogPackage(full), list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].versions[0].version, "2");
}

}  // namespace
