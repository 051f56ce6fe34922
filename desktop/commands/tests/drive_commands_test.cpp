// The drive commands through the dispatcher, on a fake system tree.
#include "desktop/commands/drive_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "desktop/commands/tests/call.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using testing::failed;
using testing::ok;

const std::string hub = "pci0000:00/0000:00:14.0/usb1";

class DriveCommands : public ::testing::Test {
 protected:
  // An MPC device with one disk below it, mounted at a fresh folder.
  std::string mpc_with_disk(const std::string& bus_name, const std::string& product, const std::string& name,
                            const std::string& disk, const std::string& number) {
    system_.usb_device(hub + "/" + bus_name, bus_name, "09e8", product, name);
    system_.disk(hub + "/" + bus_name + "/" + bus_name + ":1.0/host6/target6:0:0/6:0:0:0", disk, number);
    const auto mount = mounts_ / disk;
    std::filesystem::create_directories(mount);
    system_.mount(number, mount.string(), "vfat");
    return mount.string();
  }

  testing::LogCapture log_;
  testing::CapturingApp app_;
  testing::FakeSystem system_;
  testing::TempFolder mounts_;
};

TEST_F(DriveCommands, NothingAttached) {
  EXPECT_EQ(testing::call(app_, "list_drives"), ok("[]"));
  EXPECT_EQ(testing::call(app_, "usb_mpc_status"), ok(R"({"supported":true,"connected":false,"drives":[]})"));
  std::filesystem::remove_all(system_.root() / "sys/bus");
  EXPECT_EQ(testing::call(app_, "usb_mpc_status"), ok(R"({"supported":false,"connected":false,"drives":[]})"));
}

TEST_F(DriveCommands, AnMpcNamesTheModelAndMarksItsDrive) {
  const std::string path = mpc_with_disk("1-3", "1234", "MPC Live II", "sdb", "8:16");
  const auto answer = testing::call(app_, "usb_mpc_status");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto json = nlohmann::ordered_json::parse(answer.json);
  EXPECT_EQ(answer.json.substr(0, answer.json.find("\"drives\"")),
            R"({"supported":true,"connected":true,"model":"MPC Live II",)");
  ASSERT_EQ(json["drives"].size(), 1u);
  EXPECT_EQ(json["drives"][0]["path"], path);
  EXPECT_EQ(json["drives"][0]["kind"], "mpc");
  EXPECT_EQ(json["drives"][0]["mpcMedia"], "drive");
  EXPECT_EQ(json["drives"][0]["external"], true);
  // The same drives as list_drives, keys in the record's order.
  const auto listed = testing::call(app_, "list_drives");
  // Other programs write to the same file system, so "free" may differ.
  auto listed_json = nlohmann::ordered_json::parse(listed.json);
  auto drives_json = json["drives"];
  listed_json[0].erase("free");
  drives_json[0].erase("free");
  EXPECT_EQ(listed_json, drives_json);
  EXPECT_LT(listed.json.find("\"kind\""), listed.json.find("\"free\""));
  EXPECT_LT(listed.json.find("\"plugins\""), listed.json.find("\"mpcMedia\""));
}

TEST_F(DriveCommands, Models) {
  struct Case {
    std::vector<drives::UsbMpc> devices;
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {{{"MPC Audio Interface", 0x09e8, 0x1000}}, std::nullopt},
      {{{"", 0x09e8, 0x1000}}, std::nullopt},
      {{{"MPC One", 0x09e8, 0x2000}, {"MPC Live II", 0x09e8, 0x1000}}, "MPC Live II"},
      {{{"MPC X", 0x09e8, 0x1000}, {"MPC Live", 0x09e8, 0x1000}}, "MPC Live"},
      {{{"MPC Card Reader", 0x09e8, 0x0001}, {" \tForce\x01\xc2\x85 ", 0x09e8, 0x2000}}, "Force"},
  };
  for (const auto& c : cases) {
    const drives::UsbScan scan{c.devices, {}, true};
    EXPECT_EQ(usb_mpc_model(scan), c.model) << c.devices[0].name;
    const auto status = usb_mpc_status_of(scan, {});
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.to_json().contains("model"), c.model.has_value());
  }
}

TEST_F(DriveCommands, LookupsAndEjectOfUnknownIds) {
  const std::string path = mpc_with_disk("1-3", "1234", "MPC Live II", "sdb", "8:16");
  ASSERT_TRUE(drive_by_id(path));
  EXPECT_EQ(drive_by_id(path)->path, path);
  const std::string expected =
      R"({"code":"refused_drive","message":"/nope cannot take plugins: the drive is not connected",)"
      R"("params":{"drive":"/nope","reason":"not_connected"}})";
  EXPECT_EQ(json_text(error_to_json(drive_by_id("/nope").error())), expected);
  EXPECT_EQ(testing::call(app_, "eject_drive", {{"drive", "/nope"}}), failed(expected));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A mount path that is not UTF-8 is listed; the answer carries U+FFFD in
// place of the bad byte instead of failing.
TEST_F(DriveCommands, PathsThatAreNotUtf8StillAnswer) {
  system_.disk(hub + "/1-4", "sdc", "8:32", true);
  std::filesystem::create_directories(mounts_ / "bad\xff");
  system_.mount("8:32", (mounts_ / "bad\\377").string(), "vfat");
  const auto answer = testing::call(app_, "list_drives");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto json = nlohmann::json::parse(answer.json);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["path"], (mounts_ / "bad\xef\xbf\xbd").string());
}

// A listing that hangs (here on a mountinfo that is a pipe nobody writes
// yet, as on a dying card) holds only its own pool thread: the dispatcher
// returns at once and other calls are answered meanwhile.
TEST_F(DriveCommands, AHangingListingBlocksOnlyItsPoolThread) {
  const auto mountinfo = system_.root() / "proc/self/mountinfo";
  std::filesystem::remove(mountinfo);
  ASSERT_EQ(::mkfifo(mountinfo.c_str(), 0600), 0);
  const auto pending = testing::start_call(app_, "list_drives");
  ASSERT_TRUE(pending.known);
  EXPECT_EQ(testing::call(app_, "log_ui", {{"level", "info"}, {"message", "still here"}}), ok(R"({"ok":true})"));
  EXPECT_EQ(pending.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  { std::ofstream(mountinfo) << "broken line\n"; }
  EXPECT_EQ(pending.get(), ok("[]"));
}

}  // namespace
}  // namespace velmora::commands
