// A file descriptor closed on every path out, for the helpers that work on
// descriptors (flush, read-back, atomic replacement).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::files {

inline std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the failure a deferred close would hide.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

}  // namespace velmora::files
