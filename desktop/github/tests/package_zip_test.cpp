// The built plugin zip: its name, its entries as Python's zipfile reads
// them, INSTALL.txt, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "desktop/github/package_zip.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/as_nobody.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Builds the facts straight from a JSON object, so the tests need no plugin.json on disk. A
// missing name or manufacturer becomes an empty string.
PluginFacts facts_of(nlohmann::json object) {
  PluginFacts facts;
  // The dump has to come before the object is moved into the facts at the end.
  facts.raw = object.dump();
  facts.name = object.value("name", "");
  facts.manufacturer = object.value("manufacturer", "");
  // Asking whether the key exists keeps a null version apart from a missing one: null goes through
  // value_text and gives "None", a missing key gives "1.0.0".
  facts.version = object.contains("version") ? value_text(object["version"]) : "1.0.0";
  facts.object = std::move(object);
  return facts;
}

// What Python's zipfile reads in the archive.
nlohmann::json python_reads(const fs::path& zip) {
  // ZIP_ENTRIES is a string literal supplied by the build and joined to its neighbours by the
  // compiler. The single quotes keep a path with spaces in one argument.
  const std::string command = "python3 '" ZIP_ENTRIES "' '" + zip.string() + "'";
  // The deleter is pclose, so the pipe is closed and the child waited for on each way out,
  // including a parse that throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[8192];
  // Reads until fread returns 0, since the output can be far larger than the buffer: one entry's
  // text alone is 100000 characters.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, got);
  return nlohmann::json::parse(out);
}

// Temporary files are recognised by "zip.tmp-" in their names, which is the package name followed
// by ".tmp-" and more. Just the folder itself is searched, not its subfolders.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find("zip.tmp-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// The plugin name is lower-cased and its other characters become "-" one for one, so "Tape Echo!"
// ends in a dash and the separator adds a second: tape-echo--1.2.0. Two accented letters give two
// dashes, and the separator makes three.
TEST(PackageName, Table) {
  // Versions follow other rules than names: a space becomes "-", but "/" and ":" and control
  // characters vanish, and an accented letter stays. Names are cut at 100 characters and versions
  // at 64, counted in characters and not bytes: 63 nines keep one of the two accented letters,
  // which takes two bytes. A version of nothing but white space falls back to 1.0.0.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"name", "Tape Echo!"}, {"version", "1.2.0"}}, "tape-echo--1.2.0-mpc.zip"},
      {{{"name", "X"}}, "x-1.0.0-mpc.zip"},
      {{{"name", "X"}, {"version", " \t\u3000"}}, "x-1.0.0-mpc.zip"},
      {{{"name", "X"}, {"version", 2}}, "x-2-mpc.zip"},
      {{{"name", "X"}, {"version", 1.5}}, "x-1.5-mpc.zip"},
      {{{"name", "X"}, {"version", true}}, "x-True-mpc.zip"},
      {{{"name", "X"}, {"version", nullptr}}, "x-None-mpc.zip"},
      {{{"name", "X"}, {"version", "1.0 beta"}}, "x-1.0-beta-mpc.zip"},
      {{{"name", "X"}, {"version", "1.0/rc:1"}}, "x-1.0rc1-mpc.zip"},
      {{{"name", "X"}, {"version", "1\u00852\x7f" "3\u00e9"}}, "x-123\u00e9-mpc.zip"},
      {{{"name", std::string(150, 'A')}, {"version", "1"}}, std::string(100, 'a') + "-1-mpc.zip"},
      {{{"name", "\u00c9\u00e9"}, {"version", "1"}}, "---1-mpc.zip"},
      {{{"name", "X"}, {"version", std::string(63, '9') + "\u00e9\u00e9"}}, "x-" + std::string(63, '9') + "\u00e9-mpc.zip"},
  };
  for (const auto& [object, expected] : cases) EXPECT_EQ(package_name(facts_of(object)), expected) << object.dump();
}

