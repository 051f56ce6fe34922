// The package rules, mostly over crafted directory records: counts and sizes
// are what the records declare, so no test writes gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/package_checks.h"
#include "device/packages/tests/package_zip_maker.h"

namespace {

using coretest::TempDir;
using packagetest::ZipItem;
using vorn::PackageIdentity;
using vorn::PackageLayout;
using vorn::ZipEntry;

// Builds one crafted directory record, the raw material of the PackageRules tests: entry and
// entries make a list, and refusal or accepted hands it to checkPackageZip and returns the message
// or the layout. With the defaults a record is one byte long, stored at that size, with no flags
// and no attributes, so only its name can break a rule. The later PackageZips tests write real
// files instead and go through ZipReader.
ZipEntry entry(std::string name, std::uint64_t size = 1, std::uint16_t flags = 0, std::uint32_t attributes = 0) {
    ZipEntry e;
    e.name = std::move(name);
    e.size = size;
    e.compressedSize = size;
    e.flags = flags;
    e.externalAttributes = attributes;
    return e;
}

// Keeps the order of the names, which matters twice: the rules report by entry order, and the
// indices in PackageLayout::entries point into this list.
std::vector<ZipEntry> entries(const std::vector<std::string>& names) {
    std::vector<ZipEntry> out;
    for (const std::string& name : names) out.push_back(entry(name));
    return out;
}

// The expectation is non-fatal, so the message is returned even when the list was wrongly
// accepted, and the caller's comparison then shows what was left in it. Layout and error are fresh
// for each call, so nothing carries over from one row to the next.
std::string refusal(const std::vector<ZipEntry>& list) {
    PackageLayout layout;
    std::string error;
    EXPECT_FALSE(vorn::checkPackageZip(list, layout, error));
    return error;
}

// On a wrong refusal the message goes into the test output, and the layout is still returned, so
// the caller's later checks run on whatever was filled in.
PackageLayout accepted(const std::vector<ZipEntry>& list) {
    PackageLayout layout;
    std::string error;
    EXPECT_TRUE(vorn::checkPackageZip(list, layout, error)) << error;
    return layout;
}

// This name satisfies the folder rule by itself. A row that pairs it with one other entry
// therefore tests only the fault of that entry.
const std::string kPlugin = "A - VST - X/plugin.json";
const std::string kNotPackage = "no plugin.json in the zip: this is not an MPC OS 3.10.1 plugin package";
// Differs from kNotPackage in that a plugin.json does exist, but its parent folder has the wrong
// kind of name: "Stuff/plugin.json" gets this message, a lone "readme.txt" the other.
const std::string kNotInside = "plugin.json is not inside a \"<Manufacturer> - VST - <Name>\" folder";

// Compares whole messages, so the rows also fix which rule wins and which spelling is told. A
// duplicate is told by its later name without trailing slashes: "a/b/" then "a/b//" gives "a/b".
// The row with "A - VST - X./x.so" also has two spellings of the top folder, visible one entry
// before the duplicate, yet the duplicate is told; the spelling rule must not pre-empt it.
TEST(PackageRules, Refusals) {
    const struct {
        std::vector<std::string> names;
        std::string error;
    } cases[] = {
        {{}, "the zip is empty"},
        {{kPlugin, "a/../../x"}, "unsafe path in zip: a/../../x"},
        {{kPlugin, "/x"}, "unsafe path in zip: /x"},
        {{kPlugin, "/"}, "unsafe path in zip: /"},
        {{kPlugin, "//"}, "unsafe path in zip: //"},
        {{kPlugin, "C:x"}, "unsafe path in zip: C:x"},
        {{kPlugin, "a\\b"}, "unsafe path in zip: a\\b"},
        {{kPlugin, "a/.."}, "unsafe path in zip: a/.."},
        {{kPlugin, std::string("a\0b", 3)}, "unsafe path in zip: " + std::string("a\0b", 3)},
        // A "." or empty part names the same file as the path without it.
        {{kPlugin, "A - VST - X/./plugin.json"}, "unsafe path in zip: A - VST - X/./plugin.json"},
        {{kPlugin, "A - VST - X/Presets//a.fxp"}, "unsafe path in zip: A - VST - X/Presets//a.fxp"},
        {{kPlugin, "./A - VST - X/x"}, "unsafe path in zip: ./A - VST - X/x"},
        {{kPlugin, "A - VST - X/."}, "unsafe path in zip: A - VST - X/."},
        {{kPlugin, "A - VST - X/./"}, "unsafe path in zip: A - VST - X/./"},
        {{kPlugin, "A - VST - X//Presets/"}, "unsafe path in zip: A - VST - X//Presets/"},
        {{kPlugin, "A - VST - X/a\tb"}, "control character in a zip path"},
        {{kPlugin, "A - VST - X/a\nb/"}, "control character in a zip path"},
        {{kPlugin, "A - VST - X/\x1f"}, "control character in a zip path"},
        {{"x", "x/", kPlugin}, "the zip lists a file twice: x"},
        {{"a/b/", "a/b//", kPlugin}, "the zip lists a file twice: a/b"},
        {{kPlugin, kPlugin}, "the zip lists a file twice: " + kPlugin},
        // Junk is never unpacked but still takes part in the duplicate rule.
        {{kPlugin, "A - VST - X/.DS_Store", "A - VST - X/.DS_Store/"}, "the zip lists a file twice: A - VST - X/.DS_Store"},
        {{"__MACOSX/a", "__MACOSX/a", kPlugin}, "the zip lists a file twice: __MACOSX/a"},
        // One file on the MPC's FAT and exFAT drives: ASCII case, and dots ending a part.
        {{kPlugin, "A - VST - X/PLUGIN.json"}, "the zip lists a file twice: A - VST - X/PLUGIN.json"},
        {{"a - vst - x/Presets/", kPlugin, "A - VST - X/presets/"}, "the zip lists a file twice: A - VST - X/presets"},
        {{kPlugin, "A - VST - X/plugin.json."}, "the zip lists a file twice: A - VST - X/plugin.json."},
        {{"A - VST - X./x.so", kPlugin, "A - VST - X/X.SO"}, "the zip lists a file twice: A - VST - X/X.SO"},
        {{kPlugin, "A - VST - X/Presets../a", "A - VST - X/presets/a"}, "the zip lists a file twice: A - VST - X/presets/a"},
        // Two names of one top folder there, all of whose entries but one spelling's would be left out.
        {{"Demo Tones - VST - Pad/plugin.json", "Demo Tones - VST - PAD/x.so"},
         "the zip has the top folder in two spellings (\"Demo Tones - VST - Pad\" and \"Demo Tones - VST - PAD\")"},
        {{"Wrap/", "WRAP/A - VST - X/plugin.json"}, "the zip has the top folder in two spellings (\"Wrap\" and \"WRAP\")"},
        {{kPlugin, "A - VST - X./x.so"}, "the zip has the top folder in two spellings (\"A - VST - X\" and \"A - VST - X.\")"},
        {{"Stuff/a", "plugin.json", "STUFF/b"}, "the zip has the top folder in two spellings (\"Stuff\" and \"STUFF\")"},
        {{"readme.txt"}, kNotPackage},
        {{"plugin-meta.xml"}, kNotPackage},
        {{"__MACOSX/A - VST - X/plugin.json"}, kNotPackage},
        {{"A - VST - X/plugin.json/"}, kNotPackage},
        {{"Stuff/plugin.json"}, kNotInside},
        {{"Olvo-VST-Quellis/plugin.json"}, kNotInside},
        {{"A - VST - X/plugin.json", "B - VST - Y/plugin.json"}, "the zip contains more than one plugin"},
        {{"A - VST - X/plugin.json", "A - VST - XY/plugin.json"}, "the zip contains more than one plugin"},
        {{"A - VST - X/plugin-meta.xml", "B - VST - Y/plugin-meta.xml"}, "the zip contains more than one plugin"},
    };
    // The names are printed on failure because several rows share a message, so the message alone
    // would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(refusal(entries(c.names)), c.error) << ::testing::PrintToString(c.names);
}

// In the external attributes the upper 16 bits hold the Unix mode. 0xA1FF is octal 120777, a link,
// while 0x81A4 (100644) is a regular file and 0x41ED (40755) a directory, so the check has to
// compare the whole file type and not single bits.
TEST(PackageRules, FlagsAndLinks) {
    // Bit 0 of the flags marks an encrypted entry. It is set on the second entry only, so looking
    // at plugin.json alone would miss it.
    EXPECT_EQ(refusal({entry(kPlugin), entry("A - VST - X/x.so", 1, 1)}), "the zip is encrypted");
    EXPECT_EQ(refusal({entry(kPlugin), entry("A - VST - X/link", 1, 0, 0xA1FF0000u)}),
              "the zip contains a symbolic link (A - VST - X/link)");
    // Other file types and a DOS attribute byte pass.
    accepted({entry(kPlugin, 1, 0, 0x81A40000u), entry("A - VST - X/d/", 0, 0, 0x41ED0010u), entry("A - VST - X/y", 1, 0, 0x20)});
    // The rules run in entry order: the first fault found is the one told.
    EXPECT_EQ(refusal({entry("a/../x"), entry("b", 1, 1)}), "unsafe path in zip: a/../x");
}

// The limit is inclusive. The list starts with plugin.json and is filled with f1 to f19999, each
// named after the current list size, so no name repeats and the duplicate rule stays out of the
// way.
TEST(PackageRules, EntryCount) {
    std::vector<ZipEntry> list = entries({kPlugin});
    while (list.size() < vorn::kMaxPackageEntries) list.push_back(entry("A - VST - X/f" + std::to_string(list.size())));
    // The literal pins the value of kMaxPackageEntries; changing the constant fails here even
    // though the loop above follows it.
    EXPECT_EQ(accepted(list).entries.size(), 20000u);
    // Entry 20001, the smallest list that must be refused.
    list.push_back(entry("A - VST - X/one-more"));
    EXPECT_EQ(refusal(list), "the zip has too many files");
}

// The limit is 1500 * 1048576 bytes, which the message rounds to 1.5 GB. It applies to the sum of
// the declared sizes of the entries that would be unpacked, not to the whole zip.
TEST(PackageRules, UnpackedSize) {
    const std::uint64_t limit = 1572864000;
    // 1000 + (limit - 1000) + 0 lands exactly on the limit and passes. elsewhere.bin is as large
    // as the limit by itself but lies outside the plugin folder, so it is not added and its index
    // 2 is absent from the selection below.
    const PackageLayout exact = accepted({entry(kPlugin, 1000), entry("A - VST - X/big.bin", limit - 1000),
                                          entry("elsewhere.bin", limit), entry("A - VST - X/empty", 0)});
    EXPECT_EQ(exact.unpackedSize, limit);
    EXPECT_EQ(exact.entries, (std::vector<std::uint64_t>{0, 1, 3}));
    const std::string over = "the plugin unpacks to more than 1.5 GB";
    // 1001 + (limit - 1000) is one byte over, although neither entry is too large alone.
    EXPECT_EQ(refusal({entry(kPlugin, 1001), entry("A - VST - X/big.bin", limit - 1000)}), over);
    EXPECT_EQ(refusal({entry(kPlugin, limit + 1)}), over);
    // Declared sizes that would wrap a 64-bit sum are refused, not added.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // A plain 64-bit sum would be 1 + (2^64 - 1) = 0 here, and 2 + (2^64 - 2) = 0 in the next
    // line, both far under the limit. The check has to compare against the room left before it
    // adds.
    EXPECT_EQ(refusal({entry(kPlugin, 1), entry("A - VST - X/a", huge)}), over);
    EXPECT_EQ(refusal({entry(kPlugin, 2), entry("A - VST - X/a", huge - 1)}), over);
    // Junk and directory entries are neither selected nor counted.
    EXPECT_EQ(accepted({entry(kPlugin, 5), entry("__MACOSX/A - VST - X/big", huge), entry("A - VST - X/Thumbs.db", huge),
                        entry("A - VST - X/sub/", huge)})
                  .unpackedSize,
              5u);
}

// Covers how the plugin folder is chosen and which entries are then selected. Selected indices
// count from 0 in the input list, with directories and junk leaving gaps.
TEST(PackageRules, PluginFolder) {
    const PackageLayout wrapped = accepted(entries({"Wrapper/", "Wrapper/README.txt", "Wrapper/A - VST - X/",
                                                    "Wrapper/A - VST - X/plugin.json", "Wrapper/A - VST - X/file64/x.so"}));
    // folderPath keeps the wrapper, since the entry names start with it; folderName is the last
    // part alone.
    EXPECT_EQ(wrapped.folderPath, "Wrapper/A - VST - X");
    EXPECT_EQ(wrapped.folderName, "A - VST - X");
    EXPECT_EQ(wrapped.entries, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_FALSE(wrapped.legacy);

    // A plugin.json at the top makes the whole zip the package. The two deeper ones are then
    // ordinary content (indices 6 and 7) and do not count as further plugins; index 1 is a
    // directory, 4 and 5 are junk.
    const PackageLayout top = accepted(entries({"plugin.json", "file64/", "file64/x.so", "README", "__MACOSX/._x", ".DS_Store",
                                                "Stuff/plugin.json", "B - VST - Y/plugin.json"}));
    // Both stay empty because no folder in the zip names the package; readPackageLayout takes the
    // name from the manifest instead.
    EXPECT_EQ(top.folderPath, "");
    EXPECT_EQ(top.folderName, "");
    EXPECT_EQ(top.entries, (std::vector<std::uint64_t>{0, 2, 3, 6, 7}));

    // The outer folder wins although the inner plugin.json is listed first, and although " - VST -
    // " is itself a valid folder name. Both inner ones are unpacked as content of the outer
    // package.
    const PackageLayout nested = accepted(entries({"A - VST - X/extras/B - VST - Y/plugin.json", "A - VST - X/plugin.json",
                                                   "A - VST - X/.DS_Store", "__MACOSX/A - VST - X/plugin.json",
                                                   "A - VST - X/ - VST - /plugin.json"}));
    EXPECT_EQ(nested.folderPath, "A - VST - X");
    EXPECT_EQ(nested.entries, (std::vector<std::uint64_t>{0, 1, 4}));

    // The manufacturer part may be absent when the name begins with "VST - ".
    const PackageLayout bare = accepted(entries({"VST - Quellis/plugin.json"}));
    EXPECT_EQ(bare.folderName, "VST - Quellis");

    // Stuff/plugin.json, refused when it stands alone, does not stop the search here:
    // plugin-meta.xml in a properly named folder is still found and marks the package as legacy.
    const PackageLayout legacy = accepted(entries({"Stuff/plugin.json", "A - VST - X/plugin-meta.xml", "A - VST - X/x.so"}));
    EXPECT_TRUE(legacy.legacy);
    EXPECT_EQ(legacy.folderPath, "A - VST - X");
    EXPECT_EQ(legacy.entries, (std::vector<std::uint64_t>{1, 2}));
    // A plugin.json folder wins over plugin-meta.xml ones.
    const PackageLayout both = accepted(entries({"B - VST - Y/plugin-meta.xml", "A - VST - X/plugin.json"}));
    // The plugin-meta.xml folder comes first in the list, so this shows that the kind of file
    // decides and not the order.
    EXPECT_FALSE(both.legacy);
    EXPECT_EQ(both.folderName, "A - VST - X");

    // Bytes from 0x7F up pass, and so do names that differ in non-ASCII
    // bytes alone: Unicode case and normalisation (NFC and NFD of "Café"),
    // dots inside a part, and a single trailing "/" on a directory.
    // Junk and top-level files take no part in the top folders' spellings.
    accepted(entries({kPlugin, "__MACOSX/A - VST - X/plugin.json", "__macosx", "README", "Stuff/plugin.json"}));
    // All names are in one list on purpose: if any two were folded together, the duplicate rule
    // would refuse it. Lowering only ASCII letters turns "CAF\xc3\x89" into "caf\xc3\x89", which
    // still differs from "caf\xc3\xa9" in its last byte.
    accepted(entries({"A - VST - X/plugin.json", "A - VST - X/\x7f\xc3\xa9", "A - VST - X/Caf\xc3\xa9",
                      "A - VST - X/Cafe\xcc\x81", "A - VST - X/CAF\xc3\x89", "A - VST - X/a.b", "A - VST - X/a..b",
                      "A - VST - X/.x", "A - VST - X/x", "A - VST - X/d/"}));
}

// Both helpers are case-sensitive, unlike the duplicate rule.
TEST(PackageRules, FolderNameRuleAndJunk) {
    // Only the last part of the path is judged, with a trailing slash ignored: "a/VST - Q/"
    // passes, "x/A - VST - X/b" fails on "b". The spaces around the dash are required, but the
    // text on either side may be empty.
    const struct {
        std::string path;
        bool folder;
    } names[] = {
        {"A - VST - X", true},     {" - VST - ", true},      {"w/VST - Q", true},      {"VST - ", true},
        {"VST -Q", false},         {"a/VST - Q/", true},     {"Olvo-VST-Quellis", false}, {"x/A - VST - X/b", false},
        {"vst - q", false},        {"", false},
    };
    for (const auto& n : names) EXPECT_EQ(vorn::isPackageFolderName(n.path), n.folder) << n.path;
    // __MACOSX counts only as a folder at the top, so "a/__MACOSX/b" and the slashless "__MACOSX"
    // are kept. .DS_Store and Thumbs.db count at any depth, but only as the complete last part.
    const struct {
        std::string name;
        bool junk;
    } junk[] = {
        {"__MACOSX/", true},       {"__MACOSX/a/b", true},  {"a/__MACOSX/b", false}, {".DS_Store", true},
        {"a/.DS_Store", true},     {"a/.ds_store", false},  {"Thumbs.db", true},     {"a/Thumbs.db/", true},
        {"a/thumbs.db", false},    {"a/.DS_Store.x", false}, {"__MACOSX", false},
    };
    for (const auto& j : junk) EXPECT_EQ(vorn::isJunkZipEntry(j.name), j.junk) << j.name;
}

// Small real zips through the reader.
class PackageZips : public ::testing::Test {
protected:
    // Numbers the files so that a second zip in one test does not overwrite the first, which a
    // reader may still have open.
    std::string zip(const std::vector<ZipItem>& items) {
        const std::string path = dir / ("p" + std::to_string(++count) + ".zip");
        packagetest::writeZip(path, items);
        return path;
    }
    TempDir dir;
    // Shared by every zip a test writes; it starts at 0 again for each test, as googletest builds
    // a new fixture object each time.
    int count = 0;
};

TEST_F(PackageZips, LayoutOfATopLevelPackage) {
    vorn::ZipReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(zip({{"plugin.json", R"({"name":"X","manufacturer":"A/"})"}, {"x.so", "elf"}}), error)) << error;
    PackageLayout layout;
    PackageIdentity identity;
    ASSERT_TRUE(vorn::readPackageLayout(reader, layout, identity, error)) << error;
    // The folder name is put together from the manifest, and the slash in the manufacturer "A/" is
    // dropped, since it would otherwise add a path level.
    EXPECT_EQ(identity.folder, "A - VST - X");
    EXPECT_EQ(layout.folderPath, "");
    EXPECT_EQ(layout.entries.size(), 2u);
    // "elf" gives the 3 bytes, the manifest text the rest.
    EXPECT_EQ(layout.unpackedSize, 3u + std::string(R"({"name":"X","manufacturer":"A/"})").size());

    vorn::ZipReader bad;
    ASSERT_TRUE(bad.open(zip({{"plugin.json", R"({"name":"X"})"}}), error));
    // Without a folder in the zip the manifest is the only source of the name, so a missing
    // manufacturer is an error here.
    EXPECT_FALSE(vorn::readPackageLayout(bad, layout, identity, error));
    EXPECT_EQ(error, "plugin.json has no manufacturer");

    // The plugin.json of a top-level package is read with the reader's checks.
    ZipItem cut{"plugin.json", R"({"name":"X","manufacturer":"A"})"};
    // The declared size no longer matches the content. Opening still succeeds, so the mismatch has
    // to surface when the manifest is read.
    cut.declaredSize = 4;
    vorn::ZipReader mismatched;
    ASSERT_TRUE(mismatched.open(zip({cut}), error));
    EXPECT_FALSE(vorn::readPackageLayout(mismatched, layout, identity, error));
    // Checks only that a reason is given, leaving its wording to the reader.
    EXPECT_FALSE(error.empty());
}

// Every entry to unpack is checked by its local header before a byte is
// unpacked; entries that are never unpacked are not read.
TEST_F(PackageZips, LocalHeadersOfTheEntriesToUnpack) {
    // Returns an empty string on success and the message otherwise. Opening must succeed for every
    // case, which shows that the disagreement is found by readPackageLayout and not by the
    // reader's open.
    const auto layoutError = [&](const std::vector<ziptest::Item>& items) {
        ziptest::Layout l;
        l.items = items;
        const std::string path = dir / ("h" + std::to_string(++count) + ".zip");
        std::ofstream(path, std::ios::binary) << ziptest::build(l);
        vorn::ZipReader reader;
        std::string error;
        EXPECT_TRUE(reader.open(path, error)) << error;
        PackageLayout layout;
        PackageIdentity identity;
        return vorn::readPackageLayout(reader, layout, identity, error) ? std::string() : error;
    };
    ziptest::Item plugin;
    plugin.name = kPlugin;
    // An empty manifest is enough because the folder already supplies the name.
    plugin.content = "{}";
    ziptest::Item other = plugin;
    other.name = "A - VST - X/Presets/a.fxp";
    EXPECT_EQ(layoutError({plugin, other}), "");
    // Changes the local header only; the directory record keeps its own method. Each later step
    // resets the previous change, so one field differs at a time.
    other.localMethod = 8;
    EXPECT_EQ(layoutError({plugin, other}), "zip headers disagree about A - VST - X/Presets/a.fxp");
    other.localMethod.reset();
    other.localFlags = 1;
    EXPECT_EQ(layoutError({plugin, other}), "zip headers disagree about A - VST - X/Presets/a.fxp");
    other.localName = "A - VST - X/Presets/b.fxp";
    other.localFlags.reset();
    EXPECT_EQ(layoutError({plugin, other}), "zip headers disagree about A - VST - X/Presets/a.fxp");
    // Outside the plugin folder the entry is not unpacked. Its local name still says b.fxp, yet
    // the package passes because that header is not looked at.
    other.name = "Elsewhere/a.fxp";
    EXPECT_EQ(layoutError({plugin, other}), "");
}

TEST_F(PackageZips, IdentityOfAnUpload) {
    PackageIdentity identity;
    std::string error;
    // The mpc-plugin.json beside the manifest carries another id, to show that only plugin.json
    // supplies the identity.
    ASSERT_TRUE(vorn::readZipManifest(
        zip({{"Wrap/A - VST - X/plugin.json", R"({"name":"X","manufacturer":"A","id":"a.x","uid":"Abcd"})"},
             {"Wrap/A - VST - X/mpc-plugin.json", R"({"id":"ignored"})"}}),
        identity, error))
        << error;
    EXPECT_EQ(identity.folder, "A - VST - X");
    EXPECT_EQ(identity.id, "a.x");
    EXPECT_TRUE(identity.hasUid);
    // The four characters become one number with the first in the highest byte: 'A' 0x41, 'b'
    // 0x62, 'c' 0x63, 'd' 0x64.
    EXPECT_EQ(identity.uid, 0x41626364u);

    // A plugin.json past 1 MiB names no id, and is no error.
    const std::string head = R"({"name":"X","manufacturer":"A","id":"a.x","pad":")";
    // Valid JSON with 2 MiB of padding, so its size is the only thing that can keep the id from
    // being read.
    const std::string big = head + std::string(2 * 1048576, 'p') + "\"}";
    ASSERT_TRUE(vorn::readZipManifest(zip({{"A - VST - X/plugin.json", big}}), identity, error)) << error;
    EXPECT_EQ(identity.folder, "A - VST - X");
    EXPECT_EQ(identity.id, "");
    // The same identity object held a uid after the first call, so this also proves that old
    // values are cleared.
    EXPECT_FALSE(identity.hasUid);
    // Nor does an unreadable one: here the deeper nested plugin.json sits
    // in the folder, the folder's own one is broken JSON.
    ASSERT_TRUE(vorn::readZipManifest(zip({{"A - VST - X/plugin.json", "{"}, {"A - VST - X/x/plugin.json", "{}"}}), identity,
                                      error));
    EXPECT_EQ(identity.folder, "A - VST - X");
    EXPECT_EQ(identity.id, "");

