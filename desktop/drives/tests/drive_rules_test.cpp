// The drive rules that are the same on every system: the lookups, the
// error texts, path keys and drive letters, the MPC name test and the
// USB device ids of the configuration manager.
#include <gtest/gtest.h>

#include "desktop/drives/drive_list.h"
#include "desktop/drives/usb_mpc.h"
#include "desktop/packages/path_rules.h"

namespace velmora::drives {
namespace {

// A failed lookup and a refused drive both come back as errors, and the reason in the params tells
// them apart. The reason is a fixed code, while the message carries the sentence for people.
TEST(Lookups, UnknownIdsAndRefusals) {
  Drive card;
  card.id = card.path = "/media/u/CARD";
  card.refusal = DriveRefusal::ReadOnly;
  Drive stick;
  stick.id = stick.path = "/media/u/STICK";
  stick.kind = DriveKind::Removable;
  const std::vector<Drive> drives = {card, stick};

  EXPECT_EQ(json_text(commands::error_to_json(find_drive(drives, "/nope").error())),
            R"({"code":"refused_drive","message":"/nope cannot take plugins: the drive is not connected",)"
            R"("params":{"drive":"/nope","reason":"not_connected"}})");
  // This differs from the stick's id in case alone and is still unknown, so ids are matched as
  // exact text. The test is built on Windows too, so the rule holds there, unlike the path
  // comparison further down.
  EXPECT_EQ(find_drive(drives, "/media/u/stick").error().params->at("reason"), "not_connected");
  const auto refused = find_drive(drives, "/media/u/CARD").error();
  EXPECT_EQ(refused.message, "/media/u/CARD cannot take plugins: the drive is read-only (is the card's lock switch on?)");
  EXPECT_EQ(refused.params->at("reason"), "read_only");
  // No refusal was set on the stick, so the lookup succeeds with a value instead of an error.
  EXPECT_EQ(find_drive(drives, "/media/u/STICK"), "/media/u/STICK");
}

TEST(Lookups, ErrorTexts) {
  struct Case {
    std::uint64_t needed, free;
    std::string message;
  };
  // The needed size is rounded up to whole megabytes of 1048576 bytes and the free size is rounded
  // down. One byte needed reads as 1 MB, 1048577 as 2 MB, and 1048575 bytes free as 0 MB. Rounding
  // both the same way could print equal numbers for a drive that is too small.
  for (const auto& c : std::vector<Case>{{1, 1048575, "needs 1 MB, 0 MB free"},
                                         {1048576, 0, "needs 1 MB, 0 MB free"},
                                         {1048577, 3145728, "needs 2 MB, 3 MB free"}}) {
    const auto error = no_space_error("/media/u/X", c.needed, c.free);
    EXPECT_EQ(error.code, ErrorCode::NoSpace);
    EXPECT_EQ(error.message, "not enough space on /media/u/X: " + c.message);
    // The params keep the exact byte counts, so a caller can do its own rounding.
    EXPECT_EQ(*error.params, (nlohmann::json{{"drive", "/media/u/X"}, {"needed", c.needed}, {"free", c.free}}));
  }
  // The message names the folder that was refused, but the drive param stays the drive itself.
  const auto link = link_refusal("/media/u/X", "/media/u/X/VST2 Plugins");
  EXPECT_EQ(json_text(commands::error_to_json(link)),
            R"({"code":"refused_drive","message":"/media/u/X/VST2 Plugins is a link, a junction or a file, not a )"
            R"(plain folder: nothing is written through it","params":{"drive":"/media/u/X","reason":"not_a_folder"}})");
  // The expected text is asked from the standard library, because its wording differs between
  // systems.
  EXPECT_EQ(io_error("cannot write", "/media/u/X/a", std::make_error_code(std::errc::read_only_file_system)).message,
            "cannot write /media/u/X/a: " + std::make_error_code(std::errc::read_only_file_system).message());
  // The cast walks the refusals as 0 up to the count, so the enumerators must stay contiguous from
  // zero and the count must follow when one is added.
  for (std::size_t i = 0; i < drive_refusal_count; ++i) {
    const auto refusal = static_cast<DriveRefusal>(i);
    EXPECT_EQ(refusal_error(refusal, "/d").message, "/d cannot take plugins: " + std::string(refusal_text(refusal)));
  }
  EXPECT_EQ(refusal_code(DriveRefusal::AppVolume), "app_volume");
  EXPECT_EQ(refusal_code(DriveRefusal::SystemDrive), "system_drive");
}

