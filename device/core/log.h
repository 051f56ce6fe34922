// The device plugin's one log: a ring of the newest 400 lines (for the web
// API) and the file vorn.log in the log folder, rotated once past 1 MiB.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

// One line "<UTC time>  <message>"; a message is cut at 1023 bytes, then
// each control byte in it (below 0x20, and 0x7F) is written as "\x" and two
// lower-case hex digits. Never fails toward the caller.
[[gnu::format(printf, 1, 2)]] void log(const char* fmt, ...);
// The newest min(n, held) lines, oldest first, without line feeds.
std::vector<std::string> recentLogLines(std::size_t count);

}  // namespace vorn
