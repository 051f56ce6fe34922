// Preparing the compiler against the fake toolchain host: the first run
// downloads, installs, proves and marks it; later runs use it at once.
#include "desktop/github/toolchain/prepare.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "device/core/tests/test_again.h"

namespace velmora::github::toolchain {
namespace {

namespace fs = std::filesystem;
using build::BuildLog;
using build::BuildProgress;
using build::BuildStep;

// Drives prepare against a fake download host and checks what it requests, reports and leaves on
// disk. A test serves archive bytes, describes them in a Row with their digest and size, and calls
// prepare_with, which returns the result together with the progress sent. Counting requests shows
// whether an install was used again or downloaded anew. The last test runs itself a second time in
// its own mount namespace to get a very small disk.
constexpr std::string_view archive_name = "zig-x86_64-linux-0.17.1.tar.xz";
// The fake host serves the archive under this path, and archive_requests counts the requests for
// it.
constexpr std::string_view archive_target = "/download/0.17.1/zig-x86_64-linux-0.17.1.tar.xz";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes an archive whose zig is a small script that prints the given words. The hash in the file
// name keeps archives with different words apart in one folder.
std::string small_archive(const fs::path& folder, const std::string& says) {
  fs::path out = folder / ("small-" + std::to_string(std::hash<std::string>{}(says)) + ".tar.xz");
  std::string command = "python3 " MAKE_ZIG_ARCHIVE " '" + out.string() + "' tar-xz '" + says + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_all(out);
}

// The expected digest and size of an archive. Tests fill in wrong or missing values to provoke a
// refusal.
struct Row {
  std::string sha;
  std::uint64_t size;
  // The key is that of the machine running the test, so the row is found whatever the host is.
  ToolchainArchive archive() const { return {host_key(), archive_name, sha, size}; }
};

// Digest and size come from the very bytes that are served, so a download of them passes the
// check.
Row row_of(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return {hex_string(hash.finish()), bytes.size()};
}

class Prepare : public testing::FakeGithubTest {
 protected:
  struct Outcome {
    Result<InstalledToolchain> result;
    std::vector<BuildProgress> sent;
  };
  Outcome prepare_with(const Row& row, const fs::path& tools) {
    // Starts as an error, so a result that was never set cannot pass for a success.
    Outcome out{std::unexpected(Error(ErrorCode::Io, "not run")), {}};
    std::mutex mutex;
    // The lock keeps the list whole if progress is reported from more than one thread.
    BuildLog log([&](const BuildProgress& p) { std::lock_guard lock(mutex); out.sent.push_back(p); }, {});
    // The table handed to prepare has this one row, so the test decides which archive is expected.
    ToolchainArchive archives[] = {row.archive()};
    out.result = prepare(github, tools, log, {archives});
    return out;
  }
  std::size_t archive_requests() const {
    std::size_t n = 0;
    // The comparison adds 1 for the archive and 0 for other targets.
    for (const auto& seen : fake.requests()) n += seen.target == archive_target;
    return n;
  }
  void serve(const std::string& bytes) {
    fake.serve(testing::FakeNames::toolchain, archive_target, {200, {}, bytes, std::nullopt});
  }

