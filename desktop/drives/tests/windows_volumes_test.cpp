// The Windows drive list: the listing's facts through stand-in volume calls
// (labels in UTF-16, kinds, storage bus and media, folder mounts), their
// classification with an MPC on USB, and what wine's real C: gives.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/drives/system_root.h"
#include "desktop/drives/tests/fake_windows.h"
#include "desktop/drives/windows_volumes.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::drives {
namespace {

using velmora::testing::FakeTree;
using velmora::testing::FakeVolume;
using velmora::testing::FakeVolumes;
using velmora::testing::storage_descriptor;
using velmora::testing::TempFolder;
namespace wv = windows_volumes;

// The match is exact, case included, and the result points into the given vector. Where the
// spelling may differ, the tests search with same_path instead.
const Drive* by_path(const std::vector<Drive>& drives, std::string_view path) {
  const auto it = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.path == path; });
  return it == drives.end() ? nullptr : &*it;
}

// Restores SystemDrive as the test found it.
class SystemDriveVariable {
 public:
  SystemDriveVariable() {
    wchar_t text[64] = {};
    const DWORD got = GetEnvironmentVariableW(L"SystemDrive", text, 64);
    // GetEnvironmentVariableW returns 0 for an unset variable and the needed size when the buffer
    // is too small, so only a length from 1 to 63 means that text holds the value.
    if (got > 0 && got < 64) saved_ = text;
  }
  // A null value deletes the variable, which brings back the unset state. As this is a destructor,
  // it also runs when an assertion leaves the test early.
  ~SystemDriveVariable() { SetEnvironmentVariableW(L"SystemDrive", saved_ ? saved_->c_str() : nullptr); }
  void set(const wchar_t* value) { SetEnvironmentVariableW(L"SystemDrive", value); }

 private:
  std::optional<std::wstring> saved_;
};

