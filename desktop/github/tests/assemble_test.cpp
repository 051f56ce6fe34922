// Putting a project's files into the staging plugin folder, on real folders.
#include <gtest/gtest.h>

#include "desktop/github/assemble.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// "path" a file with its own path as content, "path/" a folder, "path>target" a link.
void make_tree(const fs::path& base, const std::vector<std::string>& items) {
  // The trailing slash is tested before the arrow, and what is neither becomes a file. Items are
  // made in the order given.
  for (const auto& item : items) {
    if (item.ends_with("/")) {
      fs::create_directories(base / item);
    } else if (const auto arrow = item.find('>'); arrow != std::string::npos) {
      // create_symlink does not make missing parent folders, so they are made first.
      fs::create_directories((base / item.substr(0, arrow)).parent_path());
      // The target is stored as written and resolves from the link's own folder, so "skins>real"
      // points to the "real" folder beside it.
      fs::create_symlink(item.substr(arrow + 1), base / item.substr(0, arrow));
    } else {
      // The path as content lets a test see which source file a copy came from.
      write_file(base / item, item);
    }
  }
}

std::vector<std::string> codes(const std::vector<BuildWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& warning : warnings) {
    out.push_back(warning.code);
    // Checked here so that each test using this helper also confirms that the warnings carry an
    // empty params object, not null.
    EXPECT_EQ(warning.params, nlohmann::json::object()) << warning.code;
  }
  return out;
}