  GithubClient github = client();
  velmora::testing::TempFolder folder;
  fs::path tools = folder / "tools";
};

TEST_F(Prepare, FirstRunInstallsAndSecondRunUsesIt) {
  const std::string bytes = read_all(STANDIN_ARCHIVE);
  const Row row = row_of(bytes);
  serve(bytes);
  auto first = prepare_with(row, tools);
  ASSERT_TRUE(first.result) << first.result.error().message;
  // Each notification as its line or its percent, in order.
  std::vector<std::string> events;
  for (const BuildProgress& p : first.sent) {
    EXPECT_EQ(p.phase, BuildStep::Toolchain);
    // A notification without a line must have a percent, which is read here without a check.
    events.push_back(p.line ? *p.line : std::to_string(*p.percent) + "%");
  }
  // Two events at the start and four at the end are read by position, so fewer than six would
  // reach outside the list.
  ASSERT_GE(events.size(), 6u);
  // The size is a whole-number division, so the megabytes are rounded down.
  EXPECT_EQ(events[0], "Downloading Zig 0.17.1 (" + std::to_string(row.size / 1048576) + " MB, once)");
  EXPECT_EQ(events[1], "0%");
  const std::vector<std::string> end(events.end() - 4, events.end());
  EXPECT_EQ(end, (std::vector<std::string>{"Unpacking Zig", "80%", "Zig 0.17.1 is ready", "100%"}));
  int last = 0;
  // Runs from "0%" up to the event before the last four. With just six events it checks index 1
  // alone, since 2 + 4 is not below 6. The percent may stay the same but not fall, and 80 is the
  // most that downloading may reach.
  for (std::size_t i = 1; i + 4 < events.size(); ++i) {
    int percent = std::stoi(events[i]);  // only percents while downloading
    EXPECT_TRUE(percent >= last && percent <= 80) << events[i];
    last = percent;
  }
  // The mark records the archive name and its digest, with a space between and a newline at the
  // end.
  EXPECT_EQ(read_all(tools / "zig" / "0.17.1" / ".velmora-verified"), std::string(archive_name) + " " + row.sha + "\n");
  EXPECT_EQ(first.result->root, fs::canonical(tools / "zig" / "0.17.1"));
  EXPECT_EQ(first.result->zig, tools / "zig" / "0.17.1" / "zig");
  EXPECT_EQ(first.result->global_cache, tools / "zig" / "cache-0.17.1");
  EXPECT_FALSE(fs::exists(tools / "zig" / archive_name));
  // Counted after the first run, so the comparison below also catches requests other than the
  // archive's.
  const std::size_t requests = fake.requests().size();
  auto second = prepare_with(row, tools);
  ASSERT_TRUE(second.result) << second.result.error().message;
  // An install that is ready is used silently, without any progress.
  EXPECT_TRUE(second.sent.empty());
  EXPECT_EQ(fake.requests().size(), requests);
}

TEST_F(Prepare, Refusals) {
  struct Case {
    std::string what, says;
    // The digest row serves good bytes but expects another digest, so it fails before unpacking.
    // The version row passes the digest and fails when the compiler is run: "0.17.1 x" shows that
    // a matching beginning is not enough.
    bool wrong_digest;
    std::string want;
  } cases[] = {
      {"digest", "0.17.1", true,
       R"(checksum: the Zig download (zig-x86_64-linux-0.17.1.tar.xz) is not the expected file (SHA-256 differs) {"phase":"verify"})"},
      {"version", "0.17.1 x", false, R"(toolchain: zig does not run: 0.17.1 x {"phase":"run"})"},
  };
  for (const Case& c : cases) {
    velmora::testing::TempFolder here;
    std::string bytes = small_archive(here.path(), c.says);
    serve(bytes);
    Row row = row_of(bytes);
    if (c.wrong_digest) row.sha = std::string(64, 'a');
    auto out = prepare_with(row, here / "tools");
    ASSERT_FALSE(out.result) << c.what;
    EXPECT_EQ(testing::verdict(out.result.error()), c.want);
    EXPECT_FALSE(fs::exists(here / "tools" / "zig" / archive_name)) << c.what;
    // The mark would let a later run take the quick path, so it must not exist after a failed
    // proof.
    EXPECT_FALSE(fs::exists(here / "tools" / "zig" / "0.17.1" / ".velmora-verified")) << c.what;
  }
}

TEST_F(Prepare, ARowWithoutItsDigestRefusesBeforeAnyRequest) {
  // Digest and size are needed together: a missing digest refuses with a size of 1000, and a size
  // of 0 refuses with a digest.
  for (const Row& row : {Row{"", 0}, Row{"", 1000}, Row{std::string(64, 'a'), 0}}) {
    auto out = prepare_with(row, tools);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(testing::verdict(out.result.error()),
              "toolchain: this copy of Velmora cannot build from source: it does not know the compiler's published "
              R"(checksum {"phase":"download","reason":"no_checksum"})");
    EXPECT_TRUE(out.sent.empty());
  }
  EXPECT_TRUE(fake.requests().empty());
  // Not even the tools folder is created, so the refusal comes before any work on disk.
  EXPECT_FALSE(fs::exists(tools));
}

// A marked install whose compiler no longer answers with its release is
// installed again; one that does costs no request.
TEST_F(Prepare, TheQuickPathProvesTheCompiler) {
  const std::string bytes = small_archive(folder.path(), "0.17.1");
  serve(bytes);
  const Row row = row_of(bytes);
  ASSERT_TRUE(prepare_with(row, tools).result);
  ASSERT_EQ(archive_requests(), 1u);
  const fs::path zig = tools / "zig" / "0.17.1" / "zig";
  struct Case {
    std::string what, script;
    // The total number of downloads since the start of the test, not per case. The install above
    // made the first; the right release adds none, and the three other cases add one each, up to
    // 4.
    std::size_t requests;
  } cases[] = {
      {"the right release", "#!/bin/sh\necho 0.17.1\n", 1},
      {"another release", "#!/bin/sh\necho 0.11.0\n", 2},
      {"a failing compiler", "#!/bin/sh\nexit 1\n", 3},
      {"not a program", "", 4},
  };
  for (const Case& c : cases) {
    // Only the compiler is replaced and the mark stays as it was, so the mark alone must not be
    // enough to accept the install.
    velmora::testing::write_file(zig, c.script);
    fs::permissions(zig, fs::perms(0755));
    auto out = prepare_with(row, tools);
    ASSERT_TRUE(out.result) << c.what << ": " << out.result.error().message;
    EXPECT_EQ(archive_requests(), c.requests) << c.what;
    // The archive's script has quotes around the release and the first case's script has none.
    // That difference shows whether the file was kept or installed again.
    EXPECT_EQ(read_all(zig), c.requests == 1 ? c.script : "#!/bin/sh\necho '0.17.1'\n") << c.what;
    EXPECT_EQ(read_all(tools / "zig" / "0.17.1" / ".velmora-verified"), std::string(archive_name) + " " + row.sha + "\n");
  }
}

TEST_F(Prepare, TwoAtOnceDownloadOnce) {
  std::string bytes = small_archive(folder.path(), "0.17.1");
  serve(bytes);
  Row row = row_of(bytes);
  // Both runs share one tools folder and one host. The single request shows that one of them used
  // the install the other had made.
  auto a = std::async(std::launch::async, [&] { return prepare_with(row, tools); });
  auto b = std::async(std::launch::async, [&] { return prepare_with(row, tools); });
  auto first = a.get();
  auto second = b.get();
  EXPECT_TRUE(first.result && second.result);
  EXPECT_EQ(archive_requests(), 1u);
}

// TOOLS on a 1 MiB tmpfs in a private mount namespace.
TEST_F(Prepare, NoRoomBeforeAnyRequest) {
  // The first pass only starts this test again under "unshare -m" and returns. The second pass
  // does the real work, with mounts of its own.
  if (!coretest::startedAgain()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs mount needs root";
    if (!coretest::shell("unshare -m true >/dev/null 2>&1")) GTEST_SKIP() << "unshare -m refused";
    coretest::runThisTestAgain("unshare -m", BUILD_TESTS_EMULATOR, BUILD_TESTS_PROGRAM);
    return;
  }
  // Without this the new mount could spread to the rest of the system, since mounts are often
  // shared between namespaces.
  if (!coretest::shell("mount --make-rprivate /")) SKIP_INSIDE("mounts could not be made private");
  fs::create_directories(tools);
  if (!coretest::shell("mount -t tmpfs -o size=1m tmpfs " + coretest::shellQuoted(tools.string())))
    SKIP_INSIDE("tmpfs could not be mounted");
  // The digest can be anything, as nothing is to be downloaded. The size of 100 MiB is what the
  // space check works from.
  Row row{std::string(64, 'a'), 100ull << 20};
  auto out = prepare_with(row, tools);
  // Unmounted before the first assertion, because a failed ASSERT would leave the test with the
  // mount still in the temporary folder.
  coretest::shell("umount -l " + coretest::shellQuoted(tools.string()));
  ASSERT_FALSE(out.result);
  const Error& error = out.result.error();
  EXPECT_EQ(error.code, ErrorCode::NoSpace);
  EXPECT_EQ(error.params->at("where"), "computer");
  EXPECT_EQ(error.params->at("drive"), (tools / "zig").string());
  // Five times the archive plus 256 MiB: 500 + 256 = 756 MiB, or 792723456 bytes, far more than
  // the 1 MiB of the tmpfs.
  EXPECT_EQ(error.params->at("needed"), 5 * (100ull << 20) + (256ull << 20));
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_TRUE(out.sent.empty());
}

}  // namespace
}  // namespace velmora::github::toolchain
