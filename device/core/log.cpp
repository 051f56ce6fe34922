#include "device/core/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>

#include "device/core/clock.h"
#include "device/core/name_rules.h"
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

// Messages carry names from catalogs, uploads, requests and drives. Written
// as "\x" and two hex digits, a control byte can neither end the line (and
// forge the next one) nor drive the terminal that shows the file.
void appendVisible(std::string& line, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char byte : message) {
        const auto c = static_cast<unsigned char>(byte);
        if (isAsciiControl(c)) {
            const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            line.append(escaped, 4);
        } else {
            line.push_back(byte);
        }
    }
}

}  // namespace

void log(const char* fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    // A NUL that came in through "%s" already ended the text; one through
    // "%c" sits inside the formatted bytes.
    const std::size_t length = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof message - 1);

    std::string line = isoTime(unixMillis());
    line += "  ";
    appendVisible(line, std::string_view(message, length));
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
