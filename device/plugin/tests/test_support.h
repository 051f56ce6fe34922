// Small helpers shared by the device plugin's tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "device/core/log.h"

namespace plugintest {

// The message part of each recent log line ("<time>  <message>").
inline std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const std::string& line : vorn::recentLogLines(400)) {
        const std::size_t seam = line.find("  ");
        out.push_back(seam == std::string::npos ? line : line.substr(seam + 2));
    }
    return out;
}

inline int countLog(const std::string& message) {
    int n = 0;
    for (const std::string& m : logMessages()) n += m == message ? 1 : 0;
    return n;
}

// Polls until the condition holds; generous, because the ARM builds run
// under an emulator.
template <typename Condition>
bool waitFor(Condition condition, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace plugintest
