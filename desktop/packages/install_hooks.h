// The install's contact points with the system that test builds can stand
// in for: faults before mutating calls, the free space, the clock and a
// look at each file once it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora::package::install::hooks {

// The error a test makes this call fail with; none in shipped builds.
std::error_code injected(std::string_view call, const std::filesystem::path& path);
// Bytes free for the user on the volume of `path` (f_bavail).
std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path);
std::chrono::system_clock::time_point now();

// The time's calendar date and clock time in UTC, to the second.
struct UtcTime {
  int year;
  unsigned month, day, hour, minute, second;
};
UtcTime utc_time(std::chrono::system_clock::time_point time);
void file_written(const std::filesystem::path& path);

}  // namespace velmora::package::install::hooks
