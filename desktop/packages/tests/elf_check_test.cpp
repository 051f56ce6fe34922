/*
 * Runs elf_check on the heads of real libraries and on copies with single bytes changed. head_of
 * cuts a file to its first 64 bytes, outcome turns the result into one string so that success and
 * refusal compare alike, and edited makes the altered copies. The cases also fix the order of the
 * checks, by breaking two fields at once and expecting the earlier refusal.
 */
#include "desktop/packages/elf_check.h"

#include <gtest/gtest.h>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora::package::manifest {
namespace {

namespace fs = std::filesystem;

// Libraries built for this test by Debian's cross compilers and the host's.
const fs::path fixtures = VELMORA_ELF_FIXTURES;

// The first 64 bytes, as callers read them.
std::vector<std::uint8_t> head_of(const fs::path& path) {
  // A shorter file simply gives fewer bytes, which the truncated cases rely on.
  const std::string bytes = testing::read_file(path).substr(0, 64);
  return {bytes.begin(), bytes.end()};
}

std::string outcome(std::span<const std::uint8_t> head) {
  const auto result = elf_check(head);
  if (!result) return std::string(result.error());
  return *result == ArmKind::Arm64 ? "64-bit" : "32-bit";
}

// A copy of a fixture's head with some bytes changed, kept as a file.
std::vector<std::uint8_t> edited(const testing::TempFolder& dir, const std::string& fixture,
                                 std::vector<std::pair<std::size_t, std::uint8_t>> changes, std::size_t keep = 64) {
  std::string bytes = testing::read_file(fixtures / fixture);
  // Changes go in before the cut, and each offset must lie inside the fixture because the index is
  // not checked.
  for (const auto& [at, value] : changes) bytes[at] = static_cast<char>(value);
  // The minimum keeps resize from padding a short file with zero bytes.
  bytes.resize(std::min(bytes.size(), keep));
  const fs::path copy = dir / ("edited-" + fixture);
  testing::write_file(copy, bytes);
  return head_of(copy);
}

class ElfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs with only some of the fixtures.
    for (const char* name : {"arm32.so", "arm64.so", "x86_64.so", "arm32-exe"})
      if (!fs::exists(fixtures / name)) GTEST_SKIP() << "fixture " << name << " was not built (cross compiler missing)";
  }
  testing::TempFolder dir;
};

TEST_F(ElfCheck, RealLibrariesOfEachKind) {
  const auto arm32 = head_of(fixtures / "arm32.so");
  const auto arm64 = head_of(fixtures / "arm64.so");
  ASSERT_EQ(arm32.size(), 64u);
  EXPECT_EQ(outcome(arm32), "32-bit");
  EXPECT_EQ(outcome(arm64), "64-bit");
  // Twenty bytes decide it.
  EXPECT_EQ(outcome(std::span(arm32).first(20)), "32-bit");
  // In an ELF header the type is at bytes 16 and 17 and the machine at 18 and 19, so 20 bytes are
  // the least that can be judged and 19 must fail.
  EXPECT_EQ(outcome(std::span(arm64).first(20)), "64-bit");
  EXPECT_EQ(outcome(std::span(arm32).first(19)), "not an ELF library");
  EXPECT_EQ(outcome(std::span(arm64).first(19)), "not an ELF library");
  EXPECT_EQ(outcome(head_of(fixtures / "arm32-exe")), "not a shared library (ET_DYN)");
  EXPECT_EQ(outcome(head_of(fixtures / "x86_64.so")), "not an ARM library");
}

TEST_F(ElfCheck, EditedCopiesFailInOrder) {
  struct Case {
    std::string fixture;
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;
    std::size_t keep;
    std::string outcome;
  };
  // Byte 4 is the class, byte 5 the byte order, and the two-byte fields are little-endian. Setting
  // byte 17 to 1 turns type 3 into 3 + 256 = 259, so a check of the low byte alone would wrongly
  // pass. Class and machine must agree: 1 goes with 40 and 2 with 183.
  const std::vector<Case> cases{
      {"arm32.so", {}, 19, "not an ELF library"},
      {"arm32.so", {}, 20, "32-bit"},
      {"arm32.so", {{0, 0x7E}}, 64, "not an ELF library"},
      {"arm64.so", {{3, 'G'}}, 64, "not an ELF library"},
      // Big-endian is refused before the type (here an executable) is read.
      {"arm32.so", {{5, 2}, {16, 2}}, 64, "not a little-endian library"},
      {"arm64.so", {{5, 0}}, 64, "not a little-endian library"},
      {"arm32.so", {{16, 2}}, 64, "not a shared library (ET_DYN)"},
      {"arm32.so", {{17, 1}}, 64, "not a shared library (ET_DYN)"},
      {"arm64.so", {{18, 40}, {19, 0}}, 64, "not an ARM library"},  // class 2, machine 40
      {"arm32.so", {{18, 183}, {19, 0}}, 64, "not an ARM library"},  // class 1, machine 183
      {"arm32.so", {{4, 2}}, 64, "not an ARM library"},
      {"arm64.so", {{4, 1}}, 64, "not an ARM library"},
      {"arm32.so", {{19, 1}}, 64, "not an ARM library"},  // machine 296
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(edited(dir, c.fixture, c.changes, c.keep)), c.outcome) << c.outcome;
  // An empty head must be refused by its length, before any byte is read.
  EXPECT_EQ(outcome({}), "not an ELF library");
}

}  // namespace
}  // namespace velmora::package::manifest
