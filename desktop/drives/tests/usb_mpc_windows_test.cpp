// The MPC on USB through a stand-in device tree: the ids that count, the
// owner chain above a disk, the list that grows while it is read, the
// name property's checks, and the real (empty, under wine) device list.
#include <gtest/gtest.h>

#include "desktop/drives/tests/fake_windows.h"
#include "desktop/drives/usb_mpc.h"

namespace velmora::usbmpc::windows {
namespace {

using drives::MpcMedia;
using drives::UsbMpc;
using drives::UsbScan;
using velmora::testing::FakeTree;

TEST(UsbIds, ListsOfIds) {
  EXPECT_EQ(split_list(std::wstring(L"A\0B\0\0C\0", 8)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(split_list(std::wstring(L"A\0\xD800Z", 4)), (std::vector<std::string>{"A", "\xef\xbf\xbdZ"}));
  EXPECT_TRUE(split_list(L"").empty());
}

class Scan : public ::testing::Test {
 protected:
  // An MPC (0123) with its drive, and a card slot (703b) on its hub.
  void SetUp() override {
    const auto hub = tree_.node(L"USB\\ROOT_HUB30\\4&1");
    mpc_ = tree_.node(L"USB\\VID_09E8&PID_0123\\SER1", hub, L"MPC Live II");
    const auto inner = tree_.node(L"USB\\VID_09E8&PID_0123&MI_00\\7&1", mpc_);
    const auto drive = tree_.node(L"USBSTOR\\DISK&VEN_AKAI&PROD_DRIVE\\8&1", inner);
    const auto slot = tree_.node(L"USB\\VID_09E8&PID_703B\\SER2", mpc_);
    const auto card = tree_.node(L"USBSTOR\\DISK&VEN_AKAI&PROD_CARD\\8&2", slot);
    const auto stick = tree_.node(L"USB\\VID_0781&PID_5567\\4C53", hub, L"Cruzer");
    const auto other = tree_.node(L"USBSTOR\\DISK&VEN_SANDISK\\9&1", stick);
    const auto sata = tree_.node(L"SCSI\\DISK&VEN_SAMSUNG\\4&2");
    tree_.usb_ids = {L"USB\\ROOT_HUB30\\4&1", L"USB\\VID_09E8&PID_0123\\SER1",
                     L"USB\\VID_09E8&PID_0123&MI_00\\7&1", L"USB\\VID_09E8&PID_703B\\SER2",
                     L"USB\\VID_0781&PID_5567\\4C53"};
    tree_.disks = {{L"\\\\?\\drive", id(drive), "7:2"},
                   {L"\\\\?\\card", id(card), "7:3"},
                   {L"\\\\?\\stick", id(other), "7:4"},
                   {L"\\\\?\\sata", id(sata), "7:0"},
                   {L"\\\\?\\gone", L"USBSTOR\\DISK&VEN_AKAI\\GONE", "7:5"},
                   {L"\\\\?\\nonumber", id(card), std::nullopt}};
  }
  std::wstring id(unsigned long node) { return tree_.tree().device_id(node).value(); }
  UsbScan scan() { return usb_mpc_drives(tree_.tree()); }

  FakeTree tree_;
  unsigned long mpc_ = 0;
};

TEST_F(Scan, DevicesAndTheirDisks) {
  const UsbScan found = scan();
  EXPECT_TRUE(found.listed);
  EXPECT_EQ(found.devices, (std::vector<UsbMpc>{{"MPC Live II", 0x09e8, 0x0123}, {"", 0x09e8, 0x703b}}));
  EXPECT_EQ(found.disks,
            (std::vector<std::pair<std::string, MpcMedia>>{{"7:2", MpcMedia::Drive}, {"7:3", MpcMedia::Card}}));

  // The same scan through the system's entry point, with the tree in place.
  tree_.use();
  EXPECT_EQ(usbmpc::usb_mpc_drives(), found);
}

TEST_F(Scan, TheCardSlotWinsAndAChainThatLoopsEnds) {
  // A card slot above the drive's MPC turns it into the card.
  const auto drive_mpc = tree_.node(L"USB\\VID_09E8&PID_0999\\SER3");
  const auto disk = tree_.node(L"USBSTOR\\DISK&VEN_AKAI\\8&9", drive_mpc);
  const auto slot = tree_.node(L"USB\\VID_09E8&PID_703B\\SER4");
  tree_.reparent(drive_mpc, slot);
  EXPECT_EQ(owning_usb_device(tree_.tree(), "USBSTOR\\DISK&VEN_AKAI\\8&9"), MpcMedia::Card);
  // A loop in the tree (the parent's id seen before, in another case) ends
  // the chain; what was seen still counts.
  const auto a = tree_.node(L"USB\\VID_09E8&PID_0001\\LOOP");
  const auto b = tree_.node(L"usb\\vid_09e8&pid_0002\\loop2", a);
  tree_.reparent(a, b);
  tree_.node(L"USB\\VID_09E8&PID_0002\\LOOP2", a);
  const auto looped = tree_.node(L"USBSTOR\\LOOPED", a);
  EXPECT_EQ(owning_usb_device(tree_.tree(), "USBSTOR\\LOOPED"), MpcMedia::Drive);
  (void)disk;
  (void)looped;
  EXPECT_EQ(owning_usb_device(tree_.tree(), "USBSTOR\\NOT\\PRESENT"), MpcMedia::None);
  // A chain longer than 32 ids stops at 32: an MPC further up is not seen.
  auto top = tree_.node(L"USB\\VID_09E8&PID_0123\\FAR");
  for (int i = 0; i < 32; ++i) top = tree_.node(L"PCI\\LEVEL" + std::to_wstring(i), top);
  EXPECT_EQ(owning_usb_device(tree_.tree(), "PCI\\LEVEL31"), MpcMedia::None);
  EXPECT_EQ(owning_usb_device(tree_.tree(), "PCI\\LEVEL30"), MpcMedia::Drive);
}

TEST_F(Scan, AListThatKeepsGrowing) {
  tree_.growing = 3;
  EXPECT_TRUE(scan().listed);
  tree_.growing = 4;
  const UsbScan failed = scan();
  EXPECT_EQ(failed, (UsbScan{{}, {}, false}));
  // The device list was had, the disk interfaces not: devices, no disks.
  tree_.growing = 0;
  tree_.interface_lists = 0;
  auto once = scan();
  EXPECT_EQ(tree_.interface_lists, 1);
  tree_.growing = 0;
  EXPECT_FALSE(once.disks.empty());
}

TEST_F(Scan, NoMpcNoInterfaceList) {
  tree_.usb_ids = {L"USB\\ROOT_HUB30\\4&1", L"USB\\VID_0781&PID_5567\\4C53", L"USB\\VID_09E8&PID_0123&MI_00\\7&1"};
  EXPECT_EQ(scan(), (UsbScan{{}, {}, true}));
  EXPECT_EQ(tree_.interface_lists, 0);
  // A listed MPC that has gone by the time it is read keeps its place
  // with an empty name.
  tree_.usb_ids = {L"USB\\VID_09E8&PID_0456\\ABSENT"};
  EXPECT_EQ(scan().devices, (std::vector<UsbMpc>{{"", 0x09e8, 0x0456}}));
}

TEST_F(Scan, TheNameProperty) {
  struct Case {
    unsigned long type;
    std::optional<unsigned long> bytes;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{DEVPROP_TYPE_STRING, std::nullopt, "MPC Live II"},
                                         // An odd size is read up to the whole unit.
                                         {DEVPROP_TYPE_STRING, 23, "MPC Live II"},
                                         // A size shorter than the text: only that much.
                                         {DEVPROP_TYPE_STRING, 8, "MPC "},
                                         {DEVPROP_TYPE_STRING, 0, ""},
                                         {DEVPROP_TYPE_STRING, 4097, ""},
                                         {DEVPROP_TYPE_STRING, 4096, "MPC Live II"},
                                         {DEVPROP_TYPE_STRING_LIST, std::nullopt, ""}}) {
    tree_.name_type = c.type;
    tree_.name_bytes = c.bytes;
    const auto device = mpc_device_name(tree_.tree(), "USB\\VID_09E8&PID_0123\\SER1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, c.name) << c.type << " " << c.bytes.value_or(0);
  }
  EXPECT_FALSE(mpc_device_name(tree_.tree(), "USB\\VID_0781&PID_5567\\4C53"));
}

TEST(RealDeviceList, AnswersWithoutAnMpc) {
  const UsbScan scan = usbmpc::usb_mpc_drives();
  EXPECT_TRUE(scan.devices.empty());
  EXPECT_TRUE(scan.disks.empty());
}

}  // namespace
}  // namespace velmora::usbmpc::windows
