// The platform-neutral half of a contained run: cutting both output streams
// into lines and keeping a bounded copy of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/github/process/run_in_job.hpp"

namespace velmora::github::process {

// Cuts one stream into lines across read boundaries, validating UTF-8 as it
// goes and keeping no more than one cut line's worth of bytes.
class LineCutter {
 public:
  using OnLine = std::function<void(std::string)>;
  // False at the first byte that is not valid UTF-8: the stream is over.
  bool feed(std::string_view bytes, const OnLine& line);
  // The end of the stream: a last line without "\n" still counts.
  void end(const OnLine& line);

 private:
  std::string finish(bool by_line_feed);
  bool valid(unsigned char byte);
  bool expect(int need, unsigned char low, unsigned char high);

  std::string pending_;
  std::uint64_t total_ = 0;
  unsigned char last_ = 0;
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

// Hands every line to the request's callback and keeps those that fit.
class KeptLines {
 public:
  explicit KeptLines(const RunRequest& request) : request_(request) {}
  void add(std::string line);
  std::string take() { return std::move(kept_); }

 private:
  const RunRequest& request_;
  std::string kept_;
};

// The output watch's verdict, none when the request has no watch.
std::optional<std::string> check_limits(const RunRequest& request);

}  // namespace velmora::github::process
