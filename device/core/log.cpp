#include "device/core/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "device/core/clock.h"
#include "device/core/system_paths.h"

namespace vorn {

namespace {

constexpr std::size_t kRingLines = 400;
constexpr long long kRotateAbove = 1048576;

struct LogState {
    std::mutex mutex;  // a leaf lock: nothing else is taken while it is held
    std::deque<std::string> ring;
};

LogState& logState() {
    static LogState state;
    return state;
}

}  // namespace

void log(const char* fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0) message[0] = '\0';

    std::string line = isoTime(unixMillis());
    line += "  ";
    line += message;
    const std::string folder = SystemPaths::logFolder();
    const std::string file = folder + "/vorn.log";

    LogState& state = logState();
    std::lock_guard lock(state.mutex);
    state.ring.push_back(line);
    while (state.ring.size() > kRingLines) state.ring.pop_front();

    // Made again at every line: the folder may have been removed meanwhile.
    ::mkdir(folder.c_str(), 0755);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<long long>(st.st_size) > kRotateAbove) {
        std::rename(file.c_str(), (file + ".1").c_str());
    }
    if (std::FILE* f = std::fopen(file.c_str(), "ae")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::vector<std::string> recentLogLines(std::size_t count) {
    LogState& state = logState();
    std::lock_guard lock(state.mutex);
    const std::size_t held = state.ring.size();
    const std::size_t start = count < held ? held - count : 0;
    return std::vector<std::string>(state.ring.begin() + static_cast<std::ptrdiff_t>(start), state.ring.end());
}

}  // namespace vorn