class PackageZip : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(staging / "plugin.json", R"({"name":"Synth"})");
    write_file(staging / "version.xml", "<version/>");
    write_file(staging / "Plugin Skins/TUI.json", "{}");
    write_file(staging / "Plugin Skins/Q-Links.json", "{\"version\":4}");
    write_file(staging / "VST/a.so", std::string(100000, 'x'));
    // The two files that desktop systems leave behind are skipped by name. The rule is for files:
    // a folder called Thumbs.db, made below, is packed with its contents.
    write_file(staging / "VST/.DS_Store", "finder");
    write_file(staging / "Thumbs.db", "explorer");
    write_file(staging / "Content/Thumbs.db/inside", "a folder of that name is packed");
    write_file(staging / "Content/B.wav", "B");
    write_file(staging / "Content/a.wav", "");
    // An empty folder gets no entry of its own, so it does not show up in the archive.
    fs::create_directories(staging / "Empty");
    // Neither kind of link is followed or stored. If the folder link were followed, a.so would
    // appear a second time under Linked.
    fs::create_symlink("plugin.json", staging / "link.json");
    fs::create_directory_symlink("VST", staging / "Linked");
    // The writer does not create the package's folder, as the failure table below shows, so it
    // must exist first.
    fs::create_directories(out);
  }

  // On success the value is the number of entries written, which the tests compare with what
  // Python counts.
  Result<std::uint64_t> write(const fs::path& package) {
    return write_package_zip(staging, "Maker - VST - Synth", facts, project, package);
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // paths below are built from it.
  TempFolder temp;
  fs::path staging = temp / "work/out/Maker - VST - Synth";
  // SetUp does not create this folder, so a test that writes nothing here packs a project without
  // a README.
  fs::path project = temp / "work/repo/synth";
  fs::path out = temp / "builds";
  PluginFacts facts = facts_of({{"name", "Synth"}, {"manufacturer", "Maker"}, {"version", "1.0"}, {"kind", "effect"}});
};

TEST_F(PackageZip, EntriesAsPythonReadsThem) {
  write_file(project / "README.md", "# Synth\n");
  const fs::path package = out / package_name(facts);
  const auto written = write(package);
  ASSERT_TRUE(written) << written.error().message;
  // Eight staged files, INSTALL.txt and README.md.
  EXPECT_EQ(*written, 10u);

  const auto read = python_reads(package);
  EXPECT_TRUE(read["bad"].is_null());
  EXPECT_EQ(read["comment"], "");
  std::vector<std::string> names;
  for (const auto& entry : read["entries"]) {
    names.push_back(entry["name"]);
    // Method 8 is deflate, and it is expected even for the empty a.wav.
    EXPECT_EQ(entry["method"], 8) << entry["name"];
    // 1 January 1980 is the earliest date the zip format can hold. A fixed date is also what lets
    // two builds of the same files match byte for byte further down.
    EXPECT_EQ(entry["date"], nlohmann::json({1980, 1, 1, 0, 0, 0})) << entry["name"];
    // A regular file that its owner may write and everyone may read, whatever the mode on disk
    // was. Zip readers take the mode as a Unix one because the system field below is 3.
    EXPECT_EQ(entry["mode"], 0100644) << entry["name"];
    EXPECT_EQ(entry["system"], 3) << entry["name"];
    EXPECT_EQ(entry["extra"], 0) << entry["name"];  // no zip64 or time fields
    // Bit 0 of the flags marks an encrypted entry.
    EXPECT_EQ(entry["flags"].get<int>() & 1, 0) << entry["name"];
  }
  const std::string top = "Maker - VST - Synth/";
  // The order is part of the contract. In each folder the files come before the subfolders, and
  // names sort by their bytes, so B.wav precedes a.wav. The two text files stand last, beside the
  // plugin folder and not in it.
  EXPECT_EQ(names, (std::vector<std::string>{top + "plugin.json", top + "version.xml", top + "Content/B.wav",
                                             top + "Content/a.wav", top + "Content/Thumbs.db/inside",
                                             top + "Plugin Skins/Q-Links.json", top + "Plugin Skins/TUI.json",
                                             top + "VST/a.so", "INSTALL.txt", "README.md"}));
  // Positions 7, 8 and 9 follow from the list above: a.so, INSTALL.txt and README.md. A change to
  // the staged files moves them.
  EXPECT_EQ(read["entries"][7]["text"], std::string(100000, 'x'));
  EXPECT_EQ(read["entries"][8]["text"], install_text("Maker - VST - Synth", facts));
  EXPECT_EQ(read["entries"][9]["text"], "# Synth\n");
  EXPECT_TRUE(leftovers(out).empty());

  // The same files give the same bytes, and a second build replaces the first.
  const std::string first = read_file(package);
  // Written under another name, so the comparison also shows that the package's own file name does
  // not get into its bytes.
  ASSERT_TRUE(write(out / "again.zip"));
  EXPECT_EQ(read_file(out / "again.zip"), first);
  ASSERT_TRUE(write(package));
  EXPECT_EQ(read_file(package), first);
}

