// An update cut off at each mutating call in turn, on a drive whose plugin
// has three backups: a child process is killed just before its n-th call
// (a delete is first done in part, as a cut inside it leaves it). The next
// look at the drive must leave the old version or the new one whole in
// place with installed.json naming it, list only whole backups, and leave
// no staging behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "desktop/commands/drive_state.h"
#include "desktop/packages/install.h"
#include "desktop/packages/tests/install_fixture.h"

namespace velmora::testing {

// `look` is the next look at the drive, as the program makes it; it
// answers what drive_state lists.
inline void kill_at_each_call(const std::filesystem::path& root, const TempFolder& packages,
                              const std::function<commands::DriveState()>& look) {
  namespace fs = std::filesystem;
  namespace install = package::install;
  const auto quiet = [](const progress::InstallProgress&) {};
  std::vector<PluginPackage> versions;
  std::map<std::map<std::string, std::string>, std::string> known;  // tree -> version
  for (const char* version : {"0.7", "0.8", "0.9", "1.0", "1.1"}) {
    versions.push_back(PluginPackage{version});
    known[tree_of_zip(versions.back())] = version;
  }
  for (std::size_t i = 0; i + 1 < versions.size(); ++i)
    ASSERT_TRUE(install::install(versions[i].write(packages), root, {"desktop"}, quiet));
  const fs::path update = versions.back().write(packages);
  const fs::path plugin = root / "VST2 Plugins" / plugin_folder;
  ASSERT_EQ(tree(root / ".velmora/backup" / plugin_folder).size(), 3u * (known.begin()->first.size() + 1));
  TempFolder saved;
  copy_into(root, saved.path());
  const auto put_back = [&] {
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    copy_into(saved.path(), root);
  };

  std::vector<std::string> calls;
  install::testing::set_fault_injector([&](std::string_view call, const fs::path&) {
    calls.emplace_back(call);
    return std::error_code();
  });
  ASSERT_TRUE(install::install(update, root, {"desktop"}, quiet));
  install::testing::set_fault_injector({});
  ASSERT_GT(calls.size(), 20u);

  std::set<std::string> outcomes;
  for (std::size_t n = 0; n < calls.size(); ++n) {
    SCOPED_TRACE("killed before call " + std::to_string(n) + " (" + calls[n] + ")");
    put_back();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);  // far beyond one small install; a hang ends as a failure
      std::size_t count = 0;
      install::testing::set_fault_injector([&](std::string_view call, const fs::path& path) {
        if (count++ == n) {
          std::error_code ignored;
          if (call == "remove_all") fs::remove(path / "plugin.json", ignored);
          ::kill(::getpid(), SIGKILL);
        }
        return std::error_code();
      });
      (void)install::install(update, root, {"desktop"}, quiet);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;

    const commands::DriveState state = look();
    const auto in_place = known.find(tree(plugin));
    ASSERT_NE(in_place, known.end()) << "neither version is whole in place";
    EXPECT_TRUE(in_place->second == "1.0" || in_place->second == "1.1") << in_place->second;
    outcomes.insert(in_place->second);
    const auto records = install::read_install_record(root);
    ASSERT_TRUE(records.contains(plugin_folder));
    EXPECT_EQ(records.at(plugin_folder).value("version", ""), in_place->second);
    EXPECT_EQ(records.at(plugin_folder).value("sha256", ""),
              digest_of(PluginPackage{in_place->second}.zip().bytes()));
    EXPECT_GE(state.backups.size(), 3u);
    for (const auto& backup : state.backups) {
      const auto whole = known.find(tree(shell::utf8_path(backup.path)));
      EXPECT_NE(whole, known.end()) << "a partial backup is listed: " << backup.path;
      if (whole != known.end()) {
        EXPECT_EQ(whole->second, backup.version);
      }
    }
    EXPECT_FALSE(fs::exists(root / ".velmora/desktop-staging")) << "staging left behind";
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"1.0", "1.1"}));
}

}  // namespace velmora::testing
