// The maker's catalog format, read for both CPU kinds: one table of catalogs
// and what each read appends, seen through one view per row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/packages/catalog_vorn.h"
#include "device/packages/tests/catalog_views.h"

namespace {

using namespace catalog_test;

const std::string kLocal = "/media/STICK/.velmora/catalog";

std::string catalog(const std::string& packages) { return R"({"schema":1,"packages":[)" + packages + "]}"; }

// One version object; `assets` is the inside of the assets object.
std::string ver(const std::string& version, const std::string& assets, const std::string& extra = "") {
    return R"({"version":)" + version + R"(,"assets":{)" + assets + "}" + extra + "}";
}
std::string uni(const std::string& sha = kShaA) {
    return R"("universal":)" + asset("https://h/u.zip", sha, "10");
}
std::string stable(const std::string& version) { return ver("\"" + version + "\"", uni()); }

// A package object with its fields and version objects.
std::string pkg(const std::string& fields, const std::string& versionObjects) {
    return "{" + fields + R"(,"versions":[)" + versionObjects + "]}";
}
const std::string kAcme = R"("id":"p","name":"Boom","manufacturer":"Acme")";
std::string acme(const std::string& versionObjects) { return pkg(kAcme, versionObjects); }
std::string withFolder(const std::string& folder) {
    return catalog(pkg(R"("id":"p","name":"Boom","folder":")" + folder + "\"", stable("1.0")));
}

// Twenty versions that rank as 2 or 1, each written differently and
// interleaved: enough for a sort that is not stable to reorder equals.
std::string manyEqualRanks(std::string& expectedOrder) {
    std::string objects, twos, ones;
    for (int i = 0; i < 20; ++i) {
        std::string text = (i % 2 ? "2" : "1");
        for (int k = 0; k < i / 2; ++k) text += ".0";
        objects += (i ? "," : "") + stable(text);
        (i % 2 ? twos : ones) += " " + text;
    }
    expectedOrder = "p:" + twos + ones;
    return catalog(acme(objects));
}

