// The diagnostics export through the dispatcher, read back with Python's
// zipfile as an independent reader.
#include "desktop/commands/diagnostics_export.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

#include "desktop/base/utf16.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using ::velmora::testing::failed;
using ::velmora::testing::ok;

// Exactly 64 hex digits in mixed case, the length that gets redacted. Tests cut it to 63 digits or
// double it to 128 to show that other lengths stay.
const std::string h64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// Reads in binary so that bytes and line ends compare exactly. A file that cannot be opened gives
// an empty string. Its callers are compiled out on Windows, hence `maybe_unused`.
[[maybe_unused]] std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DiagnosticsExport : public ::testing::Test {
 protected:
  // `state_` is kept beside the managed copy of the pointer so that tests can set the last scan or
  // pass the state directly. The `out` folder must exist beforehand, because an export into a
  // missing folder is refused.
  void SetUp() override {
    state_ = std::make_shared<AppState>(folder_ / "logs", folder_ / "data");
    app_.manage(state_);
    fs::create_directories(folder_ / "logs");
    fs::create_directories(folder_ / "out");
  }
#ifndef _WIN32
  // Entry names with their method and date, one per line, and the entries
  // unpacked into <zip>.d. (Python runs beside the Linux build only.)
  std::string unpack(const fs::path& zip) {
    // The script lies outside `out`, so it does not show up when a test lists that folder.
    const auto script = folder_ / "unpack.py";
    ::velmora::testing::write_file(script,
                                   "import zipfile,sys\n"
                                   "z=zipfile.ZipFile(sys.argv[1])\n"
                                   "with open(sys.argv[1]+'.list','w') as o:\n"
                                   "  for i in z.infolist():\n"
                                   "    o.write(f'{i.filename} {i.compress_type} {i.date_time}\\n')\n"
                                   "z.extractall(sys.argv[1]+'.d')\n");
    // Python exits with a nonzero status when it cannot read the archive, so a damaged zip fails
    // here. Unpacking again overwrites the earlier files, which the second export relies on.
    EXPECT_EQ(std::system(("python3 " + script.string() + " '" + zip.string() + "'").c_str()), 0);
    return read_all(zip.string() + ".list");
  }
#endif

  ::velmora::testing::TempFolder folder_;
  ::velmora::testing::LogCapture log_;
  ::velmora::testing::CapturingApp app_;
  std::shared_ptr<AppState> state_;
};

// The bare `report.zip` has the right ending and is still refused, because the path names no
// folder. `x.zip` is made as a folder first, to reach the check for an existing folder.
TEST_F(DiagnosticsExport, RefusedPathsCreateNothing) {
  fs::create_directories(folder_ / "out" / "x.zip");
  const std::string out = shell::path_utf8(folder_ / "out");
  const struct {
    std::string path, message;
  } cases[] = {
      {"report.zip", "report.zip is not a .zip file path"},
      {out + "/report.txt", out + "/report.txt is not a .zip file path"},
      {out + "/report", out + "/report is not a .zip file path"},
      {out + "/missing/report.zip", "the folder of " + out + "/missing/report.zip does not exist"},
      {out + "/x.zip", out + "/x.zip is a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::velmora::testing::call(app_, "export_diagnostics", {{"path", c.path}}),
              failed(nlohmann::json({{"code", "invalid_input"}, {"message", c.message}}).dump()));
  }
  // The listing would also reveal a temporary file left by a refused export.
  EXPECT_EQ(files::list_dir(folder_ / "out"), std::vector<std::string>{"x.zip"});
  EXPECT_TRUE(fs::is_empty(folder_ / "out" / "x.zip"));
}