TEST(WindowsVolumes, ListingAndClassification) {
  TempFolder folder;
  // Mount paths end in a backslash, so the temporary folder needs one as well to serve as a folder
  // mount and to be found by by_path.
  const std::string mounted = shell::path_utf8(folder.path()) + "\\";
  std::filesystem::create_directories(folder.path() / "MPC Documents");
  const std::wstring mounted_wide = shell::wide(mounted);
  FakeVolumes volumes(
      {
          // The system drive holds the program and "MPC Documents": still system_drive.
          {{L"C:\\"}, wv::drive_fixed, L"Windows", L"NTFS", 0, true, wv::Space{500, 100},
           storage_descriptor(false, 11), "7:0"},
          {{L"D:\\"}, wv::drive_fixed, L"Apps", L"NTFS", 0, true, wv::Space{900, 300}, storage_descriptor(false, 17),
           "7:1"},
          // A stick with a non-ASCII label, a card in an SD reader, an image.
          {{L"E:\\"}, wv::drive_removable, L"MPC \u00dcn\u00efc\u00f6d\u00e9", L"FAT32", 0, true, wv::Space{64, 32},
           storage_descriptor(true, 7), "7:2"},
          {{L"G:\\"}, wv::drive_removable, L"CARD", L"NTFS", wv::read_only_volume, true, std::nullopt,
           storage_descriptor(true, 12), "7:4"},
          {{L"H:\\"}, wv::drive_fixed, L"", L"NTFS", 0, true, wv::Space{1, 1}, storage_descriptor(false, 15), "7:5"},
          // The MPC's internal drive by its device number, and a fixed USB disk.
          {{L"F:\\"}, wv::drive_fixed, L"MPC", L"exFAT", 0, true, wv::Space{8, 8}, storage_descriptor(false, 7), "7:3"},
          {{L"K:\\"}, wv::drive_fixed, L"  ", L"exFAT", 0, true, wv::Space{8, 8}, storage_descriptor(true, 7), "7:9"},
          {{L"L:\\"}, wv::drive_fixed, L"USB", L"NTFS", 0, true, wv::Space{8, 8}, storage_descriptor(false, 7), "7:8"},
          // Not listed: an optical drive, an unreadable volume, no mount path.
          {{L"I:\\"}, 5, L"DVD", L"CDFS"},
          {{L"J:\\"}, wv::drive_removable, L"", L"FAT32", 0, false},
          {{}, wv::drive_fixed, L"Recovery", L"NTFS"},
          // A share reported as a fixed volume: no storage query.
          {{L"N:\\"}, wv::drive_fixed, L"share", L"cifs", 0, true, wv::Space{2, 1}, storage_descriptor(true, 7), "7:7"},
          // One volume at a letter and at a folder, and twice the same path.
          {{L"M:\\", mounted_wide}, wv::drive_removable, L"STICK", L"FAT32", 0, true, wv::Space{4, 2},
           storage_descriptor(false, 0), std::nullopt},
          {{L"m:\\"}, wv::drive_removable, L"again", L"FAT32"},
      },
      L"d:\\Apps\\Velmora\\velmora-desktop.exe");
  ::velmora::drives::testing::set_system_root("C:");

  FakeTree tree;
  const auto mpc = tree.node(L"USB\\VID_09E8&PID_0123\\SER1", 0, L"MPC Live II");
  const auto storage = tree.node(L"USBSTOR\\DISK&VEN_AKAI&PROD_MPC\\7&1&0", mpc);
  tree.usb_ids = {L"USB\\VID_09E8&PID_0123\\SER1"};
  tree.disks = {{L"\\\\?\\usbstor#disk#1#{53f56307}", tree.tree().device_id(storage).value(), "7:3"}};
  // list_drives takes no arguments, so the tree has to be put in place before the call.
  tree.use();

  // The list is taken while the pinned system root is in force. The pin is removed straight
  // afterwards, before an assertion could return and leave it set for later tests.
  const auto drives = list_drives();
  ::velmora::drives::testing::set_system_root({});

  struct Row {
    std::string path;
    std::string kind;
    std::string reason;  // empty when not refused
    std::string label;
    std::string fs;
    bool external;
    std::string media = "";
  };
  const std::vector<Row> rows = {
      {"C:\\", "refused", "system_drive", "Windows", "NTFS", false},
      {"D:\\", "refused", "app_volume", "Apps", "NTFS", false},
      {"E:\\", "removable", "", "MPC \xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9", "FAT32", true},
      {"F:\\", "mpc", "", "MPC", "exFAT", true, "drive"},
      {"G:\\", "refused", "ntfs_read_only", "CARD", "NTFS", true},
      {"H:\\", "refused", "disk_image", "H:\\", "NTFS", false},
      {"K:\\", "removable", "", "K:\\", "exFAT", true},
      {"L:\\", "refused", "fixed_disk", "USB", "NTFS", true},
      {"M:\\", "removable", "", "STICK", "FAT32", true},
      {"N:\\", "refused", "network_volume", "share", "cifs", false},
      {mounted, "mpc", "", "STICK", "FAT32", true},
  };
  // The lambda runs only when the count is wrong, and then prints each drive found, which shows
  // the extra or missing one.
  ASSERT_EQ(drives.size(), rows.size()) << [&] {
    std::string all;
    for (const auto& d : drives) all += d.to_json().dump() + "\n";
    return all;
  }();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Drive* drive = by_path(drives, row.path);
    ASSERT_TRUE(drive);
    const auto json = drive->to_json();
    EXPECT_EQ(json["kind"], row.kind);
    // The default covers an absent key, so a row with an empty reason passes when reasonCode is
    // not there at all.
    EXPECT_EQ(json.value("reasonCode", ""), row.reason);
    EXPECT_EQ(json["label"], row.label);
    EXPECT_EQ(json["fs"], row.fs);
    EXPECT_EQ(json["external"], row.external);
    EXPECT_EQ(json.value("mpcMedia", ""), row.media);
  }
  // Space is written as total, then free: {64, 32} gives 32 free of 64. A volume without space
  // facts, such as G:\, reports a total of 0.
  EXPECT_EQ(by_path(drives, "E:\\")->free, 32u);
  EXPECT_EQ(by_path(drives, "E:\\")->total, 64u);
  EXPECT_EQ(by_path(drives, "G:\\")->total, 0u);
  // The share is never asked; the folder mount through its volume's name.
  const auto& queried = volumes.queried();
  EXPECT_EQ(std::count(queried.begin(), queried.end(), L"\\\\.\\N:"), 0);
  EXPECT_EQ(std::count(queried.begin(), queried.end(), L"\\\\.\\M:"), 2);
  EXPECT_EQ(std::count(queried.begin(), queried.end(), L"\\\\?\\Volume{12}"), 2);
}