std::vector<Case> cases() {
    std::string manyOrder;
    const std::string many = manyEqualRanks(manyOrder);
    const std::string bad = "not a Velmora catalog (schema 1)";
    const std::string name127 = "Acme - VST - " + std::string(114, 'x');
    const std::string name128 = name127 + "x";
    const std::string assetPair = R"("arm32":)" + asset("https://h/32.zip", kShaB, "32") + R"(,"arm64":)" +
                                  asset("https://h/64.zip", kShaC, "64");
    return {
        // The document.
        {"InvalidJson", R"({"schema":1,"packages":[})", ids,
         "error: catalog is not valid JSON: unexpected character at byte 24"},
        {"EmptyText", "", ids, "error: catalog is not valid JSON: unexpected end at byte 0"},
        {"TopLevelArray", "[]", ids, "error: " + bad},
        {"SchemaAsText", R"({"schema":"1","packages":[]})", ids, "error: " + bad},
        {"SchemaTwo", R"({"schema":2,"packages":[]})", ids, "error: " + bad},
        {"SchemaMissing", R"({"packages":[]})", ids, "error: " + bad},
        {"PackagesObject", R"({"schema":1,"packages":{}})", ids, "error: " + bad},
        {"PackagesMissing", R"({"schema":1})", ids, "error: " + bad},
        {"SchemaOneAsFloat", R"({"schema":1.0,"packages":[]})", ids, "-"},
        {"EmptyPackages", catalog(""), ids, "-"},
        {"NonObjectsSkipped", catalog(R"(1,"x",null,[],)" + acme(stable("1.0"))), ids, "p"},
        {"CatalogOrderKept",
         catalog(pkg(R"("id":"b","name":"B","manufacturer":"M")", stable("1")) + "," +
                 pkg(R"("id":"a","name":"A","manufacturer":"M")", stable("1"))),
         folders, "b=M - VST - B | a=M - VST - A"},

        // Package fields.
        {"FieldsCopied",
         catalog(pkg(R"("id":"p","name":"Boom","manufacturer":"Acme","kind":"effect","summary":"S",)"
                     R"("license":"MIT","homepage":"https://x","screenshot":"https://x/s.png","extra":{})",
                     stable("1.0"))),
         meta, "p: Boom;effect;S;MIT;https://x;https://x/s.png"},
        {"WrongTypesCountAsAbsent",
         catalog(pkg(R"("id":"p","name":"Boom","manufacturer":"Acme","kind":1,"summary":[],"license":{})",
                     stable("1.0"))),
         meta, "p: Boom;;;;;"},
        {"EmptyIdDropped", catalog(pkg(R"("name":"Boom","manufacturer":"Acme")", stable("1.0"))), ids, "-"},
        {"EmptyNameDropped", catalog(pkg(R"("id":"p","name":"","manufacturer":"Acme")", stable("1.0"))), ids,
         "-"},
        {"NumericNameDropped", catalog(pkg(R"("id":"p","name":5,"manufacturer":"Acme")", stable("1.0"))), ids,
         "-"},
        {"AuthorDefaultsToManufacturer", catalog(acme(stable("1.0"))), people, "p: Acme/Acme"},
        {"EmptyAuthorStays", catalog(pkg(kAcme + R"(,"author":"")", stable("1.0"))), people, "p: Acme/"},
        {"AuthorGiven", catalog(pkg(kAcme + R"(,"author":"Jo")", stable("1.0"))), people, "p: Acme/Jo"},
        {"NoVersionsDropped", catalog(acme("")), ids, "-"},
        {"VersionsNotArrayDropped", catalog("{" + kAcme + R"(,"versions":{}})"), ids, "-"},

        // Folders.
        {"FolderFromManufacturerAndName", catalog(acme(stable("1.0"))), folders, "p=Acme - VST - Boom"},
        {"FolderDefaultIsCleaned",
         catalog(pkg(R"("id":"p","name":"Boom?","manufacturer":"Acme/Audio")", stable("1.0"))), folders,
         "p=AcmeAudio - VST - Boom"},
        {"NoManufacturerDropped", catalog(pkg(R"("id":"p","name":"Boom")", stable("1.0"))), ids, "-"},
        {"FolderGiven", withFolder("Other - VST - Thing"), folders, "p=Other - VST - Thing"},
        {"Folder127Bytes", withFolder(name127), folders, "p=" + name127},
        {"Folder128BytesDropped", withFolder(name128), ids, "-"},
        {"FolderLeadingDotDropped", withFolder(".Acme - VST - Boom"), ids, "-"},
        {"FolderStrippedCharDropped", withFolder("Acme: - VST - Boom"), ids, "-"},
        {"FolderSlashDropped", withFolder("x/../Acme - VST - Boom"), ids, "-"},
        {"FolderNulDropped", withFolder(R"(Acme - VST - Boom\u0000)"), ids, "-"},
        {"FolderWithoutMarkDropped", withFolder("Acme-VST-Boom"), ids, "-"},
        {"FolderWrongTypeTakesDefault", catalog(pkg(kAcme + R"(,"folder":7)", stable("1.0"))), folders,
         "p=Acme - VST - Boom"},

        // Tags.
        {"ThirteenTagsKeepTwelve",
         catalog(pkg(kAcme + R"(,"tags":["a","b","c","d","e","f","g","h","i","j","k","l","m"])", stable("1"))),
         tags, "p: a,b,c,d,e,f,g,h,i,j,k,l"},
        {"LongAndNumericTagsSkipped",
         catalog(pkg(kAcme + R"(,"tags":[")" + std::string(41, 'x') + R"(",7,")" + std::string(40, 'y') +
                         R"(",{},"a","b","c","d","e","f","g","h","i","j","k","l"])",
                     stable("1"))),
         tags, "p: " + std::string(40, 'y') + ",a,b,c,d,e,f,g,h,i,j,k"},
        {"TagsNotArray", catalog(pkg(kAcme + R"(,"tags":"synth")", stable("1"))), tags, "p:"},

        // Versions.
        {"NewestFirst", catalog(acme(stable("1.0") + "," + stable("1.10") + "," + stable("1.9"))), versions,
         "p: 1.10 1.9 1.0"},
        {"RepeatedVersionKeepsFirst",
         catalog(acme(stable("1.0") + "," + ver(R"("1.0")", uni(kShaB)))), files,
         "p: 1.0 https://h/u.zip A 10"},
        {"EqualRankKeepsCatalogOrder",
         catalog(acme(stable("1.0") + "," + stable("1.0.0") + "," + stable("1.0"))), versions,
         "p: 1.0 1.0.0 1.0"},
        {"ManyEqualRanksKeepCatalogOrder", many, versions, manyOrder},
        {"NumberVersionBecomesText", catalog(acme(ver("2", uni()) + "," + ver("1.5", uni()))), versions,
         "p: 2 1.5"},
        {"BoolVersionBecomesText", catalog(acme(ver("true", uni()))), versions, "p: true"},
        {"VersionMissingOrEmptyDropped",
         catalog(acme(R"({"assets":{)" + uni() + "}}," + ver(R"("")", uni()) + "," + ver("null", uni()) + "," +
                      ver("[]", uni()) + "," + stable("1"))),
         versions, "p: 1"},
        {"YankedDropped",
         catalog(acme(ver(R"("2")", uni(), R"(,"yanked":true)") + "," + ver(R"("1")", uni(), R"(,"yanked":1)"))),
         versions, "p: 1"},
        {"NonObjectVersionsSkipped", catalog(acme(R"(1,"2",)" + stable("3"))), versions, "p: 3"},
        {"ChannelsOtherThanStableAreBeta",
         catalog(acme(ver(R"("5")", uni(), R"(,"channel":"beta")") + "," + ver(R"("4")", uni(), R"(,"channel":"rc")") +
                      "," + ver(R"("3")", uni(), R"(,"channel":"")") + "," +
                      ver(R"("2")", uni(), R"(,"channel":"Stable")") + "," +
                      ver(R"("1")", uni(), R"(,"channel":"stable")") + "," + stable("0"))),
         versions, "p: 5* 4* 3* 2* 1 0"},
        {"DateAndNotes",
         catalog(acme(ver(R"("1")", uni(), R"(,"date":"2026-01-02","notes":"Fixes")") + "," +
                      ver(R"("0")", uni(), R"(,"date":5,"notes":null)"))),
         notes, "p: 1[2026-01-02;Fixes] 0[;]"},
        {"LatestSkipsBeta",
         catalog(acme(ver(R"("2.0")", uni(), R"(,"channel":"beta")") + "," + stable("1.0") + "," + stable("1.5"))),
         latest, "p: 1.5/2.0"},
        {"LatestOfOnlyBeta", catalog(acme(ver(R"("1.0")", uni(), R"(,"channel":"beta")"))), latest, "p: -/1.0"},

        // Package files for this CPU.
        {"OwnCpuBeforeUniversal",
         catalog(acme(ver(R"("1")", R"("arm64":)" + asset("https://h/64.zip", kShaC, "64") + "," + uni()))), files,
         "p: 1 https://h/u.zip A 10", "p: 1 https://h/64.zip C 64"},
        {"EachCpuItsOwn", catalog(acme(ver(R"("1")", assetPair))), files, "p: 1 https://h/32.zip B 32",
         "p: 1 https://h/64.zip C 64"},
        {"OnlyArm32", catalog(acme(ver(R"("1")", R"("arm32":)" + asset("https://h/32.zip", kShaB)))), files,
         "p: 1 https://h/32.zip B 0", "-"},
        {"BadDigestFallsBackToUniversal",
         catalog(acme(ver(R"("1")", R"("arm32":)" + asset("https://h/32.zip", kShaB.substr(1)) + R"(,"arm64":)" +
                                        asset("https://h/64.zip", "xyz") + "," + uni()))),
         files, "p: 1 https://h/u.zip A 10"},
        {"PlainAddressFallsBackToUniversal",
         catalog(acme(ver(R"("1")", R"("arm32":)" + asset("http://h/32.zip", kShaB) + R"(,"arm64":)" +
                                        asset("http://h/64.zip", kShaC) + "," + uni()))),
         files, "p: 1 https://h/u.zip A 10"},
        {"NoUsableAssetDropsVersion",
         catalog(acme(ver(R"("2")", R"("universal":"https://h/u.zip")") + "," + ver(R"("1")", "") + "," +
                      R"({"version":"0","assets":[]},)" + stable("0.5"))),
         versions, "p: 0.5"},
        {"UpperCaseDigestStoredLower",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", "ABCDEF" + kShaC.substr(6))))),
         files, "p: 1 https://h/u.zip abcdef" + kShaC.substr(6) + " 0"},
        {"DigestOf63Or65Refused",
         catalog(acme(ver(R"("2")", R"("universal":)" + asset("https://h/u.zip", kShaA + "a")) + "," +
                      ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA.substr(1))))),
         ids, "-"},
        {"DigestWrongTypeRefused",
         catalog(acme(ver(R"("1")", R"("universal":{"url":"https://h/u.zip","sha256":7})"))), ids, "-"},
        {"AnyHttpsAddress", catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/download?id=4", kShaA)))),
         files, "p: 1 https://h/download?id=4 A 0"},
        {"HttpsIsCaseSensitive",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("HTTPS://h/u.zip", kShaA)))), ids, "-"},
        {"RelativePathRefusedOverNetwork",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("pkgs/x.zip", kShaA)))), ids, "-"},

        // Sizes.
        {"NegativeSizeIsZero", catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "-5")))),
         files, "p: 1 https://h/u.zip A 0"},
        {"FractionCutOff", catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "1.9")))),
         files, "p: 1 https://h/u.zip A 1"},
        {"SizeAsTextIsZero",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, R"("5")")))), files,
         "p: 1 https://h/u.zip A 0"},
        {"LargestExactSize",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "9007199254740992")))),
         files, "p: 1 https://h/u.zip A 9007199254740992"},
        {"HugeSizeSaturates",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "1e300")))), files,
         "p: 1 https://h/u.zip A 18446744073709551615"},
        {"SizeOfTwoTo64Saturates",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "18446744073709551616")))),
         files, "p: 1 https://h/u.zip A 18446744073709551615"},
        {"InfiniteSizeSaturates",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "1e999")))), files,
         "p: 1 https://h/u.zip A 18446744073709551615"},
        {"NegativeInfiniteSizeIsZero",
         catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/u.zip", kShaA, "-1e999")))), files,
         "p: 1 https://h/u.zip A 0"},

        // A drive's local catalog.
        {"LocalZipAnyCase", catalog(acme(ver(R"("1")", R"("universal":)" + asset("pkgs/x.ZIP", kShaA, "3")))),
         files, "p: 1 local " + kLocal + "/pkgs/x.ZIP A 3", "", kLocal},
        {"LocalOwnCpuFirst",
         catalog(acme(ver(R"("1")", R"("arm32":)" + asset("a32.zip", kShaB) + R"(,"arm64":)" + asset("a64.zip", kShaC) +
                                        R"(,"universal":)" + asset("u.zip", kShaA)))),
         files, "p: 1 local " + kLocal + "/a32.zip B 0", "p: 1 local " + kLocal + "/a64.zip C 0", kLocal},
        {"LocalClimbingRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset("pkgs/../../x.zip", kShaA)))),
         ids, "-", "", kLocal},
        {"LocalAbsoluteRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset("/etc/x.zip", kShaA)))), ids,
         "-", "", kLocal},
        {"LocalHttpsRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset("https://h/x.zip", kShaA)))), ids,
         "-", "", kLocal},
        {"LocalOtherSchemeRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset("file://x.zip", kShaA)))),
         ids, "-", "", kLocal},
        {"LocalBackslashRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset(R"(pkgs\\x.zip)", kShaA)))),
         ids, "-", "", kLocal},
        {"LocalNotZipRefused", catalog(acme(ver(R"("1")", R"("universal":)" + asset("pkgs/x.tar", kShaA)))), ids,
         "-", "", kLocal},
        {"LocalFallsBackToUniversal",
         catalog(acme(ver(R"("1")", R"("arm32":)" + asset("../a.zip", kShaB) + R"(,"arm64":)" +
                                        asset("https://h/a.zip", kShaC) + R"(,"universal":)" + asset("u.zip", kShaA)))),
         files, "p: 1 local " + kLocal + "/u.zip A 0", "", kLocal},
    };
}

class VornCatalog : public ::testing::TestWithParam<std::tuple<Case, vorn::CpuKind>> {};

TEST_P(VornCatalog, Reads) {
    const auto& [c, cpu] = GetParam();
    const Read r = runReader(
        [&](std::vector<CatalogPackage>& list, std::string& error) {
            return vorn::parseVornCatalog(c.catalog, "Maker", cpu, list, error, c.baseFolder);
        },
        "Maker", c.baseFolder);
    EXPECT_EQ(show(r, c.view), expected(c, cpu)) << c.catalog;
}

INSTANTIATE_TEST_SUITE_P(Table, VornCatalog,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(vorn::kCpuArm32, vorn::kCpuArm64)),
                         caseName);

}  // namespace
