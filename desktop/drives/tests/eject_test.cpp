// Eject with a stand-in for udisks2 on a fake system tree: the retries
// while busy, the failures and what is logged.
#include "desktop/drives/eject.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/drives/tests/fake_system.h"
#include "desktop/testing/capture.h"

namespace velmora::drives {
namespace {

using velmora::testing::FakeSystem;
using velmora::testing::TempFolder;

// Answers the unmounts from a script; an empty script means success.
class ScriptedOps : public EjectOps {
 public:
  // The front entry is the next answer. Fill it before the eject runs.
  std::deque<std::expected<void, UnmountFailure>> unmounts;
  std::expected<void, std::string> power = {};
  std::vector<std::string> calls;

  std::expected<void, UnmountFailure> unmount(const std::string& device, const std::string& mount_path) override {
    // The call is recorded before the answer is chosen, so failed tries are counted too.
    calls.push_back("unmount " + device + " " + mount_path);
    if (unmounts.empty()) return {};
    auto next = unmounts.front();
    // The last answer stays in the queue and repeats: a script of one busy answer is busy for
    // good, while three busy answers and a success fail three times and then succeed.
    if (unmounts.size() > 1) unmounts.pop_front();
    return next;
  }
  std::expected<void, std::string> power_off(const std::string& device) override {
    calls.push_back("power_off " + device);
    return power;
  }
};

// The flag decides about retrying, not the text: the same failure with false ends the eject after
// one try.
const auto busy = std::unexpected(UnmountFailure{true, "Device or resource busy"});

// Two disks are set up: a removable one whose partition is mounted at a temporary folder, and one
// mounted at the root, which makes it the system drive.
class Eject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number 8:17 ties the partition to its mount line below, so both places must use the same
    // one.
    system_.partition(system_.disk("pci0000:00/usb1/1-1", "sdb", "8:16", true), "sdb1", "8:17");
    std::filesystem::create_directories(mounts_ / "card");
    system_.mount("8:17", card_, "vfat");
    system_.disk("pci0000:00/ata1", "sda", "8:0");
    system_.mount("8:0", "/", "ext4");
  }
  // The short wait keeps the tests that use up all tries fast.
  Result<void> run(ScriptedOps& ops) { return eject(card_, ops, std::chrono::milliseconds(1)); }

  velmora::testing::LogCapture log_;
  FakeSystem system_;
  TempFolder mounts_;
  // Built from the temporary folder, so it must be declared after it.
  std::string card_ = (mounts_ / "card").string();
};

TEST_F(Eject, UnmountsThenPowersOffAndAFailedPowerOffStillCounts) {
  ScriptedOps ops;
  ops.power = std::unexpected("not supported");
  ASSERT_TRUE(run(ops));
  // Both calls get the partition's device node, not the disk's, and the power-off comes after the
  // unmount.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"unmount /dev/sdb1 " + card_, "power_off /dev/sdb1"}));
  const auto lines = log_.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("INFO") != std::string::npos &&
                                                           l.find(": ejected") != std::string::npos; }),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(Eject, RetriesWhileBusy) {
  ScriptedOps ops;
  ops.unmounts = {busy, busy, busy, {}};
  ASSERT_TRUE(run(ops));
  // Three busy answers, one success and the power-off make five calls.
  EXPECT_EQ(ops.calls.size(), 5u);

  ScriptedOps held;
  held.unmounts = {busy};
  const auto error = run(held).error();
  EXPECT_EQ(json_text(commands::error_to_json(error)),
            R"({"code":"io","message":")" + card_ +
                R"(: is in use by another program; close it and eject again","params":{"reason":"in_use"}})");
  // Every recorded call is an unmount: once the tries are used up, the drive is not powered off.
  EXPECT_EQ(held.calls.size(), static_cast<std::size_t>(unmount_attempts));
}

TEST_F(Eject, OtherFailuresAndRefusals) {
  ScriptedOps ops;
  ops.unmounts = {std::unexpected(UnmountFailure{false, "Not authorized"})};
  const auto error = run(ops).error();
  EXPECT_EQ(error.code, ErrorCode::Io);
  EXPECT_EQ(error.message, "cannot dismount " + card_ + ": Not authorized");
  EXPECT_FALSE(error.params);
  // A failure that is not busy is not retried, and no power-off follows it.
  EXPECT_EQ(ops.calls.size(), 1u);
  const auto lines = log_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("WARN") != std::string::npos && l.find("error=\"cannot dismount") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  // The mount line stays while the device node goes, as when a card is pulled out. The eject must
  // then fail before it makes any unmount call.
  std::filesystem::remove(system_.root() / "dev/sdb1");
  ScriptedOps gone;
  EXPECT_EQ(run(gone).error().message, "cannot open " + card_ + ": for ejecting: No such file or directory");
  EXPECT_TRUE(gone.calls.empty());

  ScriptedOps untouched;
  EXPECT_EQ(eject("/nope", untouched).error().params->at("reason"), "not_connected");
  EXPECT_EQ(eject("/", untouched).error().params->at("reason"), "system_drive");
  // The id is compared as text, so a trailing slash makes it an unknown drive.
  EXPECT_EQ(eject(card_ + "/", untouched).error().params->at("reason"), "not_connected");
  EXPECT_TRUE(untouched.calls.empty());
}

TEST(Udisks, AnswersWhereTheServiceRuns) {
  auto ops = udisks_ops();
  if (!ops) GTEST_SKIP() << "no udisks2 service answers on the system bus";
  // The names are made up, so a running service has nothing to unmount and must answer with a
  // failure that is not busy.
  const auto failed = ops->unmount("/dev/velmora-no-such-device", "/velmora-no-such-mount");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().busy);
  EXPECT_FALSE(failed.error().text.empty());
}

}  // namespace
}  // namespace velmora::drives
