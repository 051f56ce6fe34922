// The MPC on USB from a fake sysfs: its devices and the disks below them.
#include "desktop/drives/usb_mpc.h"

#include <gtest/gtest.h>

#include "desktop/drives/tests/fake_system.h"

namespace velmora::usbmpc::linux {
namespace {

using drives::MpcMedia;
using drives::UsbScan;
using velmora::testing::FakeSystem;

const std::string hub = "pci0000:00/0000:00:14.0/usb1";

TEST(UsbScan, DevicesAndTheirDisks) {
  FakeSystem system;
  system.usb_device(hub + "/1-3", "1-3", "09e8", "1234", "MPC Live II");
  // An interface folder carries ids of its own here; it is never a device.
  system.usb_device(hub + "/1-3/1-3:1.0", "1-3:1.0", "09e8", "1234", "MPC Live II");
  system.disk(hub + "/1-3/1-3:1.0/host6/target6:0:0/6:0:0:0", "sdb", "8:16");
  // Card slot behind a hub of the MPC: the card wins over the drive above.
  system.usb_device(hub + "/1-3/1-3.2", "1-3.2", "09e8", "703B", "");
  system.disk(hub + "/1-3/1-3.2/1-3.2:1.0/host7/target7:0:0/7:0:0:0", "sdc", "8:32");
  // Another vendor's stick and a three-digit vendor id.
  system.usb_device(hub + "/1-4", "1-4", "0781", "5567", "Cruzer");
  system.disk(hub + "/1-4/1-4:1.0/host8/target8:0:0/8:0:0:0", "sdd", "8:48");
  system.usb_device(hub + "/1-5", "1-5", "9e8", "1234", "MPC One");
  system.disk("pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0");

  const UsbScan scan = usb_mpc_drives();
  EXPECT_TRUE(scan.listed);
  EXPECT_EQ(scan.devices, (std::vector<drives::UsbMpc>{{"MPC Live II", 0x09e8, 0x1234}, {"", 0x09e8, 0x703b}}));
  EXPECT_EQ(scan.disks, (std::vector<std::pair<std::string, MpcMedia>>{{"8:16", MpcMedia::Drive},
                                                                       {"8:32", MpcMedia::Card}}));
}

TEST(UsbScan, NothingAttachedOrNoUsbFolder) {
  FakeSystem system;
  system.usb_device(hub + "/1-4", "1-4", "0781", "5567", "Cruzer");
  system.disk(hub + "/1-4/1-4:1.0/host8/target8:0:0/8:0:0:0", "sdd", "8:48");
  EXPECT_EQ(usb_mpc_drives(), (UsbScan{{}, {}, true}));
  std::filesystem::remove_all(system.root() / "sys/bus/usb");
  EXPECT_EQ(usb_mpc_drives(), (UsbScan{{}, {}, false}));
}

TEST(UsbScan, Ids) {
  EXPECT_EQ(parse_usb_id("09e8"), 0x09e8);
  EXPECT_EQ(parse_usb_id("703B"), 0x703b);
  for (const char* bad : {"9e8", "09e8 ", "0x9e8", "", "09e8a", "g9e8"}) EXPECT_FALSE(parse_usb_id(bad)) << bad;
  EXPECT_TRUE(is_interface_name("1-1:1.0"));
  EXPECT_FALSE(is_interface_name("1-1.2"));
}

}  // namespace
}  // namespace velmora::usbmpc::linux
