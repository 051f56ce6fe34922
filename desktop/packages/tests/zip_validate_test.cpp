/*
 * Builds zips in memory, writes them to a temporary folder and compares what opening, reading and
 * validating them gives with exact text. Many tests start from a sound package and change one
 * thing, so the result of a row can be put down to that change. verdict reduces a result to text,
 * while validated keeps the layout for tests that look at files, warnings and sizes. Several
 * limits are tried on both sides, with the last value that passes and the first that does not.
 */
#include "desktop/packages/zip.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#endif

#include "desktop/packages/entry_names.h"
#include "desktop/packages/tests/package_fixture.h"

namespace velmora::package::zip {
namespace {

namespace fs = std::filesystem;
using testing::elf;
using testing::plugin_json;
using testing::sound_package;
using testing::TempFolder;
using testing::verdict;
using testing::ZipBytes;
using testing::ZipEntry;

std::string verdict(const ZipBytes& zip) {
  TempFolder folder;
  return verdict(validate(zip.write(folder)));
}

Result<ZipLayout> validated(const ZipBytes& zip, TempFolder& folder) { return validate(zip.write(folder)); }

TEST(ZipOpen, RefusesWhatIsNoReadableZip) {
  TempFolder folder;
  fs::create_directories(folder / "a folder");
  testing::write_file(folder / "noise.zip", std::string(300, '\x5a') + "random bytes");
  // The smallest zip there is: an end record of 22 bytes, made of the 4-byte signature and 18
  // zeros that declare no entries.
  testing::write_file(folder / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  {
    // The inner scope closes the new, empty file before resize_file stretches it, so the test
    // never has to write 700 MB itself.
    std::ofstream sparse(folder / "big.zip");
  }
  // One byte over the limit, as 700 * 1048576 = 734003200. Size is judged before content: the same
  // zeros one byte shorter are reported as no zip.
  fs::resize_file(folder / "big.zip", 734003201);
  {
    std::ofstream sparse(folder / "limit.zip");
  }
  fs::resize_file(folder / "limit.zip", 734003200);
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a folder", "not_zip: " + shell::path_utf8(folder / "a folder") + " is not a file"},
      {"missing.zip", "io: cannot read " + shell::path_utf8(folder / "missing.zip") + ": " + testing::missing_file_text()},
      {"noise.zip", "not_zip: not a valid zip file: Not a zip archive"},
      {"big.zip", "too_large: the package is larger than 700 MB"},
      // Exactly the limit is read as a zip, and this one is none.
      {"limit.zip", "not_zip: not a valid zip file: Not a zip archive"},
      {"empty.zip", "empty: the zip is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(validate(folder / c.name)), c.expected) << c.name;
}

TEST(ZipOpen, ReadEntryCapsTheReadAndChecksTheCrcAtTheEnd) {
  ZipBytes zip;
  zip.file("a", std::string(100000, 'x'));
  zip.add({"bad", "payload", 0, {}, 3, 0100644u << 16, false, 0xDEADBEEF});
  TempFolder folder;
  auto open = open_zip(zip.write(folder));
  ASSERT_TRUE(open);
  // A cap below the entry's size is no error, and the first 10 bytes come back. A CRC covers the
  // whole entry, so a read cut short has nothing to compare it with.
  EXPECT_EQ(read_entry(*open, 0, 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_entry(*open, 0, 100001).value().size(), 100000u);
  // The cap of 100 lets the read reach the end of the 7 bytes, which is where the wrong CRC comes
  // to light.
  const auto bad = read_entry(*open, 1, 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().params, (nlohmann::json{{"reason", "damaged"}}));
  EXPECT_TRUE(bad.error().message.starts_with("cannot read the zip: ")) << bad.error().message;
}

TEST(ZipValidate, CountsEntriesUpTo20000) {
  auto full = sound_package();
  // The sound package brings five entries of its own, so numbering from 5 ends at exactly 20000.
  // Loose top-level files are no part of the plugin but still count.
  for (int i = 5; i < 20000; ++i) full.add({"f" + std::to_string(i), "", 0});
  EXPECT_EQ(verdict(full), "ok");
  full.add({"one-more", "", 0});
  TempFolder folder;
  const auto refused = validated(full, folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(commands::error_to_json(refused.error()).dump(),
            R"({"code":"bad_package","message":"the zip has more than 20000 files","params":{"reason":"too_large"}})");
}

TEST(ZipValidate, NameRules) {
  struct Case {
    std::string name;
    std::string why;  // empty: the name passes
  };
  const std::string c255(255, 'n');
  // Some rows also fix which rule is told first: "aux " is a device name and ends with a space,
  // and the ending wins. In "aux .txt" the blank before the dot is ignored and the rest matches
  // aux. COM10 passes, since a device name has a single digit there. The literal before "b" is
  // split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"/a", "absolute path"},
      {"\\a", "absolute path"},
      {"C:x", "drive letter"},
      {"a\tb", "control character"},
      {"a\xC2\x85" "b", "control character"},
      {"a//b", "empty folder name"},
      {"a/./b", "relative component"},
      {"a/../b", "relative component"},
      {"a?b", "character not allowed on the MPC drive"},
      {"a|b", "character not allowed on the MPC drive"},
      {"x.", "name ends with a dot or a space"},
      {"x ", "name ends with a dot or a space"},
      {"aux ", "name ends with a dot or a space"},
      {"CON.txt", "reserved device name"},
      {"d/com0", "reserved device name"},
      {"LPT9.log", "reserved device name"},
      {"aux .txt", "reserved device name"},
      {"conout$", "reserved device name"},
      {"COM10", ""},
      {"CONSOLE", ""},
      {c255, ""},
      {c255 + "n", "name too long"},
      // Characters, not bytes.
      {[] { std::string s; for (int i = 0; i < 255; ++i) s += "\xC3\xA9"; return s; }(), ""},
      {"folder/", ""},
  };
  for (const auto& c : cases) {
    const auto why = unsafe_name_reason(c.name);
    EXPECT_EQ(why.value_or(""), c.why) << c.name;
  }
  // The whole check quotes the name as it is listed.
  auto zip = sound_package();
  // A backslash in the middle of a name is refused too, under its own reason. Quoting doubles it,
  // so the raw literal below shows two.
  zip.file("M - VST - X\\a", "");
  EXPECT_EQ(verdict(zip), R"(unsafe_zip: unsafe path in the zip (backslash): "M - VST - X\\a")");
}

TEST(ZipValidate, QuotedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tr\rn\n0\0", 8), R"("t\tr\rn\n0\0")"},
      {"\x7f\xC2\xAD\xE2\x80\xA8\xE2\x80\xA9", R"("\u{7f}\u{ad}\u{2028}\u{2029}")"},
#ifdef _WIN32
      // Unassigned, but the system's character types describe nothing above
      // the first plane: shown as itself.
      {"\xF0\x90\x80\x8C", "\"\xF0\x90\x80\x8C\""},
#else
      {"\xF0\x90\x80\x8C", R"("\u{1000c}")"},
#endif
      {"\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(quoted_name(name), quoted);
}

TEST(ZipValidate, EntryKinds) {
  struct Case {
    ZipEntry entry;
    std::string expected;
  };
  // The upper 16 bits of the attributes hold the Unix mode: 0120777 is a link, 0100644 a plain
  // file, 040755 a folder. Method 12 is refused on a file but passes on the folder entry, which
  // has no data to unpack.
  const Case cases[] = {
      {{"Maker - VST - Synth/e", "x", 0, {}, 3, 0100644u << 16, true}, "unsafe_zip: the zip is encrypted"},
      {{"Maker - VST - Synth/link", "lib", 0, {}, 3, 0120777u << 16},
       "unsafe_zip: the zip contains a symbolic link (Maker - VST - Synth/link)"},
      // DOS entries are never links, whatever their attributes say.
      {{"Maker - VST - Synth/dos", "lib", 0, {}, 0, 0120777u << 16}, "ok"},
      {{"Maker - VST - Synth/b.bz2", "BZh9", 12}, "unsafe_zip: unsupported compression in the zip (Maker - VST - Synth/b.bz2)"},
      {{"Maker - VST - Synth/d/", "", 12, {}, 3, 040755u << 16}, "ok"},
  };
  for (const auto& c : cases) {
    auto zip = sound_package();
    zip.add(c.entry);
    EXPECT_EQ(verdict(zip), c.expected) << c.entry.name;
  }
}

// Info-ZIP, Python and ICU are the Linux build's oracles.
#ifndef _WIN32
// Real producers: Info-ZIP's zip keeps a link as a link with -y, and a
// package written by Python's zipfile passes with all its files listed.
TEST(ZipValidate, PackagesOfOrdinaryZipTools) {
  TempFolder folder;
  const auto source = folder / "src" / "Maker - VST - Synth";
  testing::write_file(source / "plugin.json", plugin_json());
  testing::write_file(source / "lib" / "x32.so", elf("arm32.so"));
  testing::write_file(source / "lib" / "x64.so", elf("arm64.so"));
  fs::create_symlink("lib/x32.so", source / "link");
  // Zipping from inside src makes the names begin at the plugin folder, not at the temporary path.
  // The single quotes keep the spaces in names from splitting them.
  const std::string zip_command = "cd '" + (folder / "src").string() + "' && zip -q -r -y ../linked.zip 'Maker - VST - Synth'";
  ASSERT_EQ(std::system(zip_command.c_str()), 0);
  EXPECT_EQ(verdict(validate(folder / "linked.zip")),
            "unsafe_zip: the zip contains a symbolic link (Maker - VST - Synth/link)");

  // Left in place, the link would be followed by zipfile and stored as a copy of the library,
  // giving four plugin files instead of three.
  fs::remove(source / "link");
  // Only files are written, with paths relative to src, so this archive has no folder entries and
  // the folders follow from the names alone.
  const std::string python = "python3 -c \"import os, sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
                             "for base, dirs, files in sorted(os.walk(sys.argv[1])):\n"
                             "    for f in sorted(files):\n"
                             "        p = os.path.join(base, f)\n"
                             "        z.write(p, os.path.relpath(p, sys.argv[1]))\n"
                             "z.close()\" '" +
                             (folder / "src").string() + "' '" + (folder / "python.zip").string() + "'";
  ASSERT_EQ(std::system(python.c_str()), 0);
  const auto layout = validate(folder / "python.zip");
  ASSERT_TRUE(layout) << verdict(layout);
  EXPECT_EQ(layout->plugin_files.size(), 3u);
  EXPECT_TRUE(layout->inspection.arm32 && layout->inspection.arm64);
  // No Plugin Skins folder was made. That warning comes last, so back() finds it even if others
  // stand before it.
  EXPECT_EQ(layout->inspection.warnings.codes().back().code, "no_skins");
}

#endif

TEST(ZipValidate, NamesThatAreNotUtf8AreReadAsCp437) {
  // A lone 0x82 is not valid UTF-8, so it is read as CP437, where it is é. The same letter already
  // in UTF-8 is left alone.
  EXPECT_EQ(entry_name_text("caf\x82"), "caf\xC3\xA9");
  EXPECT_EQ(entry_name_text("caf\xC3\xA9"), "caf\xC3\xA9");
  std::string all;
  for (int b = 0x80; b < 0x100; ++b) all.push_back(static_cast<char>(b));
  const std::string decoded = cp437_to_utf8(all);
  EXPECT_EQ(char_count(decoded), 128u);
  EXPECT_TRUE(decoded.starts_with("\xC3\x87\xC3\xBC")) << decoded;  // Ç ü
  EXPECT_TRUE(decoded.ends_with("\xE2\x96\xA0\xC2\xA0")) << decoded;  // ■ nbsp
  auto zip = sound_package();
  // 0x82 and 0xE9 are é and Θ in CP437; the layout then lists them in UTF-8, with the plugin
  // folder cut from the path.
  zip.file("Maker - VST - Synth/\x82t\xE9", "");
  TempFolder folder;
  const auto layout = validated(zip, folder);
  ASSERT_TRUE(layout) << verdict(layout);
  EXPECT_EQ(layout->plugin_files.back().path, "\xC3\xA9t\xCE\x98");
}

TEST(ZipValidate, Layout) {
  const std::string synth = "Maker - VST - Synth/";
  struct Case {
    std::string label;
    std::vector<std::string> extra;  // names added to a sound package; a trailing '/' makes a folder
    std::string expected;
  };
  // Names are compared in lower case and without the trailing slash, so X meets X/ and Ä meets ä;
  // full case folding would also merge ß with ss, which must stay apart. A file a/b/c makes a/b a
  // folder even without an entry for it. When two names collide, the later spelling is the one
  // reported. Leftovers of the system are kept out of the plugin but go through the same name
  // checks.
  const Case cases[] = {
      {"file and folder entry", {"X", "X/"}, "unsafe_zip: the zip lists a file twice: X"},
      {"case only", {synth + "Read.me", synth + "READ.ME"},
       "unsafe_zip: the zip lists a file twice: Maker - VST - Synth/READ.ME"},
      {"full lower case", {synth + "\xC3\x84", synth + "\xC3\xA4"},
       "unsafe_zip: the zip lists a file twice: Maker - VST - Synth/\xC3\xA4"},
      {"sharp s is not ss", {synth + "\xC3\x9F", synth + "ss"}, "ok"},
      {"file and folder", {"a/b", "a/b/c"}, "unsafe_zip: the zip has a file and a folder with the same name: a/b"},
      {"file and folder in any case", {"A/B", "a/b/c"},
       "unsafe_zip: the zip has a file and a folder with the same name: a/b"},
      {"two spellings", {"Ab - VST - X/f", "ab - VST - x/g"},
       "unsafe_zip: the zip has the top folder in two spellings (\"Ab - VST - X\" and \"ab - VST - x\")"},
      {"macOS junk", {"__MACOSX/", "__MACOSX/" + synth + "._plugin.json", synth + ".DS_Store", "Thumbs.db",
                      "README.txt", "__MACOSX"},
       "unsafe_zip: the zip lists a file twice: __MACOSX"},
      {"macOS junk without its folder entry", {"__MACOSX/" + synth + "._plugin.json", synth + ".DS_Store",
                                               synth + "d/Thumbs.db", "README.txt"},
       "ok"},
      {"junk is still checked", {"__MACOSX/a?"}, "unsafe_zip: unsafe path in the zip (character not allowed on the MPC drive): \"__MACOSX/a?\""},
  };
  for (const auto& c : cases) {
    auto zip = sound_package();
    for (const auto& name : c.extra) {
      if (name.ends_with('/')) zip.folder(name);
      else zip.file(name, "");
    }
    EXPECT_EQ(verdict(zip), c.expected) << c.label;
  }

  // The folder added first is named second in the message, so the list does not follow the order
  // of the zip.
  ZipBytes two = sound_package(plugin_json(), "B - VST - X");
  two.file("A - VST - X/plugin.json", plugin_json());
  EXPECT_EQ(verdict(two),
            "several_plugins: the zip has more than one top folder (A - VST - X, B - VST - X): a package holds one plugin");
  ZipBytes flat;
  flat.file("plugin.json", plugin_json());
  flat.file("README", "");
  EXPECT_EQ(verdict(flat), "no_plugin: the zip has no plugin folder (\"<Manufacturer> - VST - <Name>\")");

  TempFolder folder;
  auto junk = sound_package();
  // None of these three may show up in plugin_files: one is a leftover inside the plugin folder,
  // one lies under __MACOSX and one lies loose at the top.
  junk.file(synth + ".DS_Store", "");
  junk.file("__MACOSX/" + synth + "._x", "");
  junk.file("README", "");
  const auto layout = validated(junk, folder);
  ASSERT_TRUE(layout) << verdict(layout);
  std::vector<std::string> paths;
  for (const auto& file : layout->plugin_files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"plugin.json", "lib/x32.so", "lib/x64.so", "Plugin Skins/TUI.json"}));
}

TEST(ZipValidate, FolderNameAndSize) {
  // Ten characters, filled up with 117 times é to 127. That makes 244 bytes, so a limit counted in
  // bytes would refuse the name that must pass here.
  std::string long_name = "M - VST - ";
  while (char_count(long_name) < 127) long_name += "\xC3\xA9";
  struct Case {
    std::string folder;
    std::string expected;
  };
  // Synth lacks the VST part and is refused, while "VST - Synth" passes with no manufacturer
  // before it.
  const Case cases[] = {
      {long_name, "ok"},
      {long_name + "x", "bad_folder_name: the plugin folder name is longer than the MPC allows (127)"},
      {"Synth", "bad_folder_name: the plugin folder \"Synth\" is not named \"<Manufacturer> - VST - <Name>\""},
      {"VST - Synth", "ok"},
      {"Maker - VST - Syn#th", "bad_folder_name: the plugin folder \"Maker - VST - Syn#th\" has characters the MPC does not allow"},
      {".Maker - VST - Synth", "bad_folder_name: the plugin folder \".Maker - VST - Synth\" has characters the MPC does not allow"},
  };
  for (const auto& c : cases) {
    auto zip = sound_package(plugin_json(), c.folder);
    const auto got = verdict(zip);
    // A good name only differs from plugin.json's, which is a warning.
    EXPECT_EQ(got, c.expected) << c.folder;
  }

  // Declared sizes only: the data is never written.
  const auto with_declared = [](std::uint32_t last) {
    auto zip = sound_package();
    std::uint64_t sum = 0;
    TempFolder probe;
    // Validated first to learn how much the sound package's own files add up to. The result is
    // used unchecked, so that package has to pass.
    const auto sound = validate(zip.write(probe));
    for (const auto& file : sound->plugin_files) sum += file.size;
    zip.add({"Maker - VST - Synth/big1", "", 0, 1000000000u});
    // Taking off the sound files makes the total 1000000000 + last, whatever the fixture holds:
    // 572864000 gives 1572864000, which is 1500 * 1048576.
    zip.add({"Maker - VST - Synth/big2", "", 0, static_cast<std::uint32_t>(last - sum)});
    return zip;
  };
  EXPECT_EQ(verdict(with_declared(572864000)), "ok");
  EXPECT_EQ(verdict(with_declared(572864001)), "too_large: the plugin unpacks to more than 1500 MB");
  TempFolder folder;
  const auto layout = validated(with_declared(572864000), folder);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->inspection.unpacked_size, 1572864000u);
}

TEST(ZipValidate, ManifestAndLibraries) {
  const std::string synth = "Maker - VST - Synth/";
  const std::string padded_json = [] {
    std::string text = plugin_json();
    // The spaces go in before the closing brace, so the text stays valid JSON. A text of 300 bytes
    // gets 1048276 spaces and ends at 1048576.
    text.insert(text.size() - 1, std::string(1048576 - text.size(), ' '));
    return text;
  }();
  struct Case {
    std::string label;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expected;
  };
  const Case cases[] = {
      {"exactly 1 MiB", padded_json, {}, "ok"},
      {"one byte more", padded_json + " ", {}, "bad_manifest: plugin.json is too large"},
      {"not UTF-8", plugin_json({{"name", "Synth"}}) + "\xFF", {}, "bad_manifest: plugin.json is not UTF-8 text"},
      {"byte-order mark", "\xEF\xBB\xBF" + plugin_json(), {}, "ok"},
      {"large mpc-plugin.json", plugin_json(), {{"mpc-plugin.json", std::string(1048577, ' ')}}, "ok"},
      {"no outputs", plugin_json({{"numOutputs", 0}}), {},
       "bad_manifest: plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)"},
      {"negative outputs", plugin_json({{"numOutputs", -1}}), {},
       "bad_manifest: plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)"},
      {"half an output", plugin_json({{"numOutputs", 0.5}}), {}, "ok"},
      {"file32 is 64-bit", plugin_json({{"file32", "lib/x64.so"}}), {},
       "no_binary: lib/x64.so (file32) is not a 32-bit ARM library"},
      {"file64 is 32-bit", plugin_json({{"file64", "lib/x32.so"}}), {},
       "no_binary: lib/x32.so (file64) is not a 64-bit ARM library"},
      {"unsafe path", plugin_json({{"file32", "../x.so"}}), {},
       "bad_manifest: the file32 binary path \"../x.so\" leaves the plugin folder"},
      {"missing", plugin_json({{"file32", "lib/x.so"}}), {},
       "no_binary: the file32 binary \"lib/x.so\" named in plugin.json is missing"},
      {"x86_64", plugin_json({{"file32", "lib/x.so"}}), {{"lib/x.so", elf("x86_64.so")}},
       "no_binary: lib/x.so: not an ARM library"},
      {"no library", plugin_json({{"file32", nullptr}, {"file64", nullptr}}), {},
       "no_binary: plugin.json names no binary (file32 / file64)"},
      {"ui 0.1.0.0", plugin_json(), {{"version.xml", "<v><uiversion> 0.1.0.0 </uiversion></v>"}}, "ok"},
      {"ui 0.1.0.1", plugin_json(), {{"version.xml", "<v><uiversion>0.1.0.1</uiversion></v>"}},
       "newer_ui: version.xml asks for UI version 0.1.0.1, newer than MPC OS supports (0.1.0.0)"},
      {"empty tags", plugin_json(), {{"version.xml", "<uiversion></uiversion>"}}, "ok"},
      {"closing tag first", plugin_json(), {{"version.xml", "</uiversion>9<uiversion>"}}, "ok"},
      {"ui beyond 64 KiB", plugin_json(), {{"version.xml", std::string(65536, ' ') + "<uiversion>9</uiversion>"}}, "ok"},
  };
  for (const auto& c : cases) {
    auto zip = sound_package(c.manifest);
    for (const auto& [path, data] : c.extra) zip.file(synth + path, data);
    EXPECT_EQ(verdict(zip), c.expected) << c.label;
  }
  ZipBytes none;
  none.file(synth + "x", "");
  EXPECT_EQ(verdict(none), "no_plugin: no plugin.json in \"Maker - VST - Synth\"");

  // One library for both kinds: its own kind is marked, whatever the key says.
  auto single = sound_package(plugin_json({{"file32", nullptr}, {"file64", nullptr}, {"file", "lib/x64.so"}}));
  TempFolder folder;
  const auto layout = validated(single, folder);
  ASSERT_TRUE(layout) << verdict(layout);
  // lib/x32.so is in the zip too, but the manifest does not name it, so it does not count.
  EXPECT_FALSE(layout->inspection.arm32);
  EXPECT_TRUE(layout->inspection.arm64);
}

#ifndef _WIN32
// ICU's IBM table is the oracle for the upper half. Its one difference is
// 0xE6, which IBM maps to Greek mu and Unicode's table (like Python's cp437
// codec) to the micro sign; names follow Unicode's table.
TEST(ZipValidate, Cp437MatchesIcu) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("ibm-437", &status);
  // ICU can be built without this table, and the test then skips instead of failing.
  if (U_FAILURE(status)) GTEST_SKIP() << "ICU has no ibm-437 table here";
  for (int b = 0x80; b < 0x100; ++b) {
    const char byte = static_cast<char>(b);
    UChar out[4];
    // The conversion reads status as well as setting it, so each byte starts with a cleared one.
    status = U_ZERO_ERROR;
    const auto length = ucnv_toUChars(converter, out, 4, &byte, 1, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string expected;
    icu::UnicodeString(out, length).toUTF8String(expected);
    if (b == 0xE6) expected = "\xC2\xB5";
    EXPECT_EQ(cp437_to_utf8(std::string(1, byte)), expected) << b;
  }
  ucnv_close(converter);
}

#endif

// The device plugin's own folder takes only the device plugin's package,
// matched as the MPC's drives match names.
TEST(ZipValidate, TheDevicePluginsOwnFolder) {
  // The text is no compile-time constant, so the format calls below need fmt::runtime. The folder
  // is filled in as the package spells it.
  const std::string refused = "bad_folder_name: the plugin folder \"{}\" is Velmora's own, and this package is not Velmora";
  // Folder and id are both matched without regard to case. A null id is refused like a foreign
  // one, and a longer name that merely begins with the reserved one is not reserved.
  const struct {
    std::string folder;
    nlohmann::json id;  // null: none
    std::string expected;
  } cases[] = {
      {"OLVOMPC - VST - Velmora", "olvompc-velmora", "ok"},
      {"OLVOMPC - VST - Velmora", "OLVOMPC-Velmora", "ok"},
      {"OLVOMPC - VST - Velmora", "demo.pad", fmt::format(fmt::runtime(refused), "OLVOMPC - VST - Velmora")},
      {"OLVOMPC - VST - Velmora", nullptr, fmt::format(fmt::runtime(refused), "OLVOMPC - VST - Velmora")},
      {"olvompc - VST - VELMORA", "demo.pad", fmt::format(fmt::runtime(refused), "olvompc - VST - VELMORA")},
      {"OLVOMPC - VST - Velmora 2", "demo.pad", "ok"},
  };
  for (const auto& c : cases) {
    // Name and manufacturer are the device plugin's own in each row, so matching those is not
    // enough: the id decides.
    const auto zip = sound_package(plugin_json({{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"id", c.id}}), c.folder);
    EXPECT_EQ(verdict(zip), c.expected) << c.folder << " " << c.id;
  }
}

TEST(ZipValidate, InspectionAndWarningsInOrder) {
  TempFolder folder;
  ZipBytes bare;
  // Each change draws one warning and none refuses the package: the name no longer fits the
  // folder, the uid is null and the kind is unknown. The fourth warning comes from leaving out
  // TUI.json.
  bare.file("Maker - VST - Synth/plugin.json", plugin_json({{"name", "Other"}, {"uid", nullptr}, {"kind", "Effect"}}));
  bare.file("Maker - VST - Synth/lib/x32.so", elf("arm32.so"));
  bare.file("Maker - VST - Synth/lib/x64.so", elf("arm64.so"));
  const auto layout = validated(bare, folder);
  ASSERT_TRUE(layout) << verdict(layout);
  // Compared as text, so the order of keys and warnings is part of what is tested, with one code
  // for each sentence. size is the length of the zip on disk, not the unpacked size, so file_size
  // has to read the file that validated wrote under its default name.
  EXPECT_EQ(check::inspection_to_json(layout->inspection).dump(),
            R"({"name":"Other","manufacturer":"Maker","version":"1.2","folder":"Maker - VST - Synth","kind":"Effect",)"
            R"("arch":{"arm32":true,"arm64":true},"size":)" +
                std::to_string(fs::file_size(folder / "package.zip")) +
                R"(,"warnings":["the folder name differs from plugin.json (\"Maker - VST - Other\"): the MPC may show the default screen",)"
                R"("plugin.json has no valid uid: saved projects may not find this plugin",)"
                R"("unknown kind \"Effect\": the MPC treats it as an instrument",)"
                R"("no Plugin Skins/TUI.json: the MPC shows its generic screen"],)"
                R"("warningCodes":[{"code":"folder_name_differs","params":{"expected":"Maker - VST - Other"}},)"
                R"({"code":"no_uid","params":{}},{"code":"unknown_kind","params":{"kind":"Effect"}},)"
                R"({"code":"no_skins","params":{}}]})");
  EXPECT_EQ(layout->manifest.name, "Other");
}

}  // namespace
}  // namespace velmora::package::zip
