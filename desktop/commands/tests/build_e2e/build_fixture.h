// One cache folder, one installed stand-in toolchain and one fake GitHub for
// every build test of the run: only the first build installs the compiler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/app_state.h"
#include "desktop/commands/github_build.h"
#include "desktop/commands/github_work.h"
#include "desktop/commands/tests/call.h"
#include "desktop/github/client.h"
#include "desktop/github/toolchain/install.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"
#include "tests/fake_github/fake_github.h"

namespace velmora::commands::testing {

namespace fs = std::filesystem;
using velmora::testing::FakeGithub;
using velmora::testing::FakeNames;
using velmora::testing::TempFolder;

// Opens at the end so that the position gives the size, then goes back to read. A file that cannot
// be opened reports -1, which is raised to 0 and gives an empty string, so a missing file looks
// like an empty one.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Returns standard output only. The exit status is dropped and a failed start gives an empty
// string, so a caller that needs errors or the status must have the shell print them.
inline std::string run_output(const std::string& command) {
  std::string said;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
    ::pclose(pipe);
  }
  return said;
}

// A repository's files by path below its top folder; "" content with a
// trailing "/" name makes a folder.
using Files = std::map<std::string, std::string>;

// Keys use forward slashes on any platform, such as "src/test_synth.cpp". The prefix is put in
// front as it is and so must end in "/". Only regular files are taken; an empty folder is lost.
inline Files fixture_files(const fs::path& folder = PLUGIN_PROJECT, const std::string& under = "") {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[under + fs::relative(entry.path(), folder).generic_string()] = read_bytes(entry.path());
  return files;
}

// A source tarball as GitHub serves it: a pax global header and one top folder.
inline std::string tarball(const Files& files, const std::string& top = "o-r-abc1234") {
  TempFolder scratch;
  nlohmann::json layout{{"global", "abc1234def5678"}, {"entries", nlohmann::json::array()}};
  layout["entries"].push_back({{"name", top + "/"}, {"type", "dir"}});
  for (const auto& [name, data] : files) {
    if (name.ends_with('/'))
      layout["entries"].push_back({{"name", top + "/" + name}, {"type", "dir"}});
    else
      layout["entries"].push_back({{"name", top + "/" + name}, {"data", data}});
  }
  // File contents travel to the script inside JSON, so they must be valid UTF-8; dump throws on
  // other bytes.
  velmora::testing::write_file(scratch / "layout.json", layout.dump());
  const std::string command = "python3 '" MAKE_TARBALL "' '" + (scratch / "out.tar.gz").string() + "' '" +
                              (scratch / "layout.json").string() + "'";
  // ASSERT cannot be used in a function that returns a value. If the script fails, the test is
  // marked as failed and goes on with whatever was written.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_bytes(scratch / "out.tar.gz");
}

// What is costly is static and lives for the whole suite: the fake host, the cache folder and the
// compiler archive. State and app are made anew for each test. A test first serves a repository,
// then calls build, then looks at the answer, the events and the folders left.
class BuildCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeGithub;
    cache_ = new TempFolder;
    archive_bytes_ = new std::string(read_bytes(STANDIN_ARCHIVE));
    // sha256sum: hashing 40 MiB under the sanitizers would take a while.
    archive_sha_ = new std::string(run_output("sha256sum '" STANDIN_ARCHIVE "'").substr(0, 64));
    // Hash and size describe the same file whose bytes are served below, so the installer's checks
    // pass. sha256sum prints 64 hex digits before the file name, hence the cut above.
    archives_[0] = {github::toolchain::host_key(), archive_name, *archive_sha_, archive_bytes_->size()};
    set_build_toolchain_for_tests({archives_});
    fake_->serve(FakeNames::toolchain, "/download/0.17.1/" + std::string(archive_name),
                 {200, {}, *archive_bytes_, std::nullopt});
  }
  static void TearDownTestSuite() {
    // The setting is cleared before the suite's objects are deleted.
    set_build_toolchain_for_tests({});
    delete fake_;
    delete cache_;
    delete archive_bytes_;
    delete archive_sha_;
  }

  void SetUp() override { use_client({}); }

  // Makes a new state and app over the same cache, so recorded events start empty while the
  // installed compiler and finished packages stay. Tests also call it midway for that reason.
  // Hosts named in raw_hosts are answered by the raw handler and not from the served paths.
  void use_client(const std::set<std::string>& raw_hosts) {
    state_ = std::make_shared<AppState>(cache_->path() / "logs", cache_->path());
    state_->resources = fs::path(SHIPPED_SDK).parent_path();
    auto made = github::make_github_client(fake_->config(raw_hosts));
    ASSERT_TRUE(made) << made.error().message;
    state_->github = std::make_shared<const github::GithubClient>(std::move(*made));
    app_ = std::make_unique<velmora::testing::CapturingApp>();
    app_->manage(state_);
  }

  // The repository o/r at `ref`: its tarball behind GitHub's 302 to the archive host.
  void serve_repository(const std::string& ref, const std::string& bytes, const std::string& repo = "o/r") {
    const std::string archive_target = "/" + repo + "/legacy.tar.gz/" + ref;
    std::string encoded;
    // A slash in the ref is encoded for the API path only: feature/x is asked for as feature%2Fx,
    // while the archive path keeps feature/x.
    for (char c : ref) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    fake_->redirect(FakeNames::api, "/repos/" + repo + "/tarball/" + encoded,
                    "https://" + std::string(FakeNames::archive) + archive_target);
    fake_->serve(FakeNames::archive, archive_target, {200, {}, bytes, std::nullopt});
  }

  velmora::testing::CallAnswer build(const std::string& url, const std::string& ref) {
    // The limit is 600 seconds because any build may be the one that has to install the compiler
    // first.
    return velmora::testing::start_call(*app_, "github_build", {{"url", url}, {"ref", ref}})
        .get(std::chrono::seconds(600));
  }

  // The suite's compiler, installed by a first build when no test has yet.
  void ensure_toolchain() {
    // The version folder is taken as the sign of an installed compiler, so a later call costs one
    // look at the disk.
    if (fs::exists(github::toolchain::version_dir(cache_->path() / "toolchain"))) return;
    serve_repository("main", tarball(fixture_files()));
    ASSERT_TRUE(build("https://github.test/o/r", "main").ok);
  }

  // The builds' folders of a finished command: none may stay.
  std::vector<std::string> work_folders() const {
    std::vector<std::string> left;
    std::error_code ignored;
    // With the error code, a work folder that was never created gives an empty list; without it
    // the iterator would throw.
    for (const auto& entry : fs::directory_iterator(cache_->path() / "github" / "work", ignored))
      left.push_back(entry.path().filename().string());
    return left;
  }

  std::vector<velmora::testing::SentEvent> build_events() const {
    std::vector<velmora::testing::SentEvent> events;
    for (auto& event : app_->events())
      if (event.event == "build-progress") events.push_back(event);
    return events;
  }

  static constexpr std::string_view archive_name = "zig-x86_64-linux-0.17.1.tar.xz";
  // Defined inline in the header, so the test files that include it share one set. The pointers
  // are null until SetUpTestSuite fills them.
  static inline FakeGithub* fake_ = nullptr;
  static inline TempFolder* cache_ = nullptr;
  static inline std::string* archive_bytes_ = nullptr;
  static inline std::string* archive_sha_ = nullptr;
  static inline github::toolchain::ToolchainArchive archives_[1];
  std::shared_ptr<AppState> state_;
  std::unique_ptr<velmora::testing::CapturingApp> app_;
};

}  // namespace velmora::commands::testing
