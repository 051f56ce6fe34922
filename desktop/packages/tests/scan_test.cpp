/*
 * Checks how installed plugin folders are found and matched to packages. Listing a folder yields
 * the names of its real subfolders; scanning takes such names, reads each manifest, and joins it
 * with the install record of the same name. The version comes from the manifest first and from the
 * record otherwise, while the two ids stay separate. Those ids then serve the package lookup,
 * which tries the folder name before either of them.
 */
#include "desktop/packages/scan.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::package::manifest {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Directory iteration has no specified order, so listings are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PluginSubfolders, RealFoldersOnly) {
  TempFolder dir;
  fs::create_directories(dir / "A - VST - B");
  fs::create_directories(dir / "notes");
  // A name with a leading dot is left out of the listing, as are the plain file and the folder
  // link made below.
  fs::create_directories(dir / ".velmora");
  write_file(dir / "file.txt", "");
  ASSERT_TRUE(testing::make_folder_link(dir / "A - VST - B", dir / "L - VST - Link"));
#ifndef _WIN32
  // Names that are not UTF-8 exist only on Linux; so do links to files here.
  fs::create_directories(dir / "bad\xFFname");
  // The target is never created, so this link leads nowhere, and it must not appear in the listing
  // or make it fail.
  fs::create_symlink(dir / "gone", dir / "dangling");
#endif
  EXPECT_EQ(sorted(plugin_subfolders(dir.path())), (std::vector<std::string>{"A - VST - B", "notes"}));
  EXPECT_TRUE(plugin_subfolders(dir / "missing").empty());
  EXPECT_TRUE(plugin_subfolders(dir / "file.txt").empty());
}

TEST(ScanPluginFolders, ManifestOrRecordVersionsAndIds) {
  TempFolder dir;
  const fs::path vst = dir / "VST2 Plugins";
  write_file(vst / "A - VST - Alpha" / "plugin.json",
             R"({"name":"Alpha","manufacturer":"A","version":"1.2","id":"a-alpha"})");
  // This id must not show up in the result: Alpha's manifest id stays "a-alpha" from plugin.json.
  write_file(vst / "A - VST - Alpha" / "mpc-plugin.json", R"({"id":"ignored"})");
  write_file(vst / "B - VST - Beta" / "plugin.json", "{ broken");
  write_file(vst / "C - VST - Gamma" / "plugin.json", R"({"name":"Gamma","manufacturer":"C"})");
  write_file(vst / "D - VST - Delta" / "plugin.json", R"({"name":"Delta","manufacturer":"D","version":"3"})");
  fs::create_directories(vst / ".hidden");
  write_file(vst / "file - VST - x", "");
  ASSERT_TRUE(testing::make_folder_link(vst / "A - VST - Alpha", vst / "L - VST - Link"));

  // Each record tests one way of joining. Alpha's 0.9 loses to the manifest's 1.2, though its
  // record id is still reported. Beta's manifest cannot be parsed, so 2.0 is taken from the
  // record. Gamma has no manifest version and a number in the record, which leaves the version
  // empty.
  InstallRecordMap records;
  records["A - VST - Alpha"] = {{"version", "0.9"}, {"id", "a-record"}};
  records["B - VST - Beta"] = {{"version", "2.0"}, {"id", "b-beta"}};
  records["C - VST - Gamma"] = {{"version", 5}, {"id", "c-gamma"}};
  // A record that is not an object counts as holding nothing: Delta keeps version 3 from its
  // manifest and gets an empty record id.
  records["D - VST - Delta"] = nlohmann::json::array({"not an object"});

  // The result follows the order of these names. The hidden folder, the plain file, the link and
  // the missing name are dropped without an error.
  const std::vector<std::string> names{"A - VST - Alpha", "B - VST - Beta",  ".hidden",  "C - VST - Gamma",
                                       "file - VST - x",  "L - VST - Link",  "missing", "D - VST - Delta"};
  const auto scanned = scan_plugin_folders(names, vst, vst, records);
  EXPECT_EQ(scanned, (std::vector<ScannedFolder>{
                         {"A - VST - Alpha", "1.2", "a-alpha", "a-record"},
                         {"B - VST - Beta", "2.0", "", "b-beta"},  // unreadable plugin.json: listed all the same
                         {"C - VST - Gamma", "", "", "c-gamma"},   // a record version that is no text
                         {"D - VST - Delta", "3", "", ""},
                     }));

  // The folder test and the manifests may come from two folders.
  fs::create_directories(dir / "other" / "B - VST - Beta");
  // Alpha has a manifest in the second folder but no folder in the first, so it is dropped. Beta
  // passes the folder test and still gets 2.0 from its record.
  const auto split = scan_plugin_folders(std::vector<std::string>{"A - VST - Alpha", "B - VST - Beta"}, dir / "other",
                                         vst, records);
  EXPECT_EQ(split, (std::vector<ScannedFolder>{{"B - VST - Beta", "2.0", "", "b-beta"}}));

  // With the listing of the folder itself.
  EXPECT_EQ(scan_plugin_folders(files::list_dir(vst), vst, vst, {}).size(), 4u);
}

struct Package {
  std::string folder;
  std::string id;
};

TEST(FindPackageByFolder, FolderFirstThenId) {
  // The cases below point into this vector, so it must not change after they are built.
  const std::vector<Package> packages{{"X - VST - One", "one"}, {"", ""}, {"A - VST - B", "ab"},
                                      {"Y - VST - Two", "a-id"}, {"Z - VST - Three", "r-id"}};
  struct Case {
    std::string folder;
    std::string manifest_id;
    std::string record_id;
    const Package* found;
  };
  // The two ids have equal rank. With "r-id" from the manifest and "a-id" from the record, the
  // winner is the package that comes earlier in the list, not the one the manifest names.
  const std::vector<Case> cases{
      {"A - VST - B", "one", "", &packages[2]},  // a folder match beats an earlier id match
      {"unknown", "a-id", "", &packages[3]},
      {"unknown", "", "r-id", &packages[4]},
      {"unknown", "r-id", "a-id", &packages[3]},  // first in list order
      {"unknown", "", "", nullptr},             // an empty id matches nothing, not the empty package
      {"unknown", "AB", "", nullptr},
      {"", "", "", &packages[1]},  // the folder is compared byte for byte, even empty
  };
  // Pointers are compared, so the lookup must return the element of the list itself and not an
  // equal copy.
  for (const auto& c : cases)
    EXPECT_EQ(catalog::find_package_by_folder<Package>(packages, c.folder, c.manifest_id, c.record_id), c.found)
        << c.folder << " " << c.manifest_id << " " << c.record_id;
}

}  // namespace
}  // namespace velmora::package::manifest