#ifndef _WIN32
TEST_F(DiagnosticsExport, EntriesDocumentsAndLogTails) {
  // Ten daily logs of which the seven newest go; the newest is 12 MiB with
  // a character cut by the 5 MiB window and a digest in its tail.
  for (int day = 10; day <= 19; ++day) {
    ::velmora::testing::write_file(folder_ / "logs" / fmt::format("velmora.2026-12-{}.log", day),
                                   fmt::format("day {} {} 0x{}\n", day, h64.substr(1), h64));
  }
  // The tail is `sha256=` (7), the digest (64), `,\n` (2) and the filler, together kLogTailBytes -
  // 1 bytes. With the second byte of the two-byte character before it, that is exactly
  // kLogTailBytes, so the window opens in the middle of the character. The first byte and the x's
  // fall outside, and the whole file comes to 12 MiB.
  const std::string body = "sha256=" + h64 + ",\n" + std::string(kLogTailBytes - 1 - 7 - 64 - 2, 'y');
  ::velmora::testing::write_file(folder_ / "logs" / "velmora.2026-12-19.log",
                                 std::string(12 * 1048576 - kLogTailBytes - 1, 'x') + "\xc3\xa9" + body);
  ::velmora::testing::write_file(folder_ / "logs" / "zz-notes.log.old", "kept " + h64 + h64);
  ::velmora::testing::write_file(folder_ / "logs" / "zz-app.LOG", "not a log");
  ::velmora::testing::write_file(folder_ / "logs" / "zz-notes.txt", "not a log");

  // The upper-case ending is accepted, and the answer repeats the path as given.
  const std::string zip = (folder_ / "out" / "report.ZIP").string();
  EXPECT_EQ(::velmora::testing::call(app_, "export_diagnostics", {{"path", zip}}),
            ok(nlohmann::json({{"ok", true}, {"path", zip}}).dump()));
  // `infolist` keeps the archive's order, so the order is checked too. Seven logs go in:
  // `zz-notes.log.old`, then days 19 down to 14. Days 13 to 10 are left out, as are the `.LOG` and
  // `.txt` files. Method 8 is deflate, and the fixed date is the earliest a zip can hold.
  EXPECT_EQ(unpack(zip),
            "app.json 8 (1980, 1, 1, 0, 0, 0)\n"
            "drives.json 8 (1980, 1, 1, 0, 0, 0)\n"
            "last-scan.json 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/zz-notes.log.old 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-19.log 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-18.log 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-17.log 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-16.log 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-15.log 8 (1980, 1, 1, 0, 0, 0)\n"
            "logs/velmora.2026-12-14.log 8 (1980, 1, 1, 0, 0, 0)\n");
  const fs::path d = zip + ".d";
  // No scan has run yet, and the entry is still written, as a JSON null.
  EXPECT_EQ(read_all(d / "last-scan.json"), "null");
  const std::string app = read_all(d / "app.json");
  EXPECT_EQ(nlohmann::json::parse(app)["app"], nlohmann::json::parse(::velmora::testing::call(app_, "app_info").json));
  // These 13 characters pin the two-space indent and `app` as the first key, which parsing would
  // not show.
  EXPECT_EQ(app.substr(0, 13), "{\n  \"app\": {\n");
  EXPECT_NE(app.find("\n  \"arch\": \"x86_64\",\n  \"os\": \""), std::string::npos) << app;
  EXPECT_NE(app.find("\n  \"settings\": {\n    \"language\": null\n  }\n}"), std::string::npos) << app;
  EXPECT_NE(app.back(), '\n');
  EXPECT_TRUE(nlohmann::json::parse(read_all(d / "drives.json")).is_array());
  // The half character at the start of the window becomes U+FFFD, the three bytes EF BF BD, and
  // the digest after it is still found and redacted.
  EXPECT_EQ(read_all(d / "logs/velmora.2026-12-19.log"),
            "\xef\xbf\xbdsha256=[redacted],\n" + std::string(kLogTailBytes - 1 - 7 - 64 - 2, 'y'));
  // The run of 63 digits stays and the run of 64 goes. The `x` of `0x` is no hex digit, so the
  // prefix does not lengthen the run.
  EXPECT_EQ(read_all(d / "logs/velmora.2026-12-18.log"), "day 18 " + h64.substr(1) + " 0x[redacted]\n");
  // A run of 128 digits is left whole; neither half is taken for a digest.
  EXPECT_EQ(read_all(d / "logs/zz-notes.log.old"), "kept " + h64 + h64);

  // A scan's record, keys sorted; a second export replaces the first.
  state_->last_scan.replace(LastScan{"2026-12-27T09:00:00Z", {{"192.168.1.7", "MPC", "0.3.7", true, false}}, 253, 812,
                                     false, false});
  EXPECT_EQ(::velmora::testing::call(app_, "export_diagnostics", {{"path", zip}}).ok, true);
  unpack(zip);
  EXPECT_EQ(read_all(d / "last-scan.json"),
            "{\n  \"at\": \"2026-12-27T09:00:00Z\",\n  \"found\": [\n    {\n      \"host\": \"192.168.1.7\",\n"
            "      \"name\": \"MPC\",\n      \"old\": false,\n      \"paired\": true,\n      \"version\": \"0.3.7\"\n"
            "    }\n  ],\n  \"hosts\": 253,\n  \"local_network_denied\": false,\n  \"ms\": 812,\n"
            "  \"second_pass\": false\n}");
  EXPECT_EQ(files::list_dir(folder_ / "out").size(), 3u);  // the zip, its list and its unpacked folder
}

// In a child: a private mount namespace with a read-only tmpfs on the
// folder. Exit 0 passed, 77 no namespace here, others the failed check.
int read_only_child(shell::App& app, const AppState& state, const fs::path& folder) {
  // The order matters: the child needs its own namespace first, and its mounts must be private
  // before the tmpfs goes on, or the mount could spread to the parent's namespace.
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return 77;
  // Called directly instead of through the dispatcher, because a forked child has only the thread
  // that called fork, and no pool threads to run a command.
  const auto got = export_diagnostics_blocking(app, state, (folder / "x.zip").string());
  if (got) return 1;
  const std::string prefix = "cannot write " + (folder / "x.zip.tmp-").string();
  // The error names a file starting with `x.zip.tmp-`, so the export writes to a temporary file
  // beside the target, and creating that is what fails.
  if (got.error().code != ErrorCode::Io || !got.error().message.starts_with(prefix)) return 2;
  if (got.error().message.find(": Read-only file system") == std::string::npos) return 3;
  if (!files::list_dir(folder).empty()) return 4;
  return 0;
}

TEST_F(DiagnosticsExport, ReadOnlyFolderLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root (unshare -m and mount)";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // `_exit` ends the child without running destructors or exit handlers, so the fixture's cleanup
  // and the rest of the test run happen in the parent alone.
  if (child == 0) ::_exit(read_only_child(app_, *state_, folder_ / "out"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

#endif  // Python and mount namespaces: Linux only

}  // namespace
}  // namespace velmora::commands