    // An empty manufacturer counts as none. Unlike the two cases before it, this package lies at
    // the top of the zip, so an unusable manifest leaves it without a folder name and the call
    // fails.
    ASSERT_TRUE(vorn::readZipManifest(zip({{"plugin.json", R"({"name":"X","manufacturer":"","id":"i"})"}}), identity,
                                      error) == false);
    EXPECT_EQ(error, "plugin.json has no manufacturer");
    EXPECT_EQ(identity.folder, "");
}

TEST_F(PackageZips, RefusedPackagesLeaveNothingBehind) {
    ZipItem huge{"A - VST - X/big.bin", "x"};
    // 6291456000 does not fit a 32-bit size field, while the stored content is a single byte; the
    // refusal rests on the declared size.
    huge.declaredSize = 1572864000ull * 4;  // zip64 extra field
    const struct {
        std::vector<ZipItem> items;
        std::string error;
    } cases[] = {
        {{{"A - VST - X/plugin.json", "{}"}, huge}, "the plugin unpacks to more than 1.5 GB"},
        {{{"A - VST - X/plugin.json", "{}"}, {"A - VST - X/../../etc/x", "x"}}, "unsafe path in zip: A - VST - X/../../etc/x"},
        {{{"A - VST - X/plugin.json", "{}"}, {"A - VST - X/l", "/etc", std::nullopt, 0, 0xA1FF0000u}},
         "the zip contains a symbolic link (A - VST - X/l)"},
        {{{"A - VST - X/plugin.json", "{}"}, {"A - VST - X/s", "x", std::nullopt, 1}}, "the zip is encrypted"},
        {{{"Stuff/plugin.json", "{}"}}, kNotInside},
        {{}, "the zip is empty"},
    };
    for (const auto& c : cases) {
        const std::string path = zip(c.items);
        // Taken after the zip is written, so the package itself is in both listings and only files
        // added by the call would show.
        const std::vector<std::string> before = vorn::listDir(dir.path(), false);
        // Filled with stale values beforehand, because a refusal must clear the identity and not
        // leave an earlier package's name or id in it.
        PackageIdentity identity{"stale", "stale", true, 7};
        std::string error;
        EXPECT_FALSE(vorn::readZipManifest(path, identity, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(identity.folder, "");
        EXPECT_EQ(identity.id, "");
        EXPECT_FALSE(identity.hasUid);
        EXPECT_EQ(vorn::listDir(dir.path(), false), before) << "a refused package writes nothing";
    }
    PackageIdentity identity;
    std::string error;
    EXPECT_FALSE(vorn::readZipManifest(dir / "missing.zip", identity, error));
    // The slash operator binds tighter than the plus, so the path is joined first and the message
    // carries the full file path.
    EXPECT_EQ(error, "cannot open " + dir / "missing.zip");
}

}  // namespace
