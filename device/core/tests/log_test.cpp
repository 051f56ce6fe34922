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

// Every control byte is written as "\x" and two lower-case hex digits, in
// the file and the ring alike, so one call stays one line; all other bytes,
// UTF-8 included, stay as they are.
TEST_F(LogTest, ControlBytesAreWrittenAsHex) {
    struct Case {
        char byte;
        const char* written;
    };
    const Case cases[] = {
        {'\x00', "\\x00"}, {'\x01', "\\x01"}, {'\x02', "\\x02"}, {'\x03', "\\x03"}, {'\x04', "\\x04"},
        {'\x05', "\\x05"}, {'\x06', "\\x06"}, {'\x07', "\\x07"}, {'\x08', "\\x08"}, {'\t', "\\x09"},
        {'\n', "\\x0a"},   {'\x0b', "\\x0b"}, {'\x0c', "\\x0c"}, {'\r', "\\x0d"},   {'\x0e', "\\x0e"},
        {'\x0f', "\\x0f"}, {'\x10', "\\x10"}, {'\x11', "\\x11"}, {'\x12', "\\x12"}, {'\x13', "\\x13"},
        {'\x14', "\\x14"}, {'\x15', "\\x15"}, {'\x16', "\\x16"}, {'\x17', "\\x17"}, {'\x18', "\\x18"},
        {'\x19', "\\x19"}, {'\x1a', "\\x1a"}, {'\x1b', "\\x1b"}, {'\x1c', "\\x1c"}, {'\x1d', "\\x1d"},
        {'\x1e', "\\x1e"}, {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"},
        // Not control bytes.
        {' ', " "}, {'~', "~"}, {'\\', "\\"}, {'\x80', "\x80"}, {'\xc3', "\xc3"}, {'\xff', "\xff"},
    };
    for (const Case& c : cases) vorn::log("<%c>", c.byte);
    // A forged line and a terminal colour inside one message, and a message
    // cut at 1023 bytes before its bytes are written out.
    vorn::log("job %s done", "x\n2026-01-01T00:00:00Z  web: paired a device \x1b[31mred\x1b[0m");
    vorn::log("%s", std::string(2000, '\r').c_str());

    const std::vector<std::string> lines = fileLines(file());
    const std::size_t count = std::size(cases);
    ASSERT_EQ(lines.size(), count + 2);
    EXPECT_EQ(vorn::recentLogLines(lines.size()), lines);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(messageOf(lines[i]), std::string("<") + cases[i].written + ">") << "byte " << i;
    }
    EXPECT_EQ(messageOf(lines[count]),
              "job x\\x0a2026-01-01T00:00:00Z  web: paired a device \\x1b[31mred\\x1b[0m done");
    EXPECT_EQ(messageOf(lines[count + 1]), vorn::replaceAll(std::string(1023, '\r'), "\r", "\\x0d"));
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
