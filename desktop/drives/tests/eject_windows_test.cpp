// Eject on Windows with stand-ins for the volume calls (wine only stubs
// them): the lock retries, the failures with their texts, the calls made
// in order and the handle closed on every path; then the refusals, which
// touch no volume.
#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/drives/eject.h"
#include "desktop/drives/system_root.h"
#include "desktop/drives/tests/fake_windows.h"
#include "desktop/drives/windows_volumes.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::drives {
namespace {

using velmora::testing::FakeVolume;
using velmora::testing::FakeVolumes;
using velmora::testing::storage_descriptor;
namespace wv = windows_volumes;

// The volume calls from a script; every call is recorded.
struct ScriptedVolume {
  // Zero lets the call succeed; another value is returned as its error code.
  unsigned long open_error = 0;
  int lock_failures = 0;  // failed locks before one succeeds
  unsigned long dismount_error = 0;
  bool allow = true;
  bool ejects = true;
  std::vector<std::string> calls;
  // Its address stands in for the volume handle, which lets lock and close check that they get
  // back what open returned.
  int handle = 0;

  // The functions capture this object, so it must stay in place and outlive them. Calls are
  // recorded here, not in the returned copy.
  VolumeOps ops() {
    VolumeOps ops;
    ops.open = [this](char letter) -> std::expected<void*, unsigned long> {
      calls.push_back(std::string("open ") + letter);
      // A refused open is recorded but gives no handle, so no close may follow it.
      if (open_error != 0) return std::unexpected(open_error);
      return &handle;
    };
    ops.lock = [this](void* volume) {
      EXPECT_EQ(volume, &handle);
      calls.push_back("lock");
      // Counts down to success: with 9 failures the tenth lock works.
      if (lock_failures == 0) return true;
      --lock_failures;
      return false;
    };
    ops.dismount = [this](void*) -> std::expected<void, unsigned long> {
      calls.push_back("dismount");
      if (dismount_error != 0) return std::unexpected(dismount_error);
      return {};
    };
    ops.allow_removal = [this](void*) {
      calls.push_back("allow_removal");
      return allow;
    };
    ops.eject_media = [this](void*) {
      calls.push_back("eject_media");
      return ejects;
    };
    ops.close = [this](void* volume) {
      EXPECT_EQ(volume, &handle);
      calls.push_back("close");
    };
    return ops;
  }
};

// Builds an expected call list with the locks in the middle: open E, 10 locks and close give 12
// entries.
std::vector<std::string> calls(std::initializer_list<std::string> head, int locks, std::initializer_list<std::string> tail) {
  std::vector<std::string> out(head);
  out.insert(out.end(), static_cast<std::size_t>(locks), "lock");
  out.insert(out.end(), tail);
  return out;
}

// The fake computer has a fixed system drive C: and a removable volume reachable both as E: and
// through a folder. The system root is set for the whole test and reset afterwards.
class EjectWindows : public ::testing::Test {
 protected:
  EjectWindows()
      : volumes_({{{L"C:\\"}, wv::drive_fixed, L"", L"NTFS", 0, true, wv::Space{9, 9}, storage_descriptor(false, 11)},
                  {{L"E:\\", shell::wide(mounted_)}, wv::drive_removable, L"MPC", L"FAT32"}}) {
    ::velmora::drives::testing::set_system_root("C:\\");
  }
  ~EjectWindows() override { ::velmora::drives::testing::set_system_root({}); }
  Result<void> run(ScriptedVolume& volume, std::string_view id = "E:\\") {
    return eject(id, volume.ops(), std::chrono::milliseconds(1));
  }

