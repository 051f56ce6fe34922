// The device's clocks and UTC time stamps.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// Monotonic milliseconds: time-outs, intervals and debouncing.
std::int64_t nowMillis();
// Wall-clock milliseconds since 1970-01-01 UTC: records, backups and log lines.
std::int64_t unixMillis();
// "YYYY-MM-DDTHH:MM:SSZ" of the whole seconds; milliseconds are not shown.
std::string isoTime(std::int64_t millis);

}  // namespace vorn
