// Packages zipped by the archivers users have, each run here: Info-ZIP zip
// (also into a pipe, so with data descriptors, and with zip64 records),
// Python's zipfile (also with zip64 extra fields forced, and into a pipe),
// bsdtar and libzip's ziptool. Each passes both package checks and installs
// byte for byte over an older version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "desktop/packages/install.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/tests/install_fixture.h"

namespace velmora::package::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::PluginPackage;
using velmora::testing::TempFolder;
using velmora::testing::tree;

// The archiver commands and the Python script spell this name out themselves, so a change here
// must be made there too. It also agrees with the manufacturer "A" and the name "X" in the
// manifest below.
const std::string folder = "A - VST - X";

// plugin.json and both libraries, names in both Unicode normalisations, an
// empty file, and a sample of many 64 KiB chunks.
std::map<std::string, std::string> plugin_tree(const std::string& version) {
  // The version goes into the manifest and both presets, so a file left over from the previous
  // round shows up as a difference. The two preset names look alike but differ in bytes, C3 A9
  // against 65 CC 81, and must arrive as two files.
  std::map<std::string, std::string> files = {
      {"plugin.json", velmora::testing::plugin_json({{"name", "X"}, {"manufacturer", "A"}, {"version", version},
                                                    {"id", "a.x"}})},
      {"lib/x32.so", velmora::testing::elf("arm32.so")},
      {"lib/x64.so", velmora::testing::elf("arm64.so")},
      {"Plugin Skins/TUI.json", "{}"},
      {"Presets/Caf\xc3\xa9.fxp", "composed " + version},
      {"Presets/Cafe\xcc\x81.fxp", "decomposed " + version},
      {"Samples/empty.wav", ""},
  };
  std::string sample;
  // Unsigned arithmetic wraps, so the fixed start value gives the same sample on every run and
  // platform.
  std::uint32_t state = 12345;
  for (int i = 0; i < 400000; ++i) {
    state = state * 1103515245u + 12345u;
    // Every third byte comes from the generator and is hard to compress. The others hold one value
    // for seven positions at a time and repeat every 448 bytes, so deflate has both kinds of data
    // to handle. The 400000 bytes fill a little over six chunks of 64 KiB.
    sample += static_cast<char>(i % 3 == 0 ? (state >> 24) : (i / 7) & 0x3F);
  }
  files["Samples/Kit 1/hit.wav"] = sample;
  return files;
}

// Quotes for the shell, for text that holds no single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs in the directory that holds the plugin folder, so entry names start with that folder. With
// "-" as target the zip goes to standard output; a pipe cannot seek back to fill in sizes, which
// makes zipfile write data descriptors.
const char* const zipfile_script = R"(import os, sys, zipfile
mode, target = sys.argv[1], sys.argv[2]
out = sys.stdout.buffer if target == "-" else target
with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
    for top, dirs, files in os.walk("A - VST - X"):
        dirs.sort()
        z.write(top)
        for name in sorted(files):
            path = os.path.join(top, name)
            info = zipfile.ZipInfo.from_file(path)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f, z.open(info, "w", force_zip64=(mode == "zip64")) as w:
                w.write(f.read())
)";

struct Tool {
  const char* label;
  const char* program;
  // An empty mark is found in any zip, so those rows make no demand on the format.
  std::string mark;  // bytes the zip must hold for the row to test what it says
  std::function<std::string(const std::string& zip, const std::map<std::string, std::string>& files)> command;
};

const std::string descriptor("PK\x07\x08", 4);
const std::string zip64_end("PK\x06\x06", 4);
// The explicit length matters here: built from the literal alone, the string would end at the
// first NUL and hold one byte. The 0x10 is the length of the field, two sizes of eight bytes each.
const std::string zip64_extra("\x01\x00\x10\x00", 4);  // both sizes, in a local header

