/*
 * Checks how release_slot picks a number from 0 to 99 and keeps it in the release-slot file of the
 * settings folder. A usable number in the file wins; otherwise one is drawn, reduced to its last
 * two digits and written back. Failing to write costs a warning but not the slot, while having no
 * settings folder at all is an error. The random source is replaced for the test's thread, so each
 * test must put it back before it ends.
 */
#include "desktop/commands/release_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/tests/call.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Every draw of this thread gives 1237, so a new slot is 37.
struct FixedDraw {
  FixedDraw() { velmora::testing::set_thread_random_source([] { return std::uint64_t{1237}; }); }
  ~FixedDraw() { velmora::testing::set_thread_random_source(nullptr); }
};

TEST(ReleaseSlot, AKeptNumberBelowAHundredStaysAnythingElseIsDrawnAgainAndKept) {
  TempFolder dir;
  const auto config = dir / "config";
  velmora::testing::CapturingApp app{shell::Folders{dir / "data", config, dir / "logs"}};
  velmora::testing::LogCapture log;
  FixedDraw draw;
  struct Case {
    std::optional<std::string> file;
    std::uint8_t slot;
    std::string kept;
  };
  // A leading plus sign and surrounding white space are accepted, and such text is kept as
  // written, not tidied to "7" or "12". 255 would fit the slot's byte but is not below 100, and
  // 256 doesn't even fit, so both are replaced by 1237 % 100 = 37.
  const std::vector<Case> cases = {
      {std::nullopt, 37, "37"}, {"042", 42, "042"}, {"+7", 7, "+7"},  {" 12\n", 12, " 12\n"},
      {"0", 0, "0"},            {"99", 99, "99"},   {"100", 37, "37"}, {"-1", 37, "37"},
      {"abc", 37, "37"},        {"255", 37, "37"},  {"256", 37, "37"}, {"", 37, "37"},
      {"1 2", 37, "37"},        {"++1", 37, "37"},  {std::string(15, ' ') + "5", 5, std::string(15, ' ') + "5"},
      // Past the first 16 bytes nothing is read: the 5 is cut off.
      {std::string(16, ' ') + "5", 37, "37"},
  };
  for (const auto& c : cases) {
    // Removing the whole folder stops one case's file from reaching the next, and makes the first
    // case create the folder as well.
    std::filesystem::remove_all(config);
    if (c.file) write_file(config / "release-slot", *c.file);
    EXPECT_EQ(release_slot(app), c.slot) << (c.file ? *c.file : "(no file)");
    EXPECT_EQ(read_file(config / "release-slot"), c.kept) << (c.file ? *c.file : "(no file)");
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(ReleaseSlot, ASlotThatCannotBeKeptIsStillUsed) {
  TempFolder dir;
  // With a plain file in the folder's place, nothing can be written below it, whatever rights the
  // test runs with.
  write_file(dir / "config", "a file where the settings folder would be");
  velmora::testing::CapturingApp app{shell::Folders{dir / "data", dir / "config", dir / "logs"}};
  velmora::testing::LogCapture log;
  FixedDraw draw;
  EXPECT_EQ(release_slot(app), 37);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      " WARN velmora_desktop::commands: could not keep the place in gradual releases error=\"cannot write " +
      velmora::testing::shown_path(dir / "config" / "release-slot") + ": "))
      << log.lines()[0];

  // Here no path can be formed, so the caller gets an error instead of a slot that was drawn but
  // not kept.
  velmora::testing::CapturingApp nowhere{shell::Folders{}};
  EXPECT_EQ(release_slot(nowhere).error().message, "no settings folder: the folder is not known");
}

TEST(ReleaseSlot, TheTopDrawsThatWouldFavourLowSlotsAreDrawnAgain) {
  TempFolder dir;
  velmora::testing::CapturingApp app{shell::Folders{dir / "data", dir / "config", dir / "logs"}};
  // The 16 draws above the last full hundred would give 0 to 15, taken, a
  // little more often than the others. (The file's temporary name draws too.)
  std::vector<std::uint64_t> draws = {~std::uint64_t{0}, ~std::uint64_t{0} - 15};
  std::size_t at = 0;
  // Both ends of the refused range come first: 2^64 - 1 ends in 15 and 2^64 - 16 in 00, so
  // accepting either would give slot 15 or 0. The third draw, 1237, gives 37.
  velmora::testing::set_thread_random_source([&] { return at < draws.size() ? draws[at++] : 1237; });
  EXPECT_EQ(release_slot(app), 37);
  // The source refers to this test's local variables, so it must be cleared before they go out of
  // scope.
  velmora::testing::set_thread_random_source(nullptr);
}

}  // namespace
}  // namespace velmora::commands