// Keys are for comparing paths: trailing separators go, and on Windows letters are lowered as
// well. The string literals there are split after a hex escape, since a following b would
// otherwise be read as another hex digit.
TEST(Paths, KeysAndLetters) {
#ifdef _WIN32
  // Windows compares names without case, Unicode letters too.
  EXPECT_EQ(path_key("E:\\MPC \xc3\x9c" "bung\\/"), "e:\\mpc \xc3\xbc" "bung");
  EXPECT_TRUE(same_path("e:\\", "E:"));
  // The accented letters take two bytes in UTF-8, c3 89 against c3 a9, so lowering ASCII bytes
  // alone would leave these paths different.
  EXPECT_TRUE(same_path("C:\\Mounts\\\xc3\x89T\xc3\x89", "c:\\mounts\\\xc3\xa9t\xc3\xa9\\"));
  EXPECT_FALSE(same_path("E:\\", "F:\\"));
#else
  // Linux paths are case-sensitive.
  EXPECT_EQ(path_key("/media/u/X//"), "/media/u/X");
  EXPECT_TRUE(same_path("/media/u/X/", "/media/u/X"));
  EXPECT_FALSE(same_path("/media/u/x", "/media/u/X"));
#endif
  // Spaces around the file system name and its case are ignored.
  EXPECT_TRUE(is_network_fs(" CIFS "));
  EXPECT_FALSE(is_network_fs("ext4"));
  struct Case {
    std::string path;
    std::optional<char> letter;
  };
  // A letter needs an ASCII letter first and a colon right after it, and it is returned in the
  // case it was given. A lone E lacks the colon, and the accented E starts with a byte outside
  // ASCII. These rows hold on Linux as well.
  for (const auto& c : std::vector<Case>{{"e:", 'e'},
                                         {"E:\\Music", 'E'},
                                         {"z:/", 'z'},
                                         {"1:\\", std::nullopt},
                                         {"\\\\?\\Volume{0a1b}\\", std::nullopt},
                                         {"E", std::nullopt},
                                         {"/media/u/E:", std::nullopt},
                                         {"\xc3\x89:", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(drive_letter(c.path), c.letter) << c.path;
}

TEST(MpcNames, ModelsAndTheWordsThatRuleThemOut) {
  struct Case {
    std::string name;
    bool mpc;
  };
  // Case and outer white space do not count, and one excluded word is enough to reject a name that
  // has MPC in it. The two long rows sit on the length limit: 4 + 60 = 64 characters pass, 4 + 61
  // = 65 do not.
  for (const auto& c : std::vector<Case>{{"MPC Live II", true},
                                         {"Force", true},
                                         {"  akai mpc one \t", true},
                                         {"MPC Audio Interface", false},
                                         {"MPC Card Reader", false},
                                         {"MPC USB Storage", false},
                                         {"MPC Hub", false},
                                         {"MPC MIDI", false},
                                         {"MPC Disk", false},
                                         {"Live II", false},
                                         {"MPC " + std::string(60, 'x'), true},
                                         {"MPC " + std::string(61, 'x'), false},
                                         {"", false},
                                         {"   ", false}})
    EXPECT_EQ(is_mpc_name(c.name), c.mpc) << c.name;
  // 64 characters of two bytes each still pass.
  std::string wide = "mpc";
  // Three letters and 61 accented ones make 64 characters but 3 + 122 = 125 bytes, so a limit
  // counted in bytes would reject this name.
  for (int i = 0; i < 61; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(is_mpc_name(wide));
  EXPECT_FALSE(is_mpc_name(wide + "\xc3\xa9"));
}

TEST(UsbIds, InstanceIds) {
  struct Case {
    std::string id;
    std::optional<usbmpc::windows::UsbIds> ids;
    // Rows that leave this out expect a whole device, not one interface of it.
    bool interface = false;
  };
  // Both ids need exactly four hex digits and must stand in the same section after the USB prefix,
  // in either case. When a key comes twice the last one wins, so 1111 followed by 09E8 gives
  // 0x09e8. Other keys such as REV are skipped, and an MI key marks an interface without changing
  // the ids.
  for (const auto& c : std::vector<Case>{
           {"USB\\VID_09e8&PID_0123\\SER", usbmpc::windows::UsbIds{0x09e8, 0x0123}},
           {"  usb\\vid_09E8&pid_703b\\7&2a&0&1 ", usbmpc::windows::UsbIds{0x09e8, 0x703b}},
           {"USB\\VID_09E8&PID_1234&MI_00\\7&ABC", usbmpc::windows::UsbIds{0x09e8, 0x1234}, true},
           {"USB\\VID_09E8&PID_1234&mi_01\\7&ABC", usbmpc::windows::UsbIds{0x09e8, 0x1234}, true},
           {"USB\\VID_0781&PID_5567&REV_0100", usbmpc::windows::UsbIds{0x0781, 0x5567}},
           {"USB\\VID_1111&PID_2222&VID_09E8\\X", usbmpc::windows::UsbIds{0x09e8, 0x2222}},
           {"USB\\VID_9E8&PID_0123\\SER", std::nullopt},
           {"USB\\VID_09E8&PID_01234\\SER", std::nullopt},
           {"USB\\VID_09E8&PID_01G3\\SER", std::nullopt},
           {"USB\\VID_09E8\\SER", std::nullopt},
           {"USB\\VID_09E8\\PID_0123", std::nullopt},
           {"HID\\VID_09E8&PID_0123", std::nullopt},
           {"USBSTOR\\DISK&VEN_AKAI", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(usbmpc::windows::parse_usb_id(c.id), c.ids) << c.id;
    // The interface test is also asked about ids that do not parse, and must answer no for them.
    EXPECT_EQ(usbmpc::windows::is_interface_id(c.id), c.interface) << c.id;
  }
}

}  // namespace
}  // namespace velmora::drives
