// Where the drive code reads the system's own files: mountinfo, sysfs, the
// udev database and the running program's link. A test build points them at
// a fake tree; everything else still works on the real mounts it names.
// On Windows the same root is the system drive's, which a test moves too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::drives {

// "/" unless a test has moved it. On Windows: the system drive's root,
// "C:\" normally (see system_drive).
std::filesystem::path system_root();
// The system path `absolute` ("/sys/...") below the current root.
std::filesystem::path system_path(std::string_view absolute);

// The root of the computer's system drive as the drive list names it: "/"
// on Linux; on Windows the variable SystemDrive (else "C:") with one '\'
// appended, unless a test has moved it.
std::string system_drive();

// The file's text without its trailing line break; none when unreadable.
// Reads at most 64 KiB, enough for every sysfs and udev file used here.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

namespace testing {
// Moves the root for the whole process; an empty path restores the real one.
void set_system_root(const std::filesystem::path& root);
}  // namespace testing

}  // namespace velmora::drives