TEST_F(PackageZip, ReadmeOnlyWhenAPlainFileOfAtMost4MiB) {
  // Ten entries mean the README was packed, nine that it was passed over without an error. 4 MiB
  // is 4194304 bytes, and one byte more is too large.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"4 MiB", 10}, {"4 MiB + 1", 9}, {"folder", 9}, {"link", 9}, {"none", 9}};
  for (const auto& [readme, expected] : cases) {
    // The project folder is emptied in each round, or the README of the round before would still
    // be there.
    fs::remove_all(project);
    fs::create_directories(project);
    if (readme == "4 MiB") write_file(project / "README.md", std::string(4194304, 'r'));
    if (readme == "4 MiB + 1") write_file(project / "README.md", std::string(4194305, 'r'));
    if (readme == "folder") fs::create_directories(project / "README.md");
    if (readme == "link") {
      write_file(project / "real.md", "r");
      // The target is relative to the link's own folder, so the link does lead to a readable file.
      // It is passed over for being a link, not for being broken.
      fs::create_symlink("real.md", project / "README.md");
    }
    const auto written = write(out / "x.zip");
    ASSERT_TRUE(written) << readme << ": " << written.error().message;
    EXPECT_EQ(*written, expected) << readme;
    EXPECT_EQ(python_reads(out / "x.zip")["entries"].size(), expected) << readme;
  }
}

