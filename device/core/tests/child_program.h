// Tests that need a private namespace or another user start their own
// program again (through the emulator on ARM builds) with a filter for one
// test: a fresh process, free of the test program's threads and state.
#pragma once

#include <string>

namespace coretest {

// The text as one shell word.
inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// "[emulator ]'program'" and, when given, " --gtest_filter=<filter>".
inline std::string programCommand(const std::string& emulator, const std::string& program,
                                  const std::string& filter = "") {
    std::string command = (emulator.empty() ? "" : emulator + " ") + shellQuoted(program);
    if (!filter.empty()) command += " --gtest_filter=" + filter;
    return command;
}

}  // namespace coretest
