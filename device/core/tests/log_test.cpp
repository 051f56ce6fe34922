// The log ring and vorn.log, with the log folder pointed into a temporary folder.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines = vorn::split(readText(path), '\n');
    EXPECT_EQ(lines.back(), "") << "every line ends with a line feed";
    lines.pop_back();
    return lines;
}

// The message part of a line, after the stamp and the two blanks.
std::string messageOf(const std::string& line) { return line.size() > 22 ? line.substr(22) : ""; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { vorn::SystemPaths::setLogFolder(dir.path() + "/velmora"); }
    void TearDown() override { vorn::SystemPaths::reset(); }
    std::string file() const { return dir.path() + "/velmora/vorn.log"; }
    TempDir dir;
};

TEST_F(LogTest, LinesInTheFileAndTheRing) {
    for (int i = 1; i <= 401; ++i) vorn::log("line %d of %s", i, "test");
    const std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 401u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  line \d+ of test$)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    EXPECT_EQ(messageOf(lines[0]), "line 1 of test");

    const std::vector<std::string> recent = vorn::recentLogLines(300);
    ASSERT_EQ(recent.size(), 300u);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        EXPECT_EQ(messageOf(recent[i]), vorn::format("line %zu of test", i + 102));
    }
    EXPECT_EQ(recent.back(), lines.back());
    EXPECT_EQ(vorn::recentLogLines(1000).size(), 400u);  // the ring keeps 400
    EXPECT_EQ(messageOf(vorn::recentLogLines(1000).front()), "line 2 of test");
    EXPECT_TRUE(vorn::recentLogLines(0).empty());
}

TEST_F(LogTest, LongMessagesAreCut) {
    const std::string message(2000, 'm');
    vorn::log("%s", message.c_str());
    const std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), message.substr(0, 1023));
    EXPECT_EQ(messageOf(vorn::recentLogLines(1).at(0)), message.substr(0, 1023));
}

TEST_F(LogTest, RotatesOnlyPastOneMebibyte) {
    ASSERT_TRUE(vorn::makeDirs(dir.path() + "/velmora"));
    writeText(file(), std::string(1048576, 'x'));
    vorn::log("not rotated");
    EXPECT_FALSE(vorn::pathExists(file() + ".1"));
    EXPECT_EQ(vorn::fileSize(file()), 1048576u + 20 + 2 + 11 + 1);

    writeText(file() + ".1", "older generation");
    writeText(file(), std::string(1048577, 'x'));
    vorn::log("rotated");
    EXPECT_EQ(vorn::fileSize(file() + ".1"), 1048577u);
    const std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "rotated");
}

TEST_F(LogTest, RemovedFolderIsMadeAgain) {
    vorn::log("first");
    ASSERT_TRUE(vorn::removeTree(dir.path() + "/velmora"));
    vorn::log("second");
    const std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "second");
}

TEST_F(LogTest, UnwritableFolderKeepsTheRing) {
    // The log folder's place is taken by a file: only the ring gets the line.
    writeText(dir.path() + "/velmora", "");
    vorn::log("ring only %d", 7);
    EXPECT_EQ(messageOf(vorn::recentLogLines(1).at(0)), "ring only 7");
}

}  // namespace