std::vector<Tool> tools() {
  // Makes a command from a fixed template, ignoring the file list. The inner lambda captures the
  // template by value because it outlives this call.
  const auto plain = [](std::string command) {
    return [command](const std::string& zip, const std::map<std::string, std::string>&) {
      std::string out = command;
      // The search is case-sensitive, so the program name "zip" is not touched. A template must
      // contain "ZIP", or replace throws on the position that was not found.
      out.replace(out.find("ZIP"), 3, quoted(zip));
      return out;
    };
  };
  return {
      {"Info-ZIP zip", "zip", "", plain("zip -q -r -X ZIP 'A - VST - X'")},
      {"Info-ZIP zip into a pipe", "zip", descriptor, plain("zip -q -r -X - 'A - VST - X' | cat > ZIP")},
      {"Info-ZIP zip, zip64", "zip", zip64_end, plain("zip -q -r -X -fz ZIP 'A - VST - X'")},
      {"Python zipfile", "python3", "", plain("python3 zipfile.py deflated ZIP")},
      {"Python zipfile, zip64", "python3", zip64_extra, plain("python3 zipfile.py zip64 ZIP")},
      {"Python zipfile into a pipe", "python3", descriptor, plain("python3 zipfile.py deflated - | cat > ZIP")},
      {"bsdtar", "bsdtar", descriptor, plain("LC_ALL=C.UTF-8 bsdtar --format zip -cf ZIP 'A - VST - X'")},
      {"libzip ziptool", "ziptool", "",
       [](const std::string& zip, const std::map<std::string, std::string>& files) {
         // The files are named one by one here, so this zip gets no entries for the folders
         // themselves and the install has to create them from the file paths.
         std::string command = "ziptool -n " + quoted(zip);
         for (const auto& entry : files) {
           const std::string name = folder + "/" + entry.first;
           command += " add_file " + quoted(name) + " " + quoted(name) + " 0 0";
         }
         return command;
       }},
  };
}

const auto no_progress = [](const progress::InstallProgress&) {};

TEST(ToolZips, InstallByteForByte) {
  velmora::testing::InstallSeams seams;
  testing::set_clock(velmora::testing::stepping_clock());
  TempFolder drive, work;
  // Version 0.9 is installed first, so even the first archiver's package replaces something.
  PluginPackage old_version{"0.9"};
  old_version.folder = folder;
  ASSERT_TRUE(install(old_version.write(work), drive.path(), {"desktop", {}, {}, {}}, no_progress));
  velmora::testing::write_file(work / "zipfile.py", zipfile_script);
  std::string missing;
  int n = 0;
  for (const Tool& tool : tools()) {
    SCOPED_TRACE(tool.label);
    // A missing program skips its row before the counter moves, so the versions of the rows that
    // do run stay consecutive.
    if (std::system(("command -v " + std::string(tool.program) + " > /dev/null").c_str()) != 0) {
      missing += (missing.empty() ? "" : ", ") + std::string(tool.program);
      continue;
    }
    const std::string version = "1." + std::to_string(++n);
    const auto files = plugin_tree(version);
    const fs::path source = work / ("src" + std::to_string(n));
    for (const auto& [path, bytes] : files) velmora::testing::write_file(source / folder / path, bytes);
    // The script lies beside the plugin folder, not in it, so it gets into neither the zip nor the
    // comparison of trees.
    fs::copy_file(work / "zipfile.py", source / "zipfile.py");
    const fs::path zip = work / ("tool" + std::to_string(n) + ".zip");
    // Each archiver gets a minute, far beyond its slowest honest run here.
    velmora::testing::write_file(source / "make.sh", tool.command(zip.string(), files));
    // The command runs from the source folder because the templates name the plugin folder by a
    // relative path. It goes through a script file, which spares its own quotes a second round of
    // shell quoting.
    const std::string command = "cd " + quoted(source.string()) + " && timeout 60 sh make.sh";
    ASSERT_EQ(std::system(command.c_str()), 0) << tool.command(zip.string(), files);
    // Shows that the archiver really wrote the form the row is named for; without this, a tool
    // that chose a plain layout would pass unnoticed.
    EXPECT_NE(velmora::testing::read_file(zip).find(tool.mark), std::string::npos);

    for (const bool upload : {false, true}) {
      const auto inspection = check::check_package(zip, upload);
      ASSERT_TRUE(inspection) << inspection.error().message;
      EXPECT_EQ(inspection->version, version);
    }
    const auto result = install(zip, drive.path(), {"desktop", {}, {}, {}}, no_progress);
    ASSERT_TRUE(result) << result.error().message;
    // Each round installs over the one before: the first replaces 0.9, and the third, version 1.3,
    // must report 1.2.
    EXPECT_EQ(result->replaced_version.value_or(""), n == 1 ? "0.9" : "1." + std::to_string(n - 1));
    // Byte for byte the folder that was zipped.
    EXPECT_EQ(tree(drive / "VST2 Plugins" / folder), tree(source / folder));
  }
  // The skip comes last, so the archivers that are present have been tested by then and the
  // message names just the absent ones. A program used by several rows is listed once for each.
  if (!missing.empty()) GTEST_SKIP() << "not installed here: " << missing;
}

}  // namespace
}  // namespace velmora::package::install