// Builds each project on disk, copies it into a new staging folder and compares everything
// reported and everything written. Rows list only what comes on top of plugin.json, which is
// present in every result.
TEST(CopyProjectFiles, LayoutsTable) {
  const std::string skins_line = "  copying hand-written skins/ -> Plugin Skins/ (gen_ui.py not run)";
  struct Case {
    std::string label;
    std::vector<std::string> project;
    std::vector<std::string> lines;  // after "  copied plugin.json"
    std::vector<std::string> warnings;
    std::uint64_t content_files;
    bool has_tui;
    std::vector<std::string> staged;  // files besides plugin.json
    std::vector<std::string> folders;
  };
  // Links in place of "skins" or "Content" count as missing. Assets are only copied when there are
  // skins, otherwise a warning is given. In the replacement row three assets exist, but
  // "assets/img" meets a folder of that name, so two are counted and the folder stays. .DS_Store
  // and Thumbs.db are left out both as files and as folders, other dot files are kept; that leaves
  // .keep and a.wav, so content_files is 2.
  const std::vector<Case> cases = {
      {"nothing", {"src/a.cpp"}, {}, {"build_no_skins"}, 0, false, {}, {}},
      {"assets without skins", {"assets/a.png"}, {}, {"build_no_skins", "assets_not_copied"}, 0, false, {}, {}},
      {"skins is a link", {"real/TUI.json", "skins>real", "assets/a.png"}, {},
       {"build_no_skins", "assets_not_copied"}, 0, false, {}, {}},
      {"assets supply TUI.json", {"skins/Q-Links.json", "assets/TUI.json"},
       {skins_line, "  copied 1 asset file from assets/ into Plugin Skins/"}, {"skins_without_tui"}, 0, true,
       {"Plugin Skins/Q-Links.json", "Plugin Skins/TUI.json"}, {"Plugin Skins"}},
      {"asset replaces a skin file, a folder target is skipped",
       {"skins/TUI.json", "skins/img/keep.png", "assets/TUI.json", "assets/img", "assets/deep/x.png"},
       {skins_line, "  copied 2 asset files from assets/ into Plugin Skins/"}, {}, 0, true,
       {"Plugin Skins/TUI.json", "Plugin Skins/deep/x.png", "Plugin Skins/img/keep.png"}, {"Plugin Skins/img"}},
      {"empty assets", {"skins/TUI.json", "assets/"}, {skins_line, "  copied 0 asset files from assets/ into Plugin Skins/"},
       {}, 0, true, {"Plugin Skins/TUI.json"}, {}},
      {"clutter is left out",
       {"skins/TUI.json", "skins/.DS_Store", "skins/Thumbs.db/x", "skins/.hidden", "assets/.DS_Store/y",
        "assets/Thumbs.db", "Content/.DS_Store", "Content/kit/Thumbs.db", "Content/kit/a.wav", "Content/.keep"},
       {skins_line, "  copied 0 asset files from assets/ into Plugin Skins/"}, {}, 2, true,
       {"Content/.keep", "Content/kit/a.wav", "Plugin Skins/.hidden", "Plugin Skins/TUI.json"}, {}},
      {"empty Content", {"Content/"}, {}, {"build_no_skins"}, 0, false, {}, {"Content"}},
      {"Content is a link", {"real/a.wav", "Content>real"}, {}, {"build_no_skins"}, 0, false, {}, {}},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path project = temp / "project";
    const fs::path staging = temp / "out/Maker - VST - Synth";
    make_tree(project, c.project);
    // The text of plugin.json is handed in and not read from the project; no project in the table
    // has such a file.
    const auto copy = copy_project_files(staging, "{\"name\": \"S\"}\n", project);
    ASSERT_TRUE(copy) << c.label << ": " << copy.error().message;
    std::vector<std::string> lines{"  copied plugin.json"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(copy->lines, lines) << c.label;
    EXPECT_EQ(codes(copy->warnings), c.warnings) << c.label;
    EXPECT_EQ(copy->content_files, c.content_files) << c.label;
    EXPECT_EQ(copy->has_tui, c.has_tui) << c.label;
    std::vector<std::string> staged{"plugin.json"};
    staged.insert(staged.end(), c.staged.begin(), c.staged.end());
    // The listing is compared as a whole, so both sides need the same order. Capitals sort first,
    // which puts "Content/" and "Plugin Skins/" before "plugin.json".
    std::ranges::sort(staged);
    EXPECT_EQ(files::walk_files(staging).value(), staged) << c.label;
    EXPECT_EQ(read_file(staging / "plugin.json"), "{\"name\": \"S\"}\n") << c.label;
    for (const auto& file : c.staged) {
      // make_tree wrote each file's own path into it, so the content must contain the file's name
      // wherever the copy ended up.
      EXPECT_NE(read_file(staging / file).find(fs::path(file).filename().string()), std::string::npos) << file;
    }
    // The two folders may only exist when a row lists them or a file inside them; a project
    // without skins must not leave an empty "Plugin Skins" behind.
    for (const std::string folder : {"Plugin Skins", "Content"}) {
      const bool expected = std::ranges::find(c.folders, folder) != c.folders.end() ||
                            std::ranges::any_of(c.staged, [&](const auto& f) { return f.starts_with(folder + "/"); });
      EXPECT_EQ(fs::exists(staging / folder), expected) << c.label << ": " << folder;
    }
    for (const auto& folder : c.folders) EXPECT_TRUE(is_real_dir(staging / folder)) << c.label << folder;
  }
}

TEST(CopyProjectFiles, AssetWinsOverTheSkinFile) {
  TempFolder temp;
  make_tree(temp / "project", {"skins/TUI.json", "assets/TUI.json"});
  write_file(temp / "project/assets/TUI.json", "from assets");
  ASSERT_TRUE(copy_project_files(temp / "staging", "{}", temp / "project"));
  EXPECT_EQ(read_file(temp / "staging/Plugin Skins/TUI.json"), "from assets");
}

TEST(CopyProjectFiles, FailuresNameThePath) {
  TempFolder temp;
  write_file(temp / "file", "not a folder");
  // The project needs skins, or the copy would never try to create "Plugin Skins" and the blocked
  // case would not fail.
  make_tree(temp / "project", {"skins/TUI.json", "Content/a.wav"});
  // A folder that is not empty stands where plugin.json belongs, so the file can neither be
  // written nor put in its place. The message expected for this names the staging folder.
  fs::create_directories(temp / "taken/plugin.json/inside");
  fs::create_directories(temp / "skins-blocked");
  write_file(temp / "skins-blocked/Plugin Skins", "a file where the folder goes");
  struct Case {
    fs::path staging;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {temp / "file/staging", "cannot create " + (temp / "file/staging").string() + ": "},
      {temp / "taken", "cannot write " + (temp / "taken").string() + ": "},
      {temp / "skins-blocked", "cannot create " + (temp / "skins-blocked/Plugin Skins").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto copy = copy_project_files(c.staging, "{}", temp / "project");
    ASSERT_FALSE(copy) << c.staging;
    EXPECT_EQ(copy.error().code, ErrorCode::Io);
    // Only the start is compared, because the operating system's own reason follows the colon.
    EXPECT_TRUE(copy.error().message.starts_with(c.message_start)) << copy.error().message;
  }
}

}  // namespace
}  // namespace velmora::github::build