TEST(WindowsVolumes, StorageDescriptionsAndTheProgramsVolume) {
  struct Case {
    std::vector<std::uint8_t> answer;
    wv::StorageFacts facts;
  };
  auto short_answer = storage_descriptor(true, 7);
  // In the Windows storage descriptor the bus type fills bytes 28 to 31, so an answer of 31 bytes
  // ends inside it and must give no facts at all, not a partly read bus.
  short_answer.resize(31);
  // The facts are removable media, bus kind and disk image, in that order. Bus 15 sets only the
  // image flag and keeps the kind Other; bus 0 gives Unknown, which is kept apart from Other.
  // Unusable answers, the empty one included, give default facts.
  for (const auto& c : std::vector<Case>{
           {storage_descriptor(true, 7), {true, BusKind::Usb, false}},
           {storage_descriptor(false, 12), {false, BusKind::CardReader, false}},
           {storage_descriptor(true, 13), {true, BusKind::CardReader, false}},
           {storage_descriptor(false, 17), {false, BusKind::Other, false}},
           {storage_descriptor(false, 15), {false, BusKind::Other, true}},
           {storage_descriptor(true, 0), {true, BusKind::Unknown, false}},
           {storage_descriptor(true, 7, 31), {}},
           {short_answer, {}},
           {{}, {}},
       })
    EXPECT_EQ(wv::storage_facts(c.answer), c.facts) << ::testing::PrintToString(c.answer);

  struct On {
    std::string file, mount;
    bool lies_on;
  };
  // The comparison ignores case, for accented letters too, and accepts a mount with or without its
  // final backslash. It works on whole folder names: Sticky begins with Stick but does not lie on
  // it, while the mount folder itself does.
  for (const auto& c : std::vector<On>{{"E:\\velmora.exe", "e:\\", true},
                                       {"E:\\Apps\\velmora.exe", "E:", true},
                                       {"C:\\Mounts\\\xc3\x89T\xc3\x89\\v.exe", "c:\\mounts\\\xc3\xa9t\xc3\xa9\\", true},
                                       {"C:\\Mounts\\Stick", "C:\\Mounts\\Stick\\", true},
                                       {"C:\\Mounts\\Sticky\\v.exe", "C:\\Mounts\\Stick\\", false},
                                       {"F:\\v.exe", "E:\\", false}})
    EXPECT_EQ(wv::lies_on(c.file, c.mount), c.lies_on) << c.file << " on " << c.mount;

  // Only a drive's root is its letter's volume.
  struct Root {
    std::string path;
    std::optional<char> letter;
  };
  // The letter comes back in the case it was given, and either slash may follow the colon. E:x is
  // a path relative to the current folder of E:, not a root, so it has no letter.
  for (const auto& c : std::vector<Root>{{"E:", 'E'},
                                         {"e:\\", 'e'},
                                         {"E:/", 'E'},
                                         {"C:\\Mounts\\Card\\", std::nullopt},
                                         {"E:x", std::nullopt},
                                         {"\\\\?\\Volume{1}\\", std::nullopt}})
    EXPECT_EQ(wv::root_letter(c.path), c.letter) << c.path;
}