TEST_F(PackageZip, FailuresLeaveNoTemporaryFileAndKeepTheOldPackage) {
  write_file(out / "x.zip", "the earlier package");
  // A folder with something in it stands where the package should go, so the finished file cannot
  // take its place.
  fs::create_directories(out / "folder.zip/inside");
  struct Case {
    std::string label;
    fs::path staging, package;
    std::string message_start;
  };
  // The cases stop the work at different steps: reading the staging folder, creating the temporary
  // file, and moving the result into place. The second text ends at "tmp-" because the rest of
  // that name is not fixed here.
  const std::vector<Case> cases = {
      {"no staging folder", temp / "nothing", out / "x.zip", "cannot read " + (temp / "nothing").string() + ": "},
      {"no package folder", staging, temp / "missing/x.zip", "cannot create " + (temp / "missing/x.zip.tmp-").string()},
      {"a folder at the package path", staging, out / "folder.zip", "cannot store " + (out / "folder.zip").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto written = write_package_zip(c.staging, "Maker - VST - Synth", facts, project, c.package);
    ASSERT_FALSE(written) << c.label;
    EXPECT_EQ(written.error().code, ErrorCode::Io) << c.label;
    EXPECT_TRUE(written.error().message.starts_with(c.message_start)) << c.label << ": " << written.error().message;
    EXPECT_TRUE(leftovers(out).empty()) << c.label;
    // Checked after all three cases, also those that aim at another path, so x.zip must survive
    // every one of them.
    EXPECT_EQ(read_file(out / "x.zip"), "the earlier package") << c.label;
  }
}

TEST_F(PackageZip, AnUnreadableFileIsNamedAndNothingIsLeft) {
  write_file(out / "x.zip", "the earlier package");
  write_file(staging / "VST/secret.so", "unreadable");
  // The file is written first, then loses all its permissions. By the packing order it comes after
  // a.so, the last of the staged files.
  fs::permissions(staging / "VST/secret.so", fs::perms::none);
  // The write below runs under as_nobody, so other users must be able to enter and read the
  // temporary folder. Otherwise the failure would be about the folder and not about secret.so.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // The package folder must also be writable for others, or creating the temporary file would fail
  // before the unreadable file is reached.
  fs::permissions(out, fs::perms::all);
  // Permission bits do not stop root from reading a file, so a test run as root would see no error
  // without this.
  const std::string message = testing::as_nobody([&] {
    const auto written = write(out / "x.zip");
    return written ? std::string("written") : written.error().message;
  });
  EXPECT_EQ(message, "cannot read " + (staging / "VST/secret.so").string() + ": Permission denied");
  // Lists the whole folder instead of using leftovers, so a stray file of any name would fail the
  // test.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.zip"});
  EXPECT_EQ(read_file(out / "x.zip"), "the earlier package");
}

TEST(InstallText, EffectMatchesTheGoldenFile) {
  const auto facts = facts_of({{"name", "Tape Echo"}, {"manufacturer", "Olvo"}, {"version", "1.2.0"}, {"kind", "effect"}});
  const std::string text = install_text("Olvo - VST - Tape Echo", facts);
  EXPECT_EQ(text, read_file(GOLDEN_FOLDER "/install_effect.txt"));
  // Together these two say that the text ends in exactly one blank line: two newlines, not three.
  EXPECT_TRUE(text.ends_with("\n\n"));
  EXPECT_FALSE(text.ends_with("\n\n\n"));
}

TEST(InstallText, OptionalLinesTable) {
  struct Case {
    // Laid over a small base object of name, manufacturer and version. The title must open the
    // text, while the other strings may stand anywhere or must be missing.
    nlohmann::json changes;
    std::string title;
    std::vector<std::string> present, absent;
  };
  const std::string instrument_line = "This is an INSTRUMENT plugin";
  const std::string effect_line = "This is an EFFECT plugin";
  const std::string neither = "   Instruments appear when you create a Plugin program; effects appear as insert effects.\n";
  // The first case shows that description and url are trimmed. In the second, "Effect" with a
  // capital is not taken as "effect", so the neutral line appears; a blank description and a url
  // that is a number add nothing, and an empty version drops out of the title. A null version is
  // different again and prints as "None".
  const std::vector<Case> cases = {
      {{{"kind", "instrument"}, {"description", "  Warm pads. \n"}, {"url", " https://x.example/s "}},
       "S 1.0 - plugin for Akai MPC standalone\nby M\n" + std::string(72, '=') + "\n\nWarm pads.\n\n" + instrument_line,
       {"   Create a Plugin program and pick it from the list", "\n\nMore information: https://x.example/s\n\n"},
       {effect_line, neither}},
      {{{"kind", "Effect"}, {"description", " "}, {"url", 7}, {"version", ""}},
       "S - plugin for Akai MPC standalone\nby M\n" + std::string(72, '=') + "\n\n\nHOW TO INSTALL\n",
       {neither},
       {instrument_line, effect_line, "More information"}},
      {{{"version", 2}, {"kind", nullptr}}, "S 2 - plugin for Akai MPC standalone\n", {neither}, {}},
      {{{"version", nullptr}}, "S None - plugin", {}, {}},
  };
  for (const auto& c : cases) {
    nlohmann::json object = {{"name", "S"}, {"manufacturer", "M"}, {"version", "1.0"}};
    for (const auto& [key, value] : c.changes.items()) object[key] = value;
    // A null kind in the table stands for a missing key, so it is taken out again. A null version
    // stays in, which is what the last case needs.
    if (c.changes.contains("kind") && c.changes["kind"].is_null()) object.erase("kind");
    const std::string text = install_text("M - VST - S", facts_of(object));
    EXPECT_TRUE(text.starts_with(c.title)) << c.changes.dump() << "\n" << text;
    for (const auto& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << c.changes.dump() << part;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.changes.dump() << part;
  }
}

}  // namespace
}  // namespace velmora::github::build
