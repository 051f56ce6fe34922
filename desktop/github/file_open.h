// Opening files as descriptors the same way on Linux and Windows: binary,
// never handed to child programs, and where asked, refusing a link in the
// last place (ELOOP) rather than following it. Failures set errno.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace velmora::github::file_open {

enum class Mode {
  Read,        // an existing file, links followed
  ReadNoLink,  // an existing file that is not a link; never waits on a pipe
  CreateNew,   // a new file; anything already there is refused
  Replace,     // created or emptied; a link there is refused
  Update,      // an existing file for writing, its bytes kept; a link is refused
};

// A descriptor for ::read, ::write and ::close, or -1.
int open(const std::filesystem::path& path, Mode mode);

// A stdio stream on the file, binary and not inherited: for reading, or
// created or emptied for writing. Null with errno on failure.
std::FILE* open_stream(const std::filesystem::path& path, bool write);

// Flushes the file's bytes to the device: 0, or -1 with errno.
int flush(int fd);

// std::filesystem::symlink_status that also sees Windows links: mingw's
// follows them and never answers symlink.
std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error);

// What lstat tells of a path, without following a link there.
struct Facts {
  bool link = false;
  bool folder = false;
  bool regular = false;
  std::uint64_t size = 0;
};
// None when the path cannot be looked at (errno says why).
std::optional<Facts> link_facts(const std::filesystem::path& path);
// The same of what a descriptor has open.
std::optional<Facts> open_facts(int fd);

}  // namespace velmora::github::file_open