  velmora::testing::LogCapture log_;
  velmora::testing::TempFolder folder_;
  // The volumes are built from this string, and it from the folder, so the three must stay
  // declared in this order. The closing backslash matches the form of the other mount paths.
  std::string mounted_ = shell::path_utf8(folder_.path()) + "\\";
  FakeVolumes volumes_;
};

TEST_F(EjectWindows, LockDismountEject) {
  struct Case {
    std::string name;
    ScriptedVolume volume;
    std::vector<std::string> calls;
    std::string error;  // empty: ejected
    bool in_use = false;
  };
  // Asked from the system rather than spelled out, because the text depends on its language.
  const std::string denied = wv::system_error_text(ERROR_ACCESS_DENIED);
  // The lock is tried ten times at most: 9 failures still end in an eject, 10 end in the in-use
  // error. Whatever happens after a successful open, close is the last call. When media removal is
  // not allowed, the media eject is skipped, yet the result is still a success.
  std::vector<Case> cases = {
      {"first try", {}, calls({"open E"}, 1, {"dismount", "allow_removal", "eject_media", "close"}), ""},
      {"busy, then free", {.lock_failures = 9}, calls({"open E"}, 10, {"dismount", "allow_removal", "eject_media", "close"}), ""},
      {"held", {.lock_failures = 10}, calls({"open E"}, 10, {"close"}),
       "E: is in use by another program; close it and eject again", true},
      {"dismount refused", {.dismount_error = ERROR_ACCESS_DENIED}, calls({"open E"}, 1, {"dismount", "close"}),
       "cannot dismount E: " + denied},
      {"cannot open", {.open_error = ERROR_ACCESS_DENIED}, {"open E"}, "cannot open E: for ejecting: " + denied},
      // After the dismount the drive is safe: the last two cannot fail it.
      {"removal refused", {.allow = false}, calls({"open E"}, 1, {"dismount", "allow_removal", "close"}), ""},
      {"no eject", {.ejects = false}, calls({"open E"}, 1, {"dismount", "allow_removal", "eject_media", "close"}), ""},
  };
  // Not const, because running a row records the calls in its own volume.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.volume);
    EXPECT_EQ(c.volume.calls, c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Io);
    EXPECT_EQ(result.error().message, c.error);
    if (c.in_use) {
      EXPECT_EQ(*result.error().params, (nlohmann::json{{"reason", "in_use"}}));
    } else {
      // Other failures carry no params, so a caller can tell the in-use case apart without reading
      // the message.
      EXPECT_FALSE(result.error().params);
    }
  }
  const auto lines = log_.lines();
  const auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The log covers all rows together. Four of them succeed: first try, busy then free, removal
  // refused and no eject.
  EXPECT_EQ(count(": ejected"), 4) << ::testing::PrintToString(lines);
  EXPECT_EQ(count("error=\"E: is in use"), 1) << ::testing::PrintToString(lines);
}

TEST_F(EjectWindows, RefusalsTouchNoVolume) {
  struct Case {
    std::string id;
    std::string message;
    std::string reason;  // empty: an io failure without params
  };
  // The lower-case e: is unknown although E: is there, because ids are matched as exact text on
  // Windows too.
  for (const auto& c : std::vector<Case>{
           {"Q:\\", "Q:\\ cannot take plugins: the drive is not connected", "not_connected"},
           {"e:\\", "e:\\ cannot take plugins: the drive is not connected", "not_connected"},
           {"C:\\", "C:\\ cannot take plugins: the computer's system drive", "system_drive"},
       }) {
    SCOPED_TRACE(c.id);
    ScriptedVolume volume;
    const auto result = run(volume, c.id);
    ASSERT_FALSE(result);
    const Error& error = result.error();
    EXPECT_EQ(error.message, c.message);
    ASSERT_TRUE(error.params) << error.message;
    EXPECT_EQ(error.params->at("reason"), c.reason);
    // Not even an open was made: the refusal is decided from the drive list alone.
    EXPECT_TRUE(volume.calls.empty());
  }
  // The same volume at a folder has no letter to open.
  ScriptedVolume volume;
  // The folder is a known mount of a removable volume, so it is not refused as a drive; it fails
  // later, when a letter is needed.
  const auto result = run(volume, mounted_);
  ASSERT_FALSE(result);
  const Error& error = result.error();
  ASSERT_EQ(error.code, ErrorCode::Io) << error.message;
  EXPECT_EQ(error.message, mounted_ + " is not a drive letter");
  EXPECT_TRUE(volume.calls.empty());
}

TEST(EjectReal, TheSystemDriveIsRefused) {
  const auto result = eject(system_drive());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().params);
  EXPECT_EQ(result.error().params->at("reason"), "system_drive");
}

}  // namespace
}  // namespace velmora::drives