TEST(WindowsVolumes, TheSystemDrive) {
  // Declared first so that the real value returns at the end, since the test of the real volumes
  // reads the same process environment.
  SystemDriveVariable variable;
  variable.set(L"D:");
  EXPECT_EQ(system_drive(), "D:\\");
  variable.set(L"E:\\");
  EXPECT_EQ(system_drive(), "E:\\");
  // With the variable gone, the answer falls back to C:\.
  variable.set(nullptr);
  EXPECT_EQ(system_drive(), "C:\\");
  ::velmora::drives::testing::set_system_root("Q:\\");
  // The override is taken ahead of that fallback. It is cleared again next, because the last part
  // of this test relies on the variable.
  EXPECT_EQ(system_drive(), "Q:\\");
  ::velmora::drives::testing::set_system_root({});

  // With SystemDrive at D:, C: is judged like any other fixed disk.
  variable.set(L"D:");
  FakeVolumes volumes({{{L"C:\\"}, wv::drive_fixed, L"", L"NTFS", 0, true, wv::Space{1, 1},
                        storage_descriptor(false, 11), "7:0"},
                       {{L"D:\\"}, wv::drive_fixed, L"", L"NTFS", 0, true, wv::Space{1, 1},
                        storage_descriptor(false, 11), "7:1"}});
  const auto drives = list_drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].refusal, DriveRefusal::FixedDisk);
  EXPECT_EQ(drives[1].refusal, DriveRefusal::SystemDrive);
}

// What wine (or Windows) really has: C: with its file system and size, the
// program's own volume refused, and device numbers for the disks.
TEST(WindowsVolumes, TheRealVolumes) {
  const auto listed = wv::listed_volumes();
  const auto c = std::find_if(listed.begin(), listed.end(),
                              [](const ListedVolume& v) { return same_path(v.mount_path, "C:\\"); });
  ASSERT_NE(c, listed.end());
  EXPECT_FALSE(c->fs.empty());
  EXPECT_GT(c->total, 0u);
  EXPECT_LE(c->free, c->total);

  const auto drives = list_drives();
  // by_path compares exactly, so this also requires the list to spell the path just as
  // system_drive() does, final backslash included.
  const Drive* system = by_path(drives, system_drive());
  ASSERT_TRUE(system);
  EXPECT_EQ(system->refusal, DriveRefusal::SystemDrive);
  EXPECT_FALSE(system->external);
  wchar_t own[MAX_PATH] = {};
  // More than two characters are required because the next line takes the first two, the letter
  // and the colon: C:\x\y.exe gives C: and then C:\.
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 2u);
  const std::string program_root = shell::narrow(std::wstring_view(own, 2)) + "\\";
  // When the program runs from the system drive, that refusal takes precedence over AppVolume and
  // has been checked above, so there is nothing more to look for.
  if (!same_path(program_root, system_drive())) {
    const auto it = std::find_if(drives.begin(), drives.end(),
                                 [&](const Drive& d) { return same_path(d.path, program_root); });
    ASSERT_NE(it, drives.end());
    EXPECT_EQ(it->refusal, DriveRefusal::AppVolume);
  }

  const auto number = wv::device_number(wv::volume_device('C'));
  ASSERT_TRUE(number);
  // The number has two parts around a colon, the form in which disks are matched against the MPC
  // scan, such as 7:3.
  EXPECT_NE(number->find(':'), std::string::npos);
  EXPECT_FALSE(wv::device_number(L"\\\\.\\velmora-no-such-device"));
  // Access 0 asks for neither reading nor writing, which is enough to query a device. The caller
  // owns the returned handle and must close it.
  auto opened = wv::open_volume('C', 0);
  ASSERT_TRUE(opened);
  CloseHandle(*opened);
  // This expects that no volume has the letter Q: on the machine running the test.
  EXPECT_FALSE(wv::open_volume('Q', 0));
  EXPECT_EQ(wv::volume_device('e'), L"\\\\.\\e:");
  // The text carries the numeric code in brackets; ERROR_ACCESS_DENIED is 5.
  EXPECT_NE(wv::system_error_text(ERROR_ACCESS_DENIED).find("(5)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::drives
