// cache_clear on real folders: what is deleted and counted, what stays, and
// the refusals that delete nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/github_commands.h"
#include "desktop/commands/github_work.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/as_nobody.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::call;
using velmora::testing::failed;
using velmora::testing::ok;
using velmora::testing::write_file;

// Runs cache_clear on a data folder inside a temporary one. The catalog context is put into the
// state before the app gets it, since the package downloads are cleared by the catalog client as
// part of the command.
class CacheClear : public ::testing::Test {
 protected:
  void SetUp() override {
    state->catalog = catalog::client::make_catalog_context(data);
    app.manage(state);
  }
  // Every file and folder below the data folder, '/'-joined.
  std::vector<std::string> left() const {
    // A data folder that does not exist gives an empty list. The iterator does not descend into
    // linked folders, so a link shows up as a single name.
    std::vector<std::string> names;
    if (fs::exists(data))
      for (const auto& entry : fs::recursive_directory_iterator(data))
        names.push_back(entry.path().lexically_relative(data).generic_string());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Has to stay first: data, app and state are initialised from it in the order they are declared.
  velmora::testing::TempFolder dir;
  fs::path data = dir / "data";
  velmora::testing::CapturingApp app{{data, dir / "config", dir / "logs"}};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(dir / "logs", data);
};

// The data folder was never created, which counts as nothing to free and not as an error. The log
// shows the order: GitHub cache, package downloads, then the sum.
TEST_F(CacheClear, NothingCached) {
  velmora::testing::LogCapture log;
  EXPECT_EQ(call(app, "cache_clear"), ok(R"({"ok":true,"freed":0})"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             " INFO velmora_desktop::commands: GitHub cache cleared freed=0",
                             " INFO velmora_desktop::catalog::client: package downloads cleared freed=0",
                             " INFO velmora_desktop::commands: cache cleared freed=0"}));
}

TEST_F(CacheClear, DeletesAndCountsOnlyWhatItOwns) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::size_t>> files;  // path below data, size
    std::vector<std::string> links;                          // data-relative links to "outside"
    std::uint64_t freed;
    std::vector<std::string> left;
  };
  // In the first case 100 + 20 + 3 + 50 = 173 bytes are freed. Only zig goes from toolchain, and
  // only files directly in downloads go, so sub/y.zip stays. In the third, the link below github
  // goes without its target's 11 bytes being counted, while the link in downloads stays.
  const std::vector<Case> cases = {
      {"the GitHub cache, the compiler and the package downloads",
       {{"github/downloads/o/r/v1/p.zip", 100}, {"github/work/abc/source.tar.gz", 20}, {"toolchain/zig/zig", 3},
        {"toolchain/other.txt", 4}, {"downloads/x.zip", 50}, {"downloads/sub/y.zip", 7}, {"catalog/state.json", 2}},
       {},
       173,
       {"catalog", "catalog/state.json", "downloads", "downloads/sub", "downloads/sub/y.zip", "toolchain",
        "toolchain/other.txt"}},
      {"a file named github is deleted but not counted", {{"github", 30}, {"toolchain/zig", 9}}, {}, 0, {"toolchain"}},
      {"links are removed, never followed",
       {{"outside/keep.bin", 11}, {"github/a.bin", 1}},
       {"github/to-outside", "downloads/link.zip"},
       1,
       {"downloads", "downloads/link.zip", "outside", "outside/keep.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one data folder, so what the last one left has to go first.
    fs::remove_all(data);
    for (const auto& [path, size] : c.files) write_file(data / path, std::string(size, 'x'));
    for (const std::string& link : c.links) {
      fs::create_directories((data / link).parent_path());
      fs::create_symlink(data / "outside", data / link);
    }
    EXPECT_EQ(call(app, "cache_clear"), ok(R"({"ok":true,"freed":)" + std::to_string(c.freed) + "}"));
    EXPECT_EQ(left(), c.left);
  }
}

TEST_F(CacheClear, RefusalsDeleteNothing) {
  write_file(data / "github/downloads/p.zip", "zip");
  write_file(data / "downloads/x.zip", "zip");
  const auto before = left();
  {
    // Work counts as running for as long as this object lives, hence the block. This refusal has
    // the code "io" with a busy param, unlike the install lock's "busy" below.
    const GithubWork running;
    EXPECT_EQ(call(app, "cache_clear"),
              failed(R"({"code":"io","message":"a download or build is running; try again when it has finished",)"
                     R"("params":{"busy":true}})"));
  }
  {
    auto lock = state->try_install_lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(call(app, "cache_clear"),
              failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
  }
  EXPECT_EQ(left(), before);
}

// Root may delete anything, so the clearing runs in a child that has
// dropped to an unprivileged user; the GitHub cache stays root's.
TEST_F(CacheClear, UndeletableFileEndsItBeforeThePackageDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user cannot delete";
  write_file(data / "github/downloads/p.zip", "zip");
  write_file(data / "downloads/x.zip", "zip");
  // Lets the unprivileged user enter and read the temporary folder but not write to it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // Anyone may delete in downloads, so x.zip can only survive because the clearing stopped at the
  // GitHub cache, not for lack of permission.
  fs::permissions(data / "downloads", fs::perms::all);
  const auto before = left();
  // The outcome leaves the child as text, so the error is turned into JSON there and compared
  // here.
  const std::string text = github::testing::as_nobody([&] {
    auto freed = cache_clear_blocking(*state);
    return freed ? std::string("freed") : nlohmann::json(error_to_json(freed.error())).dump();
  });
  EXPECT_EQ(text, nlohmann::json({{"code", "io"},
                                  {"message", "cannot remove " + (data / "github").string() + ": Permission denied"}})
                      .dump());
  EXPECT_EQ(left(), before);
}

}  // namespace
}  // namespace velmora::commands
