/*
 * Runs whole zip packages through the package check and compares its verdict, either "ok" or an
 * error code with its message, with the expected text. The check has two modes, cable and upload,
 * chosen by a flag; upload applies further rules to the manifest. Zips are built in memory from a
 * sound package that a test alters in one respect, or byte by byte where the records themselves
 * must be odd, then written to a temporary folder. The tests go from opening the file, through its
 * records and folder layout, to the manifest, the libraries and the older XML manifest.
 */
#include "desktop/packages/package_check.h"


#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop/packages/tests/package_fixture.h"

namespace velmora::package::check {
namespace {

namespace fs = std::filesystem;
using testing::elf;
using testing::plugin_json;
using testing::sound_package;
using testing::TempFolder;
using testing::verdict;
using testing::ZipBytes;

// The caller supplies the folder and so decides how long the written zip stays on disk; true
// selects upload mode.
Result<PackageInspection> uploaded(const ZipBytes& zip, const TempFolder& folder) {
  return check_package(zip.write(folder), true);
}

// Gives back text alone, so the temporary folder can go when the function returns.
std::string upload_verdict(const ZipBytes& zip) {
  TempFolder folder;
  return verdict(uploaded(zip, folder));
}

TEST(PackageCheck, OpeningIsTheSameInBothModes) {
  TempFolder folder;
  fs::create_directories(folder / "a folder");
  testing::write_file(folder / "noise.zip", "random bytes, no zip at all");
  // A zip end record with no entries: the 4-byte signature and 18 zero bytes make its full 22
  // bytes.
  testing::write_file(folder / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  { std::ofstream(folder / "big.zip"); }
  // One byte above 700 * 1024 * 1024 = 734003200. The block above has already closed the stream,
  // so the file can be resized by path without writing its content. It holds no zip records, so
  // the expected verdict also shows that size is judged before the zip is opened.
  fs::resize_file(folder / "big.zip", 734003201);
  const std::pair<const char*, std::string> cases[] = {
      {"a folder", "not_zip: " + shell::path_utf8(folder / "a folder") + " is not a file"},
      {"missing.zip", "io: cannot read " + shell::path_utf8(folder / "missing.zip") + ": " + testing::missing_file_text()},
      {"noise.zip", "not_zip: not a valid zip file: Not a zip archive"},
      {"big.zip", "too_large: the package is larger than 700 MB"},
      {"empty.zip", "empty: the zip is empty"},
  };
  for (const auto& [name, expected] : cases)
    for (const bool upload : {false, true}) EXPECT_EQ(verdict(check_package(folder / name, upload)), expected) << name;
}

TEST(PackageCheck, CountsEntriesUpTo20000) {
  auto full = sound_package();
  // The sound package already has five entries, so counting from 5 brings the total to exactly
  // 20000, the last number accepted.
  for (int i = 5; i < 20000; ++i) full.add({"f" + std::to_string(i), "", 0});
  EXPECT_EQ(upload_verdict(full), "ok");
  full.add({"one-more", "", 0});
  EXPECT_EQ(upload_verdict(full), "too_large: the zip has too many files");
}

// Entries quoting the next one's local header over one deflate kernel at the
// end: each stored entry runs from its own header to the kernel's end, so a
// few kilobytes unpack once per entry, gigabytes in all.
std::string quoting_zip(int count, std::size_t zeros) {
  // Appends the lowest bytes of a value in little-endian order, as zip records need: put(h, 20, 2)
  // adds 0x14 and then 0x00.
  const auto put = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const std::string kernel = testing::deflate_raw(std::string(zeros, '\0'));
  std::vector<std::string> names, headers(count);
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("Maker - VST - Synth/bomb{:02}.bin", i));
  std::vector<std::uint64_t> packed(count), sizes(count);
  std::uint64_t after = kernel.size();  // the bytes from an entry's data to the kernel's end
  // Works from the last entry to the first, because the size of each stored entry includes the
  // headers and names that follow it. A header takes 30 bytes and each name here 30 more, so with
  // a kernel of K bytes the last entry holds K, the one before it K + 60, and the first of twenty
  // K + 1140.
  for (int i = count; i-- > 0;) {
    const bool last = i == count - 1;
    packed[i] = after;
    // The last entry alone is deflated, so it declares its unpacked length; for the stored ones
    // packed and unpacked size are equal.
    sizes[i] = last ? zeros : after;
    std::string& h = headers[i];
    // Signature, version needed, flags, method (8 for deflate, 0 for stored), time and date, then
    // the CRC. The CRC stays 0, since the expected refusal rests on where the entries lie and not
    // on their content.
    put(h, 0x04034b50, 4), put(h, 20, 2), put(h, 0, 2), put(h, last ? 8 : 0, 2), put(h, 0, 4), put(h, 0, 4);
    put(h, packed[i], 4), put(h, sizes[i], 4), put(h, names[i].size(), 2), put(h, 0, 2);
    h += names[i];
    after += h.size();
  }
  std::string out, directory;
  for (int i = 0; i < count; ++i) {
    // The headers are laid end to end with no data between them, so each entry's data begins at
    // the next one's header.
    const auto offset = out.size();
    out += headers[i];
    // The high byte 3 in 0x0314 marks the entry as made on Unix, which gives the upper 16 bits of
    // the external attributes their meaning as a file mode, set below to a regular file with 0644.
    put(directory, 0x02014b50, 4), put(directory, 0x0314, 2), put(directory, 20, 2), put(directory, 0, 2);
    put(directory, i == count - 1 ? 8 : 0, 2), put(directory, 0, 4), put(directory, 0, 4);
    put(directory, packed[i], 4), put(directory, sizes[i], 4), put(directory, names[i].size(), 2);
    // The six zero bytes cover three fields at once: extra length, comment length and disk number.
    put(directory, 0, 6), put(directory, 0, 2), put(directory, 0100644u << 16, 4), put(directory, offset, 4);
    directory += names[i];
  }
  out += kernel;
  const auto directory_offset = out.size();
  out += directory;
  // The end record comes last and points back to the directory by size and offset, so both must be
  // known before it is written.
  put(out, 0x06054b50, 4), put(out, 0, 4), put(out, count, 2), put(out, count, 2);
  put(out, directory.size(), 4), put(out, directory_offset, 4), put(out, 0, 2);
  return out;
}

// What the zip library does not show: the name's bytes as stored, where each
// entry lies, and what its local header says. Both modes judge them.
TEST(PackageCheck, StoredRecordsInBothModes) {
  // The length is passed because the literal would otherwise end at the NUL: 20 bytes of folder, 6
  // of Pad.so, the NUL and 4 of .txt make 31.
  const std::string nul_name("Maker - VST - Synth/Pad.so\0.txt", 31);
  const auto with = [](testing::ZipEntry entry) {
    auto zip = sound_package();
    zip.add(std::move(entry));
    return zip.bytes();
  };
  // Alters one entry of the sound package in place. The index follows the order of its entries: 0
  // is the folder, 1 plugin.json, 2 the 32-bit library, 3 the 64-bit library and 4 the skin file.
  const auto changed = [](std::size_t index, auto change) {
    auto zip = sound_package();
    change(zip.at(index));
    return zip.bytes();
  };
  const std::string overlap = "unsafe_zip: the zip has overlapping entries ";
  const std::string disagree = "unsafe_zip: the zip's local and central headers disagree about the ";
  // Most rows expect the same refusal in both modes. The two with a NUL in a name differ: cable
  // mode gives the reason and quotes the name with the NUL escaped, while upload mode puts the raw
  // bytes in the message.
  struct Case {
    const char* label;
    std::string bytes;
    std::string cable;
    std::string upload;  // the same as in cable mode when empty
  } cases[] = {
      {"a NUL in a name", with({nul_name, "x"}),
       R"(unsafe_zip: unsafe path in the zip (control character): "Maker - VST - Synth/Pad.so\0.txt")",
       "unsafe_zip: unsafe path in the zip: " + nul_name},
      {"a NUL in a folder's name", with({std::string("Maker - VST - Synth/a\0b/", 24), "", 0, {}, 3, 040755u << 16}),
       R"(unsafe_zip: unsafe path in the zip (control character): "Maker - VST - Synth/a\0b/")",
       "unsafe_zip: unsafe path in the zip: " + std::string("Maker - VST - Synth/a\0b/", 24)},
      {"two entries with one local header",
       with({.name = "Maker - VST - Synth/copy.so", .data = elf("arm32.so"), .header_of = 2}),
       "unsafe_zip: the zip has two entries with one local header (Maker - VST - Synth/lib/x32.so and Maker - VST - "
       "Synth/copy.so)"},
      {"a compressed size reaching into the next entry",
       changed(1, [](testing::ZipEntry& e) { e.method = 0, e.packed_declared = plugin_json().size() + 10; }),
       overlap + "(Maker - VST - Synth/plugin.json and Maker - VST - Synth/lib/x32.so)"},
      {"the last entry reaching into the directory",
       changed(4, [](testing::ZipEntry& e) { e.method = 0, e.packed_declared = 3; }),
       "unsafe_zip: the zip has an entry overlapping its directory (Maker - VST - Synth/Plugin Skins/TUI.json)"},
      {"entries quoting the next one's local header", quoting_zip(20, 1 << 20),
       overlap + "(Maker - VST - Synth/bomb00.bin and Maker - VST - Synth/bomb01.bin)"},
      {"another name in the local header",
       changed(2, [](testing::ZipEntry& e) { e.local_name = "Maker - VST - Synth/lib/x33.so"; }),
       disagree + "name of Maker - VST - Synth/lib/x32.so"},
      {"another method in the local header",
       changed(3, [](testing::ZipEntry& e) { e.local_method = 0; }),
       disagree + "compression of Maker - VST - Synth/lib/x64.so"},
      {"encryption only in the local header",
       changed(1, [](testing::ZipEntry& e) { e.local_encrypted = true; }),
       disagree + "encryption of Maker - VST - Synth/plugin.json"},
      {"no local header where the directory points",
       [&] {
         std::string bytes = sound_package().bytes();
         // The zip starts with the folder entry's local header, so spoiling byte 0 breaks that
         // signature while the directory still points there.
         bytes[0] = 'X';
         return bytes;
       }(),
       "damaged: cannot read the zip: no local header for Maker - VST - Synth/"},
      {"a second end record that leads to the directory",
       [] {
         std::string bytes = sound_package().bytes();
         // The last 22 bytes are the end record. Repeating them gives two records that both lead
         // to the same directory.
         return bytes + bytes.substr(bytes.size() - 22);
       }(),
       "unsafe_zip: the zip's directory can be read in more than one way"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    testing::write_file(folder / "package.zip", c.bytes);
    EXPECT_EQ(verdict(check_package(folder / "package.zip", false)), c.cable) << c.label;
    EXPECT_EQ(verdict(check_package(folder / "package.zip", true)), c.upload.empty() ? c.cable : c.upload) << c.label;
    // The same from memory, as the fuzz target reads it.
    auto open = open_zip_memory(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    // Opening must succeed in every row, so the refusal that follows comes from the check itself
    // and not from opening the zip.
    ASSERT_TRUE(open) << c.label;
    EXPECT_EQ(verdict(check_open_zip(std::move(*open), false)), c.cable) << c.label;
  }
}

TEST(PackageCheck, CableModeIsTheLayoutCheck) {
  TempFolder folder;
  // Half an output separates the modes: the same file passes in cable mode and is refused for
  // upload.
  const auto path = sound_package(plugin_json({{"numOutputs", 0.5}})).write(folder);
  const auto cable = check_package(path, false);
  ASSERT_TRUE(cable) << verdict(cable);
  EXPECT_EQ(cable->folder, "Maker - VST - Synth");
  EXPECT_EQ(verdict(check_package(path, true)),
            "bad_manifest: plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)");
}

TEST(PackageCheck, UploadLayout) {
  const std::string synth = "Maker - VST - Synth/";
  // Rows differ in where the files lie and what the folders are called; the manifest itself is
  // usually the fixture's default.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // a trailing '/' makes a folder
    std::string expected;  // "ok <folder>" or the refusal
  };
  const auto libs = [](const std::string& prefix) {
    return std::vector<std::pair<std::string, std::string>>{{prefix + "lib/x32.so", elf("arm32.so")},
                                                            {prefix + "lib/x64.so", elf("arm64.so")}};
  };
  // Adds both libraries next to the row's own files, so a row with a good layout is not refused
  // for lacking a binary. Rows that are refused for their paths or for having no plugin folder can
  // do without them.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> files, const std::string& prefix) {
    for (auto& lib : libs(prefix)) files.push_back(std::move(lib));
    return files;
  };
  // With plugin.json at the top level the folder name is built from its manufacturer and name, and
  // then judged like a folder in the zip. A second plugin.json deeper inside the chosen folder is
  // ignored, but one beside it is refused. Entries under __MACOSX do not count as plugins, yet
  // their paths are still checked. A/x and A/x/ count as the same path, while a/x and A/X do not.
  // In the last row the 10 bytes of prefix and 118 of filler make 128, one over the limit.
  const Case cases[] = {
      {"top-level plugin.json", with({{"plugin.json", plugin_json()}}, ""), "ok Maker - VST - Synth"},
      {"nested", with({{"Outer/" + synth + "plugin.json", plugin_json()}, {"README", ""}}, "Outer/" + synth),
       "ok Maker - VST - Synth"},
      {"second plugin.json inside", with({{synth + "plugin.json", plugin_json()}, {synth + "Sub - VST - X/plugin.json", "{}"}}, synth),
       "ok Maker - VST - Synth"},
      {"side by side", with({{synth + "plugin.json", plugin_json()}, {"Other - VST - X/plugin.json", "{}"}}, synth),
       "several_plugins: the zip contains more than one plugin"},
      {"plain folder", {{"Synth/plugin.json", plugin_json()}},
       "no_plugin: plugin.json is not inside a \"<Manufacturer> - VST - <Name>\" folder"},
      {"nothing", {{"Synth/readme", ""}},
       "no_plugin: no plugin.json in the zip: this is not an MPC OS 3.10.1 plugin package"},
      {"file and folder entry", with({{synth + "plugin.json", plugin_json()}, {"A/x", ""}, {"A/x/", ""}}, synth),
       "unsafe_zip: the zip lists a file twice: A/x"},
      {"case differs", with({{synth + "plugin.json", plugin_json()}, {"a/x", ""}, {"A/X", ""}}, synth),
       "ok Maker - VST - Synth"},
      {"junk still checked", with({{synth + "plugin.json", plugin_json()}, {"__MACOSX/../x", ""}}, synth),
       "unsafe_zip: unsafe path in the zip: __MACOSX/../x"},
      {"junk ignored", with({{synth + "plugin.json", plugin_json()}, {"__MACOSX/" + synth + "plugin.json", "x"}}, synth),
       "ok Maker - VST - Synth"},
      {"control character", with({{synth + "plugin.json", plugin_json()}, {"a\tb", ""}}, synth),
       "unsafe_zip: control character in a zip path"},
      {"absolute", {{"/etc/x", ""}}, "unsafe_zip: unsafe path in the zip: /etc/x"},
      {"dot folder", with({{".Maker - VST - Synth/plugin.json", plugin_json()}}, ".Maker - VST - Synth/"),
       "bad_folder_name: folder name has characters the MPC does not allow"},
      {"question mark", with({{"Maker - VST - Synth?/plugin.json", plugin_json()}}, "Maker - VST - Synth?/"),
       "bad_folder_name: folder name has characters the MPC does not allow"},
      {"VST prefix", with({{"VST - Synth/plugin.json", plugin_json()}}, "VST - Synth/"), "ok VST - Synth"},
      // A folder named from plugin.json's name and maker is judged as a folder in the zip.
      {"NUL in plugin.json's name", with({{"plugin.json", plugin_json({{"name", std::string("Pad\0x", 5)}})}}, ""),
       "bad_folder_name: folder name has characters the MPC does not allow"},
      {"control character in plugin.json's maker",
       with({{"plugin.json", plugin_json({{"manufacturer", "Demo\x1f"}})}}, ""),
       "bad_folder_name: folder name has characters the MPC does not allow"},
      {"C1 control in plugin.json's name", with({{"plugin.json", plugin_json({{"name", "Pa\xC2\x85" "d"}})}}, ""),
       "bad_folder_name: folder name has characters the MPC does not allow"},
      {"128 bytes", with({{"M - VST - " + std::string(118, 'x') + "/plugin.json", plugin_json()}},
                         "M - VST - " + std::string(118, 'x') + "/"),
       "bad_folder_name: folder name is longer than the MPC allows (127)"},
  };
  for (const auto& c : cases) {
    ZipBytes zip;
    for (const auto& [name, data] : c.files) {
      // Folders and files are added through different calls, and the trailing slash in the table
      // decides which one is used.
      if (name.ends_with('/')) zip.folder(name);
      else zip.file(name, data);
    }
    TempFolder folder;
    const auto inspection = uploaded(zip, folder);
    // On success the folder is compared as well, since a plain ok would not show which folder was
    // chosen or which name was built.
    EXPECT_EQ(inspection ? "ok " + inspection->folder : verdict(inspection), c.expected) << c.label;
  }
}

TEST(PackageCheck, UploadManifestAndLibraries) {
  const std::string synth = "Maker - VST - Synth/";
  // One digit per library in the result, 32-bit first: "01 | only_arm64" means that just the
  // 64-bit one is usable and that a warning says so.
  struct Case {
    std::string label;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expected;  // "arm32 arm64 | warning codes" or the refusal
  };
  // Libraries are judged by what the ELF file holds, not by the member that names it, so file32
  // pointing to x64.so leaves no 32-bit build. One usable library is enough, and with none the
  // refusal gives a reason for each width. The oversized version.xml asks for version 9 but is
  // passed over, being larger than 64 KiB. An oversized plugin.json counts as absent here, whereas
  // read_plugin_json cuts it and reports invalid JSON.
  const Case cases[] = {
      {"sound", plugin_json(), {}, "11 |"},
      {"half an output", plugin_json({{"numOutputs", 0.5}}), {},
       "bad_manifest: plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)"},
      {"one and a half", plugin_json({{"numOutputs", 1.5}}), {}, "11 |"},
      {"only file64", plugin_json({{"file32", nullptr}}), {}, "01 |"},
      {"file32 is 64-bit", plugin_json({{"file32", "lib/x64.so"}}), {}, "01 | only_arm64"},
      {"file64 is 32-bit", plugin_json({{"file64", "lib/x32.so"}}), {}, "10 | only_arm32"},
      {"one library", plugin_json({{"file32", nullptr}, {"file64", nullptr}, {"file", "lib/x32.so"}}), {}, "10 | only_arm32"},
      {"no library", plugin_json({{"file32", nullptr}, {"file64", nullptr}}), {},
       "no_binary: the package installs on no MPC: 32-bit: no 32-bit (file32) build in this package; "
       "64-bit: no 64-bit (file64) build in this package"},
      {"missing and x86_64", plugin_json({{"file32", "lib/none.so"}, {"file64", "lib/pc.so"}}),
       {{"lib/pc.so", elf("x86_64.so")}},
       "no_binary: the package installs on no MPC: 32-bit: the 32-bit (file32) binary \"lib/none.so\" is missing; "
       "64-bit: pc.so: not an ARM library"},
      {"unsafe", plugin_json({{"file", "../x.so"}}), {}, "bad_manifest: binary path \"../x.so\" leaves the plugin folder"},
      {"warnings", plugin_json({{"name", "Other"}, {"uid", nullptr}, {"kind", "Effect"}}), {},
       "11 | folder_name_differs no_uid unknown_kind"},
      {"ui 0.1.0.1", plugin_json(), {{"version.xml", "<uiversion>0.1.0.1</uiversion>"}},
       "newer_ui: version.xml asks for UI version 0.1.0.1, newer than MPC OS supports (0.1.0.0)"},
      {"ui over 64 KiB", plugin_json(), {{"version.xml", "<uiversion>9</uiversion>" + std::string(65536, ' ')}}, "11 |"},
      {"plugin.json over 1 MiB", plugin_json() + std::string(1048576, ' '), {}, "no_plugin: no plugin.json"},
  };
  for (const auto& c : cases) {
    auto zip = sound_package(c.manifest);
    // Extra files go inside the plugin folder, since the manifest's library paths are relative to
    // it.
    for (const auto& [path, data] : c.extra) zip.file(synth + path, data);
    TempFolder folder;
    const auto inspection = uploaded(zip, folder);
    std::string got = verdict(inspection);
    if (inspection) {
      got = std::string(inspection->arm32 ? "1" : "0") + (inspection->arm64 ? "1" : "0") + " |";
      // Leaves no_skins out, so a row lists the warnings its own manifest is meant to cause and
      // does not depend on the fixture's skins.
      for (const auto& code : inspection->warnings.codes())
        if (code.code != "no_skins") got += " " + code.code;
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }

  TempFolder folder;
  // Causes three warnings at once; the comparison covers their full wording, their number and
  // their order: folder name, kind, then library.
  const auto warned = uploaded(sound_package(plugin_json({{"file32", "lib/x64.so"}, {"name", "Other"}, {"kind", "x"}})), folder);
  ASSERT_TRUE(warned) << verdict(warned);
  EXPECT_EQ(warned->warnings.texts(),
            (std::vector<std::string>{
                "folder name differs from plugin.json (\"Maker - VST - Other\"): the MPC may show the default screen",
                "unknown kind \"x\", the MPC treats it as an instrument",
                "x64.so: not a 32-bit ARM library: it installs only on 64-bit MPCs (Live II, Key 61 and newer)"}));
}

TEST(PackageCheck, PluginMetaXmlIsConverted) {
  const std::string synth = "Maker - VST - Synth/";
  // Wraps attributes in a complete document with an XML declaration, so the search for the element
  // must get past the text before it.
  const auto meta = [](const std::string& attributes) { return "<?xml version=\"1.0\"?>\n<PLUGIN " + attributes + "/>"; };
  // Mixes both quote styles and an escaped ampersand. The library path has to begin with the
  // payload placeholder and the package's own folder; the rest is the path inside that folder.
  const std::string good =
      "name=\"Synth\" manufacturer='Maker &amp; Co' uid=\"12AB\" file=\"%payload-path%/Maker - VST - Synth/lib/x32.so\"";
  struct Case {
    std::string label;
    std::string xml;
    std::string expected;  // "kind | manufacturer" or the refusal
  };
  // Only isInstrument="0" makes an effect; "00" leaves an instrument. Three digits are still read
  // as a count, so "000" is zero outputs and is refused. A uid of nine digits is refused as
  // invalid, and one with a letter beyond F as not hexadecimal. The element name must be in
  // capitals, its values quoted and its tag closed, or no element is found.
  const Case cases[] = {
      {"sound", meta(good), "instrument | Maker & Co"},
      {"effect", meta(good + " isInstrument=\"0\" numOutputs=\"8\""), "effect | Maker & Co"},
      // Four digits are no count: the default of 2 outputs passes.
      {"not exactly 0", meta(good + " isInstrument=\"00\" numOutputs=\"0000\""), "instrument | Maker & Co"},
      {"no outputs", meta(good + " numOutputs=\"000\""),
       "bad_manifest: plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)"},
      {"bad uid", meta("name=\"S\" manufacturer=\"M\" uid=\"G1\" file=\"x\""),
       "bad_manifest: plugin-meta.xml uid is not hexadecimal"},
      {"long uid", meta("name=\"S\" manufacturer=\"M\" uid=\"123456789\""), "bad_manifest: plugin-meta.xml has no valid uid"},
      {"no name", meta("name=\" \" manufacturer=\"M\""), "bad_manifest: plugin-meta.xml has no name or manufacturer"},
      {"outside", meta("name=\"S\" manufacturer=\"M\" uid=\"1\" file=\"%payload-path%/Other/x.so\""),
       "bad_manifest: plugin-meta.xml points outside its folder"},
      {"unsafe", meta("name=\"S\" manufacturer=\"M\" uid=\"1\" file=\"%payload-path%/Maker - VST - Synth/../x.so\""),
       "bad_manifest: plugin-meta.xml library path is unsafe"},
      {"no element", "<plugin name=\"x\"/>", "bad_manifest: plugin-meta.xml has no <PLUGIN/> element"},
      {"no attributes", "<PLUGIN/>", "bad_manifest: plugin-meta.xml has no <PLUGIN/> element"},
      {"unquoted", "<PLUGIN name=x/>", "bad_manifest: plugin-meta.xml has no <PLUGIN/> element"},
      {"ends after a value", "<PLUGIN name=\"x\"", "bad_manifest: plugin-meta.xml has no <PLUGIN/> element"},
  };
  for (const auto& c : cases) {
    ZipBytes zip;
    // There is no plugin.json in this zip, so the manifest has to come from the XML file.
    zip.file(synth + "plugin-meta.xml", c.xml);
    zip.file(synth + "lib/x32.so", elf("arm32.so"));
    TempFolder folder;
    const auto inspection = uploaded(zip, folder);
    std::string got = verdict(inspection);
    if (inspection) {
      got = inspection->kind + " | " + inspection->manufacturer;
      // A package accepted this way must carry the legacy warning before any other.
      EXPECT_EQ(inspection->warnings.codes().front().code, "legacy_package") << c.label;
      EXPECT_TRUE(inspection->arm32);
      // The XML names a single library and the zip holds just the 32-bit one, so the 64-bit side
      // stays empty.
      EXPECT_FALSE(inspection->arm64);
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }

  std::string many = "<PLUGIN";
  // Attributes a0 to a63 make 64, the most that is accepted; one more and the whole element is
  // refused, not merely shortened.
  for (int i = 0; i < 64; ++i) many += " a" + std::to_string(i) + "=\"v\"";
  EXPECT_TRUE(plugin_element_attributes(many + "/>"));
  EXPECT_FALSE(plugin_element_attributes(many + " b=\"v\"/>"));
  // The five standard entities are decoded in a single pass, so &amp;amp; becomes &amp; and not a
  // bare ampersand, and the unknown &x; stays as it is. The tag ends without a slash and is still
  // accepted.
  const auto decoded = plugin_element_attributes("<PLUGIN a=\"&quot;&apos;&lt;&gt;&amp;&amp;amp;&x;\" a=\"second\">");
  ASSERT_TRUE(decoded);
  // The attribute appears twice, and the lookup returns the first value, not "second".
  EXPECT_EQ(manifest::attribute_value(*decoded, "a"), "\"'<>&&amp;&x;");
}

}  // namespace
}  // namespace velmora::package::check
